// The plaintext save and delete.
#include "journal/plaintext_notes.h"

#include "base/clock.h"
#include "base/fault.h"
#include "note/cache.h"
#include "note/content.h"
#include "note/files.h"
#include "note/tags.h"

namespace tarn::journal {
namespace {

void dropCachedContent(note::Cache* cache, std::string_view noteID) {
  if (cache) cache->erase(noteID);
}

}  // namespace

Result<store::Note> saveNoteWithFileOperation(Journal journal, note::Cache* cache,
                                              std::string_view id, std::string_view title,
                                              std::string_view tags, std::string_view content,
                                              std::optional<int64_t> baseRevision) {
  store::DB& db = journal.db();
  const std::string fileName = note::noteFileName(id);
  // Declared outside the block because complete() needs it after the transaction ends; record()
  // fills in the empty ID through its reference, and that ID is what later deletes the row.
  store::JournalRow row;
  {
    // The content is durable under its stage name before the database hears of it.
    StagedWrite staged(journal);
    TARN_TRY(staged.stage(fileName, content));
    faultPoint("save.after-stage");

    auto tx = db.begin();
    if (!tx.ok()) return tx.error().wrap("save note");
    // Without a base the save overwrites whatever revision is current. With one, a mismatch
    // returns before the commit, and the destructor of staged removes the stage file.
    if (baseRevision) {
      int64_t current = 0;
      TARN_TRY(store::checkNoteRevisionTx(*tx, id, *baseRevision, current));
    }
    const std::string normalized = note::normalizeTags(tags);
    auto revision = store::upsertNoteTx(*tx, id, title, fileName, normalized, nowTimestamp());
    if (!revision.ok()) return revision.error().wrap("save note");
    row.action = kActionReplace;
    row.noteID = id;
    row.stageName = staged.stageName();
    // Taken over the same bytes that were staged, so a later recovery can tell an intact stage
    // from a damaged one.
    row.expectedHash = note::contentHash(content);
    TARN_TRY_WRAP(journal.record(*tx, row), "save note");
    TARN_TRY_WRAP(tx->commit(), "save note: commit");
    // Must directly follow the successful commit: any earlier, a failed commit would leave the
    // stage without an owner; if left out, the destructor would remove the file the committed row
    // still needs.
    staged.handOver();
  }
  // Comes before complete(), whose failure returns early and would otherwise leave the old text
  // cached under the new revision.
  dropCachedContent(cache, id);
  faultPoint("save.after-commit");

  TARN_TRY_WRAP(journal.complete(row), "save note: complete file operation");
  faultPoint("save.after-complete");
  if (cache) cache->set(id, std::string(content));

  // A failure here reports an error although both the row and the file are already written.
  auto saved = store::getNote(db, id);
  if (!saved.ok()) return saved.error().wrap("save note: read back");
  return saved;
}

Status deleteNoteWithFileOperation(Journal journal, note::Cache* cache, std::string_view id,
                                   std::optional<int64_t> baseRevision) {
  store::JournalRow row;
  {
    auto tx = journal.db().begin();
    if (!tx.ok()) return tx.error().wrap("delete note");
    if (baseRevision) {
      int64_t current = 0;
      TARN_TRY(store::checkNoteRevisionTx(*tx, id, *baseRevision, current));
    }
    // Only the error matters here. The revision check runs first, so with a base a missing note is
    // reported by that check.
    auto existing = store::getNote(*tx, id);
    if (!existing.ok()) return existing.error();
    auto tombstone = store::deleteNoteTx(*tx, id, nowTimestamp());
    if (!tombstone.ok()) return tombstone.error().wrap("delete note");
    // A "delete" row carries no stage name or hash; its target follows from the note ID alone.
    row.action = kActionDelete;
    row.noteID = id;
    TARN_TRY_WRAP(journal.record(*tx, row), "delete note");
    TARN_TRY_WRAP(tx->commit(), "delete note: commit");
  }
  dropCachedContent(cache, id);
  faultPoint("delete.after-commit");

  TARN_TRY_WRAP(journal.complete(row), "delete note: complete file operation");
  faultPoint("delete.after-complete");
  // Dropped again now that the file is gone, so an entry made since the commit cannot outlive it.
  dropCachedContent(cache, id);
  return okStatus();
}

}  // namespace tarn::journal
