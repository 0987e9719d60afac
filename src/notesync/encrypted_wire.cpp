// Decoding and validation of the encrypted push's operations.
#include "notesync/encrypted_wire.h"

#include "notesync/validate.h"
#include "vault/envelope.h"
#include "json/raw.h"

namespace tarn::notesync {
namespace {


Error undecodable(std::string_view what) { return Error(std::string(what), ErrorKind::InvalidInput); }

// Takes the same operation twice: the parsed value supplies the fields and shape checks, the raw
// text supplies the envelopes byte for byte. An absent envelope leaves its text empty, which
// validateVaultOperation later refuses for a save.
Status decodeOperation(const Json& value, std::string_view text, VaultOperation& dst) {
  if (!value.is_object()) return undecodable("operation: expected an object");
  notesync::Operation& op = dst.op;
  std::optional<Json> prefs;
  httpx::ObjectReader reader(value);
  readSharedOperationFields(reader, op)
      .raw("summary", dst.summary)
      .raw("body", dst.body)
      .field("epoch", dst.epoch)
      .raw("prefs", prefs);
  TARN_TRY(reader.finish());
  TARN_TRY(prefsFromJSON(prefs, op.prefs));
  if (auto summary = json::rawMember(text, "summary")) dst.summaryText = *summary;
  if (auto body = json::rawMember(text, "body")) dst.bodyText = *body;
  return okStatus();
}

// Both forms are required, since the parsed value is what gets checked but the text is what gets
// stored.
bool validEnvelope(const std::optional<Json>& value, const std::string& text) {
  return value && !text.empty() && vault::validVaultEnvelopeValue(*value);
}

}  // namespace

// Clears dst first, so nothing from an earlier request remains. The first operation that fails to
// decode fails the whole push.
Status decodeVaultPush(std::string_view text, const Json& parsed, VaultPushRequest& dst) {
  dst = VaultPushRequest{};
  if (!parsed.is_object()) return undecodable("push: expected an object");
  std::optional<Json> operations;
  httpx::ObjectReader reader(parsed);
  reader.field("device_id", dst.deviceID).raw("operations", operations);
  TARN_TRY(reader.finish());
  // A missing or null list is an empty push, not an error.
  if (!operations || operations->is_null()) return okStatus();
  if (!operations->is_array()) return undecodable("operations: expected an array");
  // The strict parse accepted the text, so the scanner's spans line up with its
  // elements one for one.
  const auto rawOperations = json::rawMember(text, "operations");
  const auto elements = rawOperations ? json::rawArrayElements(*rawOperations) : std::nullopt;
  // Values and texts are paired by index, so three parsed operations against two spans could give
  // one note another's envelope; the request is refused instead.
  if (!elements || elements->size() != operations->size())
    return undecodable("operations: cannot locate the envelopes");
  dst.operations.resize(operations->size());
  for (size_t i = 0; i < operations->size(); ++i)
    TARN_TRY(decodeOperation((*operations)[i], (*elements)[i], dst.operations[i]));
  return okStatus();
}

// The shared rules run first. The epoch is only tested for being positive here; comparing it with
// the vault's current one is up to the caller. Deletes and pins pass without envelopes.
bool validateVaultOperation(VaultOperation& operation) {
  notesync::Operation& op = operation.op;
  if (!notesync::validate(op).ok()) return false;
  if (!notesync::touchesNote(op)) return true;
  if (operation.epoch <= 0) return false;
  if (op.type != notesync::kOpNoteSave) return true;
  // A base of 0 is allowed, as a save that creates a note has it. The summary limit counts the
  // bytes of the text as received, including any white space inside the envelope.
  return *op.baseRevision >= 0 && validEnvelope(operation.summary, operation.summaryText) &&
         operation.summaryText.size() <= vault::kMaxSummaryEnvelopeBytes &&
         validEnvelope(operation.body, operation.bodyText);
}

}  // namespace tarn::notesync
