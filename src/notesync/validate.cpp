// Operation validation.
#include "notesync/validate.h"

#include "note/content.h"
#include "note/ids.h"
#include "preference/validate.h"

namespace tarn::notesync {
namespace {


// The record is checked as a whole even when the operation carries a patch, and the patch is then
// checked on its own. A missing record, a bad record and a bad patch share one message.
Status validatePrefs(Operation& op) {
  if (!op.prefs) return refused("invalid preferences operation");
  if (!preference::validate(*op.prefs).ok()) return refused("invalid preferences operation");
  if (!preference::validatePatch(op.prefs->syncPatch).ok())
    return refused("invalid preferences operation");
  return okStatus();
}

}  // namespace

// The length is counted in bytes: 128 pass, 129 fail. Only ASCII ranges are compared, so the
// result does not depend on the locale and a multi-byte UTF-8 character fails at its first byte.
bool validSyncID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSyncID) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status validate(Operation& op) {
  if (op.clientSequence <= 0 || !validSyncID(op.opID)) return refused("invalid sync operation");
  // A noop needs only its sequence and op ID; whatever else it carries is not looked at.
  if (op.type == kOpNoop) return okStatus();
  if (op.type == kOpNotePin) {
    if (!note::validNoteID(op.noteID) || !op.baseRevision || *op.baseRevision < 0)
      return refused("invalid note pin operation");
    return okStatus();
  }
  if (op.type == kOpNoteSave) {
    if (!note::validNoteID(op.noteID) || !op.baseRevision || op.title.size() > kMaxTitleBytes ||
        op.tags.size() > kMaxTagsBytes || !note::isPlaintextMarkdown(op.content))
      return refused("invalid note save operation");
    return okStatus();
  }
  if (op.type == kOpPrefsSave) return validatePrefs(op);
  if (op.type == kOpNoteDelete) {
    // Unlike a pin, which accepts base revision 0, a delete must name a revision of at least 1.
    if (!note::validNoteID(op.noteID) || !op.baseRevision || *op.baseRevision <= 0)
      return refused("invalid note delete operation");
    return okStatus();
  }
  return refused("unknown sync operation");
}

}  // namespace tarn::notesync
