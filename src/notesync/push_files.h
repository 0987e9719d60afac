// The file side of one sync push: stage files written ahead of its saves, and file
// actions carried out whose directory flush and journal-row deletion wait for the
// end of the push. Used by the plaintext push (push.h) under noteMu.
//
// Why: a save on its own flushes the notes directory twice (to make its stage file's
// name durable before the commit, and its rename after). A push of many saves shares
// both: all stage files expected to be needed are written first and made durable by
// one flush, and all renames by one flush before the reply.
//
// Invariants that keep it crash-safe:
//   - a stage file's name is durable before any commit names it (prepareStages
//     flushes before returning; a save without a prepared file stages its own with
//     StageFile, which flushes);
//   - a journal row is deleted only after the directory flush that made its action
//     durable, so a crash before that leaves the row, and recovery finds the action
//     done (the target holds the expected hash, or the file is gone);
//   - no note ever has two rows pending at once: before another operation on a note
//     with a deferred row, that row is flushed and deleted (recovery could otherwise
//     replay the two out of order);
//   - stage files that no save took over are removed when the push ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "notesync/context.h"
#include "notesync/wire.h"
#include "store/journal.h"

namespace tarn::notesync {

class PushFiles {
 public:
  explicit PushFiles(SyncContext& ctx) : ctx_(ctx) {}
  PushFiles(const PushFiles&) = delete;
  PushFiles& operator=(const PushFiles&) = delete;
  ~PushFiles();

  // Stages the content of every "note.save" among the operations that come next
  // (sequences lastSequence + 1 onwards, up to the first gap) which the notes' current
  // revisions say will apply, then flushes the directory once. A failure just leaves
  // those saves to stage their own content.
  void prepareStages(const std::vector<notesync::Operation>& ops, int64_t lastSequence);
  // The stage file prepared for the operation ("" when none); the caller owns it now.
  std::string takeStage(int64_t clientSequence);

  // Whether a row of the note waits for the flush.
  bool pending(std::string_view noteID) const;
  // A row whose file action was carried out unflushed (Journal::performUnflushed).
  void defer(store::JournalRow row) { deferred_.push_back(std::move(row)); }
  // Flushes the directory, then deletes the deferred rows. On failure the rows stay
  // for recovery; nothing is lost.
  Status flush();

 private:
  SyncContext& ctx_;
  std::map<int64_t, std::string> stages_;  // client sequence -> stage file name
  std::vector<store::JournalRow> deferred_;
};

}  // namespace tarn::notesync
