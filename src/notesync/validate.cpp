// Operation validation.
#include "notesync/validate.h"

#include "note/content.h"
#include "note/ids.h"
#include "preference/validate.h"

namespace tarn::notesync {
namespace {


Status validatePrefs(Operation& op) {
  if (!op.prefs) return Refused("invalid preferences operation");
  if (!preference::Validate(*op.prefs).ok()) return Refused("invalid preferences operation");
  if (!preference::ValidatePatch(op.prefs->syncPatch).ok())
    return Refused("invalid preferences operation");
  return okStatus();
}

}  // namespace

bool ValidSyncID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSyncID) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status Validate(Operation& op) {
  if (op.clientSequence <= 0 || !ValidSyncID(op.opID)) return Refused("invalid sync operation");
  if (op.type == kOpNoop) return okStatus();
  if (op.type == kOpNotePin) {
    if (!note::ValidNoteID(op.noteID) || !op.baseRevision || *op.baseRevision < 0)
      return Refused("invalid note pin operation");
    return okStatus();
  }
  if (op.type == kOpNoteSave) {
    if (!note::ValidNoteID(op.noteID) || !op.baseRevision || op.title.size() > kMaxTitleBytes ||
        op.tags.size() > kMaxTagsBytes || !note::IsPlaintextMarkdown(op.content))
      return Refused("invalid note save operation");
    return okStatus();
  }
  if (op.type == kOpPrefsSave) return validatePrefs(op);
  if (op.type == kOpNoteDelete) {
    if (!note::ValidNoteID(op.noteID) || !op.baseRevision || *op.baseRevision <= 0)
      return Refused("invalid note delete operation");
    return okStatus();
  }
  return Refused("unknown sync operation");
}

}  // namespace tarn::notesync
