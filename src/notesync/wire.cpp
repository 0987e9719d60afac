// Decoding and encoding of the sync push records.
#include "notesync/wire.h"

namespace tarn::notesync {
namespace {

using httpx::ObjectReader;

// Indent -1 puts everything on one line. The replace handler turns invalid UTF-8 into U+FFFD,
// where the library's default would throw in the middle of a push.
std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

// The record is decoded into a local first, so after a failure dst is empty, holding neither the
// earlier record nor a half-read one.
Status prefsFromJSON(const std::optional<Json>& value,
                     std::optional<preference::Preferences>& dst) {
  dst.reset();
  if (!value || value->is_null()) return okStatus();
  preference::Preferences record;
  TARN_TRY(preference::fromJSON(*value, record));
  dst = std::move(record);
  return okStatus();
}

// The reader is handed back so that a caller can chain its own members. finish() is left to that
// caller, because unknown members can be told apart only after every expected one has been named.
ObjectReader& readSharedOperationFields(ObjectReader& reader, Operation& op) {
  return reader.field("client_sequence", op.clientSequence)
      .field("op_id", op.opID)
      .field("type", op.type)
      .field("note_id", op.noteID)
      .field("base_revision", op.baseRevision)
      .field("pinned", op.pinned);
}

Status fromJSON(const Json& value, Operation& dst) {
  // Starting from a fresh operation keeps values of an earlier decode from standing in for members
  // this JSON lacks.
  dst = Operation{};
  if (!value.is_object()) return Error("operation: expected an object", ErrorKind::InvalidInput);
  std::optional<Json> prefs;
  ObjectReader reader(value);
  readSharedOperationFields(reader, dst)
      .field("title", dst.title)
      .field("tags", dst.tags)
      .field("content", dst.content)
      .field("base_content", dst.baseContent)
      .raw("prefs", prefs);
  // The preferences stay raw until the operation's own members have passed, so an error in those
  // is reported before one inside the preference record.
  TARN_TRY(reader.finish());
  TARN_TRY(prefsFromJSON(prefs, dst.prefs));
  return okStatus();
}

Status fromJSON(const Json& value, PushRequest& dst) {
  dst = PushRequest{};
  if (!value.is_object()) return Error("push: expected an object", ErrorKind::InvalidInput);
  std::optional<Json> operations;
  ObjectReader reader(value);
  reader.field("device_id", dst.deviceID).raw("operations", operations);
  TARN_TRY(reader.finish());
  // A missing or null list is an empty batch, not an error; any other value that is not an array
  // is refused.
  if (!operations || operations->is_null()) return okStatus();
  if (!operations->is_array())
    return Error("operations: expected an array", ErrorKind::InvalidInput);
  dst.operations.reserve(operations->size());
  for (const Json& item : *operations) {
    Operation op;
    // One operation that cannot be decoded fails the whole request, so no part of the batch is
    // handed on for applying.
    TARN_TRY(fromJSON(item, op));
    dst.operations.push_back(std::move(op));
  }
  return okStatus();
}

// Members come out in the order they are assigned, so moving a line here changes the stored bytes.
// The base revision is tested for presence and not for 0, because "not given" and revision 0 mean
// different things to validation.
OrderedJson toJSON(const Operation& op) {
  OrderedJson out = OrderedJson::object();
  if (op.clientSequence != 0) out["client_sequence"] = op.clientSequence;
  if (!op.opID.empty()) out["op_id"] = op.opID;
  if (!op.type.empty()) out["type"] = op.type;
  if (!op.noteID.empty()) out["note_id"] = op.noteID;
  if (op.baseRevision) out["base_revision"] = *op.baseRevision;
  if (!op.title.empty()) out["title"] = op.title;
  if (!op.tags.empty()) out["tags"] = op.tags;
  if (!op.content.empty()) out["content"] = op.content;
  if (!op.baseContent.empty()) out["base_content"] = op.baseContent;
  if (op.pinned) out["pinned"] = true;
  if (op.prefs) out["prefs"] = preference::toJSON(*op.prefs);
  return out;
}

// Sequence, op ID and status are written unconditionally. The omitted zeros and empty texts lose
// nothing: decodeOperationResult starts from the same defaults, so encoding a decoded result gives
// the same text again.
OrderedJson toJSON(const OperationResult& result) {
  OrderedJson out = OrderedJson::object();
  out["client_sequence"] = result.clientSequence;
  out["op_id"] = result.opID;
  out["status"] = result.status;
  if (result.revision != 0) out["revision"] = result.revision;
  if (result.currentRevision != 0) out["current_revision"] = result.currentRevision;
  if (result.pinOrder != 0) out["pin_order"] = result.pinOrder;
  if (!result.code.empty()) out["code"] = result.code;
  if (!result.error.empty()) out["error"] = result.error;
  return out;
}

OrderedJson toJSON(const PushResponse& response) {
  OrderedJson acknowledged = OrderedJson::array();
  for (const OperationResult& result : response.acknowledged)
    acknowledged.push_back(toJSON(result));
  OrderedJson out = OrderedJson::object();
  out["acknowledged"] = std::move(acknowledged);
  out["expected_sequence"] = response.expectedSequence;
  return out;
}

std::string encodeSyncOperation(const Operation& op) { return compact(toJSON(op)); }

std::string encodeOperationResult(const OperationResult& result) {
  return compact(toJSON(result));
}

// The member names must match those toJSON writes for a result. A name added there but not here
// would make finish() refuse the stored acknowledgement as having an unknown member.
Result<OperationResult> decodeOperationResult(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error().wrap("decode sync result");
  OperationResult result;
  ObjectReader reader(*parsed);
  reader.field("client_sequence", result.clientSequence)
      .field("op_id", result.opID)
      .field("status", result.status)
      .field("revision", result.revision)
      .field("current_revision", result.currentRevision)
      .field("pin_order", result.pinOrder)
      .field("code", result.code)
      .field("error", result.error);
  Status read = reader.finish();
  if (!read.ok()) return read.error().wrap("decode sync result");
  return result;
}

// The walk's writesNote lists the same three types to decide whether notes changed, so a new note
// operation has to be added in both places.
bool touchesNote(const Operation& op) {
  return op.type == kOpNoteSave || op.type == kOpNoteDelete || op.type == kOpNotePin;
}

}  // namespace tarn::notesync
