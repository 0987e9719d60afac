// The encrypted save, delete and read.
#include "vault/notes.h"

#include "base/clock.h"
#include "base/fault.h"
#include "note/files.h"
#include "vault/envelope.h"
#include "vault/storage.h"

namespace tarn::vault {

// The upsert and the journal row share one transaction, so a committed row never stands without
// the record that finishes its file. The stage is written before the transaction opens, which
// keeps the disk work of the body outside it.
Result<store::VaultNote> saveVaultNote(journal::Journal journal, std::string_view id,
                                       std::string_view summary, std::string_view body,
                                       int64_t epoch, int64_t baseRevision) {
  store::DB& db = journal.db();
  const std::string target = vaultFilename(id, epoch);
  auto generation = ensureVaultGeneration(journal.notesDir(), epoch);
  if (!generation.ok()) return generation.error().wrap("save encrypted note: prepare vault generation");
  // Declared outside the block because complete() needs it after the transaction and the staged
  // write have gone out of scope.
  store::JournalRow row;
  {
    journal::StagedWrite staged(journal);
    TARN_TRY_WRAP(staged.stage(target, body), "save encrypted note");
    faultPoint("vault-save.after-stage");

    auto tx = db.begin();
    if (!tx.ok()) return tx.error().wrap("save encrypted note");
    int64_t current = 0;
    TARN_TRY(store::checkVaultRevisionTx(*tx, id, baseRevision, current));
    auto revision = store::upsertVaultNoteTx(*tx, id, summary, target, epoch, nowTimestamp());
    if (!revision.ok()) return revision.error().wrap("save encrypted note");
    row.action = journal::kActionReplace;
    row.noteID = id;
    row.stageName = staged.stageName();
    row.targetName = target;
    // Taken from the body in memory, not read back from the stage, so a stage damaged on disk no
    // longer matches.
    row.expectedHash = note::contentHash(body);
    TARN_TRY_WRAP(journal.record(*tx, row), "save encrypted note");
    TARN_TRY_WRAP(tx->commit(), "save encrypted note: commit");
    // Only after a successful commit: handed over earlier, a failed commit would leave a stage
    // file that no journal row names.
    staged.handOver();
  }
  faultPoint("vault-save.after-commit");
  TARN_TRY_WRAP(journal.complete(row), "save encrypted note: complete file");
  faultPoint("vault-save.after-complete");
  // Read again so that the caller gets the stored row, with the revision the upsert gave it.
  auto saved = store::getVaultNote(db, id);
  if (!saved.ok()) return saved.error().wrap("save encrypted note: read back");
  return saved;
}

Status deleteVaultNote(journal::Journal journal, std::string_view id, int64_t baseRevision) {
  store::JournalRow row;
  {
    auto tx = journal.db().begin();
    if (!tx.ok()) return tx.error().wrap("delete encrypted note");
    int64_t current = 0;
    TARN_TRY(store::checkVaultRevisionTx(*tx, id, baseRevision, current));
    // Read before the tombstone is written, because the filename is needed for the journal row.
    // The body may lie in an older epoch's directory, so the ID alone does not give its path.
    auto existing = store::getVaultNote(*tx, id);
    if (!existing.ok()) return existing.error();
    auto tombstone = store::deleteVaultNoteTx(*tx, id, nowTimestamp());
    if (!tombstone.ok()) return tombstone.error().wrap("delete encrypted note");
    row.action = journal::kActionDelete;
    row.noteID = id;
    row.targetName = existing->filename;
    TARN_TRY_WRAP(journal.record(*tx, row), "delete encrypted note");
    TARN_TRY_WRAP(tx->commit(), "delete encrypted note: commit");
  }
  faultPoint("vault-delete.after-commit");
  TARN_TRY_WRAP(journal.complete(row), "delete encrypted note: complete file");
  return okStatus();
}

Result<VaultNoteWithBody> readVaultNote(store::DB& db, std::string_view notesDir,
                                        std::string_view id) {
  auto row = store::getVaultNote(db, id);
  if (!row.ok()) return row.error();
  auto path = note::sanitizePath(notesDir, row->filename);
  if (!path.ok()) return path.error();
  auto body = note::readFile(*path);
  // A missing file passes this line and is reported as a corrupt envelope below; other read errors
  // go back as they are.
  if (!body.ok() && !body.error().is(ErrorKind::NotFound)) return body.error();
  // The order matters: the body is looked at only once it is known to have been read.
  if (!body.ok() || !validVaultSummary(row->summary) || !validVaultEnvelope(*body))
    return Error("encrypted note envelope is corrupt");
  return VaultNoteWithBody{std::move(*row), std::move(*body)};
}

}  // namespace tarn::vault
