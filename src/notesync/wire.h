// The sync push wire records: what a device sends to POST /api/sync/push and what
// the server answers, with their strict decoding and their exact encodings.
//
// Decoding refuses unknown members at every depth (a preference record inside an
// operation included); a JSON null leaves a member at its zero value. Encoding is
// deterministic: the same record always gives the same bytes, which is what lets a
// re-sent operation be answered with a byte-identical acknowledgement read back from
// its stored record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/json.h"
#include "preference/preferences.h"

namespace tarn::notesync {

inline constexpr size_t kMaxPushOperations = 100;
inline constexpr int64_t kMaxPushBodyBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kOpNoop = "noop";
inline constexpr std::string_view kOpNoteSave = "note.save";
inline constexpr std::string_view kOpNoteDelete = "note.delete";
inline constexpr std::string_view kOpNotePin = "note.pin";
inline constexpr std::string_view kOpPrefsSave = "prefs.save";

inline constexpr std::string_view kStatusApplied = "applied";
inline constexpr std::string_view kStatusConflict = "conflict";
inline constexpr std::string_view kStatusCompacted = "compacted";
// The note could not be written now (a file step of it is still owed): the operation
// consumed its sequence and was recorded, but changed nothing. The device keeps it
// aside and sends it again, as a new operation, once the note heals.
inline constexpr std::string_view kStatusBlocked = "blocked";

struct Operation {
  int64_t clientSequence = 0;
  std::string opID;
  std::string type;
  std::string noteID;
  std::optional<int64_t> baseRevision;  // absent and null both mean "not given"
  std::string title;
  std::string tags;
  std::string content;
  std::string baseContent;  // kept in the operation record only
  bool pinned = false;
  std::optional<preference::Preferences> prefs;
};

// Whether the operation writes a note (save, delete or pin) rather than the
// preferences or nothing.
bool touchesNote(const Operation& op);

struct OperationResult {
  int64_t clientSequence = 0;
  std::string opID;
  std::string status;
  int64_t revision = 0;         // omitted when 0
  int64_t currentRevision = 0;  // omitted when 0
  int64_t pinOrder = 0;         // omitted when 0
  std::string code{};           // "blocked" only: the refusal's code and words
  std::string error{};

  bool operator==(const OperationResult&) const = default;
};

struct PushRequest {
  std::string deviceID;
  std::vector<Operation> operations;
};

struct PushResponse {
  std::vector<OperationResult> acknowledged;  // always written as an array
  int64_t expectedSequence = 0;
};

// Strict decoders; found by httpx::DecodeJSON through argument-dependent lookup.
Status fromJSON(const Json& value, PushRequest& dst);
Status fromJSON(const Json& value, Operation& dst);
// Reads the members every push operation has, plaintext or encrypted, into op.
httpx::ObjectReader& readSharedOperationFields(httpx::ObjectReader& reader, Operation& op);
// An operation's "prefs" member as both pushes carry it: absent or null gives no
// record, anything else must decode strictly as a whole preference record.
Status prefsFromJSON(const std::optional<Json>& value,
                     std::optional<preference::Preferences>& dst);

// Every member in wire order, empty ones omitted (a given base revision is written
// even when 0).
OrderedJson toJSON(const Operation& op);
OrderedJson toJSON(const OperationResult& result);
OrderedJson toJSON(const PushResponse& response);

// The operation's audit payload as stored in `sync_operations.operation`.
std::string encodeSyncOperation(const Operation& op);
// The acknowledgement as stored in `sync_operations.result`.
std::string encodeOperationResult(const OperationResult& result);
// Reads a stored acknowledgement back.
Result<OperationResult> decodeOperationResult(std::string_view text);

}  // namespace tarn::notesync
