// The credentials of a new vault, as a browser sends them to start a migration or to
// reset: a vault ID, the KDF settings of the encryption password, both proofs and the
// vault key wrapped under each credential. Both routes check them by the same rules.
//
// Also the one size rule of a migration that must be known before it starts: whether
// a plaintext note still fits the encrypted note routes once its summary and body are
// encrypted and encoded, so that no migration can be started that could never finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

#include "vault/identifiers.h"

namespace tarn::vault {

struct NewVaultCredentials {
  std::string vaultID;
  KDFParams kdf;
  std::string authProof;
  std::string recoveryProof;
  std::optional<Json> wrappedKey;  // as parsed, for the shape check
  std::optional<Json> wrappedRecoveryKey;
  std::string wrappedKeyText;  // as sent, for storing
  std::string wrappedRecoveryKeyText;
};

// Both identifiers decode to 16 bytes, the KDF costs lie within bounds, both proofs
// decode to 32 bytes and both wrapped keys are envelopes.
bool validNewVaultCredentials(const NewVaultCredentials& credentials);

// The largest request body the encrypted note routes take (save, stage, push).
inline constexpr size_t kEncryptedRequestLimit = 8388608;

// Bytes of the compact envelope text holding plaintextBytes once encrypted.
size_t envelopeTextBytes(size_t plaintextBytes);

// Bytes of the summary's plaintext: the compact JSON {"title":...,"tags":...} as a
// browser writes it.
size_t summaryPlaintextBytes(std::string_view title, std::string_view tags);

// Whether a note with this ID, title, tags and content length still fits every
// encrypted note route after encryption: its summary envelope within the summary
// bound, and one request carrying both envelopes within kEncryptedRequestLimit.
bool fitsEncryptedNote(std::string_view id, std::string_view title, std::string_view tags,
                       uint64_t contentBytes);

}  // namespace tarn::vault
