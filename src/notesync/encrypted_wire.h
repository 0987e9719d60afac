// The encrypted push's request: the plaintext push's operation record without a
// title, tags or text, with the note's summary and body envelopes and the epoch they
// were made under. Decoding is strict (an unknown member, a plaintext "title"
// included, makes the request undecodable), and each envelope is kept as the exact
// text the browser sent (vault/raw_json.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/json.h"
#include "notesync/wire.h"

namespace tarn::notesync {

inline constexpr int64_t kVaultPushBodyLimit = 8388608;

// The payload every encrypted operation's record carries instead of the operation:
// envelopes are never kept in the record.
inline constexpr std::string_view kEncryptedSyncPayload = R"({"encrypted":true})";

struct VaultOperation {
  // Sequence, op ID, type, note, base revision, pin flag and preferences; its title,
  // tags and texts are always empty.
  notesync::Operation op;
  int64_t epoch = 0;
  std::optional<Json> summary;  // the parsed envelopes, for their shape checks
  std::optional<Json> body;
  std::string summaryText;  // and their exact texts ("" when absent)
  std::string bodyText;
};

struct VaultPushRequest {
  std::string deviceID;
  std::vector<VaultOperation> operations;
};

// Decodes the parsed body; `text` is the body as received, from which the envelope
// texts are taken. An InvalidInput error for anything undecodable.
Status decodeVaultPush(std::string_view text, const Json& parsed, VaultPushRequest& dst);

// The rules of the plaintext push's operations (notesync::Validate), and for note
// operations an epoch above 0; a save's base revision must not be negative, and it
// must carry a summary (at most kMaxSummaryEnvelopeBytes of text) and a body, each a
// valid envelope.
bool validateVaultOperation(VaultOperation& operation);

}  // namespace tarn::notesync
