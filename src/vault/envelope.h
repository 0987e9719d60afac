// The envelope: the one ciphertext format the server stores and relays (wrapped vault
// keys, note summaries, note bodies). It is a JSON object whose member "v" is the
// integer 1, "nonce" is strict unpadded base64url of 12 bytes and "ciphertext" is
// strict unpadded base64url of at least 16 bytes (the AEAD output ends in a 16-byte
// tag). Other members are allowed and kept: a newer browser may add some.
//
// The server only checks the shape. It stores the envelope's JSON text byte for byte
// as the browser sent it (see vault/raw_json.h) and never re-serialises it: the
// browser authenticates what it decrypts, and a rewritten text could differ.
#pragma once

#include "json/json.h"

#include <string_view>

namespace tarn::vault {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kMinCiphertextBytes = 16;
// A summary envelope holds a note's title and tags; its stored text is at most this
// many bytes. Bodies have no bound of their own beyond the request limits.
inline constexpr size_t kMaxSummaryEnvelopeBytes = 37888;

// Checks an already parsed value, so that a request body is parsed only once.
bool validVaultEnvelopeValue(const Json& envelope);
// Parses the text strictly, then checks it.
bool validVaultEnvelope(std::string_view text);
// A summary: a valid envelope of at most kMaxSummaryEnvelopeBytes bytes of text.
bool validVaultSummary(std::string_view text);

}  // namespace tarn::vault
