// Prepared stage files and deferred completions of a sync push.
#include "notesync/push_files.h"

#include "base/fault.h"
#include "note/content.h"
#include "note/files.h"
#include "store/notes.h"

namespace tarn::notesync {
namespace {

struct NoteState {
  bool exists = false;
  int64_t revision = 0;
  bool blocked = false;  // its journal still owes it a file step: nothing will apply
};

Result<NoteState> readNoteState(SyncContext& ctx, const std::string& id) {
  auto blocked = ctx.journal.blocked(id);
  if (!blocked.ok()) return blocked.error();
  if (*blocked) return NoteState{false, 0, true};
  auto row = store::getNote(ctx.db, id);
  if (row.ok()) return NoteState{true, row->revision};
  if (!store::isNoRows(row.error())) return row.error();
  auto recorded = store::currentNoteRevision(ctx.db, id);
  if (!recorded.ok()) return recorded.error();
  return NoteState{false, *recorded};
}

// Whether the operation will pass its revision check against state, which it then
// moves on as an applied operation would (the rule of CheckNoteRevisionTx).
bool predictApplies(const notesync::Operation& op, NoteState& state) {
  if (state.blocked) return false;
  const int64_t base = *op.baseRevision;
  bool applies = false;
  if (op.type == notesync::kOpNoteSave) {
    applies = state.exists ? base == state.revision : (state.revision == 0 && base == 0);
    if (applies) state.exists = true;
  } else {
    applies = state.exists && base == state.revision;
    if (applies && op.type == notesync::kOpNoteDelete) state.exists = false;
  }
  if (applies) ++state.revision;
  return applies;
}

}  // namespace

PushFiles::~PushFiles() {
  for (const auto& [seq, name] : stages_) ctx_.journal.discardStage(name);
}

void PushFiles::prepareStages(const std::vector<notesync::Operation>& ops, int64_t lastSequence) {
  journal::Journal& journal = ctx_.journal;
  std::map<std::string, NoteState> notes;
  int64_t expected = lastSequence + 1;
  for (const notesync::Operation& op : ops) {
    if (op.clientSequence <= lastSequence) continue;  // a replay
    if (op.clientSequence != expected) break;         // a gap ends the push there
    ++expected;
    if (!notesync::touchesNote(op)) continue;
    auto known = notes.find(op.noteID);
    if (known == notes.end()) {
      auto state = readNoteState(ctx_, op.noteID);
      if (!state.ok()) break;
      known = notes.emplace(op.noteID, *state).first;
    }
    if (!predictApplies(op, known->second) || op.type != notesync::kOpNoteSave) continue;
    auto staged = journal.stageUnflushed(note::noteFileName(op.noteID), op.content);
    if (!staged.ok()) break;
    stages_[op.clientSequence] = std::move(*staged);
  }
  if (stages_.empty()) return;
  faultPoint("push.after-prepare");
  if (!note::syncDirectory(ctx_.journal.notesDir()).ok()) {
    // Not durable, so not usable: the saves stage their own content.
    PushFiles discard(ctx_);
    discard.stages_ = std::move(stages_);
    stages_.clear();
  }
}

std::string PushFiles::takeStage(int64_t clientSequence) {
  auto it = stages_.find(clientSequence);
  if (it == stages_.end()) return {};
  std::string name = std::move(it->second);
  stages_.erase(it);
  return name;
}

bool PushFiles::pending(std::string_view noteID) const {
  for (const store::JournalRow& row : deferred_)
    if (row.noteID == noteID) return true;
  return false;
}

Status PushFiles::flush() {
  if (deferred_.empty()) return okStatus();
  faultPoint("push.before-flush");
  TARN_TRY_WRAP(note::syncDirectory(ctx_.journal.notesDir()), "flush notes directory");
  while (!deferred_.empty()) {
    TARN_TRY(ctx_.journal.deleteRow(deferred_.back().id));
    deferred_.pop_back();
  }
  return okStatus();
}

}  // namespace tarn::notesync
