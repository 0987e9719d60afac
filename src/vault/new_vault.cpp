// New-vault credential checks and the encrypted size of a note.
#include "vault/new_vault.h"

#include "vault/envelope.h"
#include "vault/proofs.h"

namespace tarn::vault {
namespace {

constexpr size_t kTagBytes = 16;
// {"v":1,"nonce":"<16>","ciphertext":"<...>"}
constexpr size_t kEnvelopeFrame = std::string_view(R"({"v":1,"nonce":"","ciphertext":""})").size();
constexpr size_t kNonceText = 16;
// Everything of the largest request around one note's two envelopes besides its ID:
// member names, quotes, numbers at their widest, and a push's operation wrapper.
constexpr size_t kRequestFrame = 1024;

size_t base64URLLength(size_t bytes) { return (bytes * 4 + 2) / 3; }

// Bytes of a string as JSON.stringify writes it, quotes included.
size_t jsonStringBytes(std::string_view text) {
  size_t n = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (byte < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

}  // namespace

bool validNewVaultCredentials(const NewVaultCredentials& c) {
  return decodeVaultIdentifier(c.vaultID) && validKDFParams(c.kdf) &&
         decodeVaultProof(c.authProof) && decodeVaultProof(c.recoveryProof) && c.wrappedKey &&
         c.wrappedRecoveryKey && validVaultEnvelopeValue(*c.wrappedKey) &&
         validVaultEnvelopeValue(*c.wrappedRecoveryKey);
}

size_t envelopeTextBytes(size_t plaintextBytes) {
  return kEnvelopeFrame + kNonceText + base64URLLength(plaintextBytes + kTagBytes);
}

size_t summaryPlaintextBytes(std::string_view title, std::string_view tags) {
  return std::string_view(R"({"title":,"tags":})").size() + jsonStringBytes(title) +
         jsonStringBytes(tags);
}

bool fitsEncryptedNote(std::string_view id, std::string_view title, std::string_view tags,
                       uint64_t contentBytes) {
  const size_t summary = envelopeTextBytes(summaryPlaintextBytes(title, tags));
  if (summary > kMaxSummaryEnvelopeBytes) return false;
  if (contentBytes > kEncryptedRequestLimit) return false;
  const size_t body = envelopeTextBytes(static_cast<size_t>(contentBytes));
  return kRequestFrame + id.size() + summary + body <= kEncryptedRequestLimit;
}

}  // namespace tarn::vault
