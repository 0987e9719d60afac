// Migration handlers. Start, stage and commit hold noteMu; status, next, staged and
// verify are single reads or one conditional statement and take no lock.
//
// Start checks, in this order: the rate limit, the body, the vault mode (a vault that
// exists is never an oracle for the server password), the server password (every
// wrong one is counted), the new credentials, and for a new vault the plaintext
// journal, the notes directory and the notes' encrypted sizes. Nothing is created
// before all of them pass.
#include "server/vault_migration_handlers.h"

#include <sys/stat.h>

#include <mutex>

#include "auth/credentials.h"
#include "auth/session_store.h"
#include "base/fault.h"
#include "base/log.h"
#include "httpx/json.h"
#include "note/cache.h"
#include "note/files.h"
#include "note/ids.h"
#include "server/app.h"
#include "server/new_vault_wire.h"
#include "server/password_attempt.h"
#include "vault/storage.h"
#include "server/journals.h"
#include "vault/migration.h"
#include "store/journal.h"
#include "server/internal_reply.h"
#include "store/vault_migration.h"
#include "vault/envelope.h"
#include "vault/private_tree.h"
#include "json/raw.h"

namespace tarn::server {


namespace {

constexpr RateLimitReplies kStartLimitReplies{
    "login_rate_limit_failed", "could not check login rate limit", "too many attempts"};

void replyNotReady(httpx::ResponseWriter& w) {
  httpx::writeAPIError(w, 409, "vault_migration_not_ready", "vault migration is not ready");
}

// The row when the migration is in "preparing" with its backup complete.
std::optional<store::VaultConfig> readyMigration(App& app) {
  // A failed read is treated like a missing row, so callers answer both with the 409 of
  // replyNotReady.
  auto vault = store::getVaultConfig(*app.db);
  if (!vault.ok() || !*vault || (*vault)->mode != store::kVaultModePreparing ||
      !(*vault)->backupReady)
    return std::nullopt;
  // Returns a copy of the row, since the result it was read into ends with this function.
  return **vault;
}

vault::Storage storageOf(App& app) { return vault::Storage{*app.db, app.config.notesDir}; }

// Replies for a legacy-files violation (409) or a failure to check (500).
void replyPlaintextFiles(httpx::ResponseWriter& w, const Error& err) {
  // Only InvalidInput errors show their own message to the browser, since they name the file the
  // user has to deal with. Other errors get a fixed text.
  if (err.kind() == ErrorKind::InvalidInput) {
    httpx::writeAPIError(w, 409, "unexpected_note_files", err.message());
    return;
  }
  replyInternal(w, 500, "vault_setup_failed", "could not inspect the notes directory", err);
}

// Steps of a new vault up to the row's insert; false once it has replied.
bool createPreparingVault(App& app, httpx::ResponseWriter& w,
                          const vault::NewVaultCredentials& credentials) {
  // Recovery runs before the count below, so rows it can settle do not block the migration. Rows
  // that remain mean a note's file and its database row may disagree, and such a note must not be
  // encrypted.
  if (Status recovered = plaintextJournal(app).recover(); !recovered.ok()) {
    replyInternal(w, 503, "note_recovery_failed", "finish note file recovery before encrypting",
                  recovered.error());
    return false;
  }
  // The lambda ends conn's lifetime with the count, before the later steps use the database again.
  auto pending = [&] {
    auto conn = app.db->conn();
    return store::countJournalRows(conn, store::JournalTable::Notes);
  }();
  // A failed count is handled like pending rows: without a known zero the migration does not
  // start.
  if (!pending.ok() || *pending > 0) {
    httpx::writeAPIError(w, 503, "note_recovery_pending",
                         "finish note file recovery before encrypting");
    return false;
  }
  if (Status files = vault::checkPlaintextNoteFiles(storageOf(app)); !files.ok()) {
    replyPlaintextFiles(w, files.error());
    return false;
  }
  auto tooLarge = vault::notesTooLargeToEncrypt(storageOf(app));
  if (!tooLarge.ok()) {
    replyInternal(w, 500, "vault_setup_failed", "could not inspect the notes directory",
                  tooLarge.error());
    return false;
  }
  // The reply lists the IDs, so the browser can tell the user which notes to shorten before trying
  // again.
  if (!tooLarge->empty()) {
    httpx::writeAPIErrorWith(w, 409, "notes_too_large_for_vault",
                             "some notes are too large to encrypt", Json{{"note_ids", *tooLarge}});
    return false;
  }
  // This is the first step that creates something, so it follows all the checks. A crash between
  // here and the insert leaves an empty directory that no row names, which the leftover sweep
  // removes.
  auto backup = vault::reserveVaultBackup(storageOf(app));
  if (!backup.ok()) {
    replyInternal(w, 507, "migration_backup_failed", "could not reserve backup directory",
                  backup.error());
    return false;
  }
  faultPoint("migration.before-insert");
  store::VaultConfig row = newVaultRow(credentials, 1);
  // The path goes in with the same insert as the rest of the row, so a preparing vault always has
  // its backup location recorded, and a resumed start builds the backup there.
  row.backupPath = *backup;
  // No row names the directory after a failed insert, so it is removed at once. A failure of that
  // removal is ignored because the insert's error is the one to report.
  if (Status inserted = store::insertPreparingVault(*app.db, row); !inserted.ok()) {
    (void)vault::removeTree(*backup);
    replyInternal(w, 500, "vault_setup_failed", "could not start encryption", inserted.error());
    return false;
  }
  return true;
}

// Each envelope is held twice: summary and body are the parsed values used for validation, while
// summaryText and bodyText keep the bytes as sent, which are what is stored and hashed.
struct StageRequest {
  std::string id;
  int64_t revision = 0;
  std::optional<Json> summary;
  std::optional<Json> body;
  std::string summaryText;
  std::string bodyText;
};

// Returns false once a reply has gone out. It needs no lock and looks at the request alone;
// whether the note and the migration fit is checked by handleVaultMigrationStage.
bool decodeStage(httpx::ResponseWriter& w, httpx::Request& r, StageRequest& req) {
  std::string text;
  auto parsed = httpx::readJSONBody(w, r, kMigrationStageBodyLimit, &text);
  if (!parsed) return false;
  Status read = httpx::ObjectReader(*parsed)
                    .field("id", req.id)
                    .field("revision", req.revision)
                    .raw("summary", req.summary)
                    .raw("body", req.body)
                    .finish();
  // The members are cut from the request text instead of being serialized again from the parsed
  // values: other spacing or key order would change the bytes and with them the content hash.
  auto summary = json::rawMember(text, "summary");
  auto body = json::rawMember(text, "body");
  if (summary) req.summaryText = std::string(*summary);
  if (body) req.bodyText = std::string(*body);
  // The order of the terms matters: both optionals are tested before they are dereferenced. Only
  // the summary has a size limit of its own; the body is bounded by the limit on the whole
  // request.
  const bool valid = read.ok() && note::validNoteID(req.id) && req.revision > 0 && req.summary &&
                     req.body && summary && body &&
                     req.summaryText.size() <= vault::kMaxSummaryEnvelopeBytes &&
                     vault::validVaultEnvelopeValue(*req.summary) &&
                     vault::validVaultEnvelopeValue(*req.body);
  if (!valid)
    httpx::writeAPIError(w, 400, "invalid_encrypted_note", "invalid encrypted note envelope");
  return valid;
}

// Writes the body to its final place and records the staged row; false once replied.
bool stageNote(App& app, httpx::ResponseWriter& w, const StageRequest& req, int64_t epoch) {
  // The file is written before the row, so a recorded row never names a body that was not stored.
  // If the upsert then fails, the file stays without a row and the browser can stage the note
  // again.
  auto filename = vault::writeMigratedBody(storageOf(app), req.id, req.bodyText, epoch);
  if (!filename.ok()) {
    replyInternal(w, 507, "vault_stage_failed", "could not store encrypted note",
                  filename.error());
    return false;
  }
  // The hash covers the text exactly as sent. The revision is that of the plaintext the browser
  // encrypted, which the caller has already compared with the current one.
  const store::StagedNote staged{req.id, req.summaryText, *filename,
                                 note::contentHash(req.bodyText), req.revision, epoch};
  if (Status recorded = store::upsertStagedNote(*app.db, staged); !recorded.ok()) {
    replyInternal(w, 500, "vault_stage_failed", "could not record encrypted note", recorded.error());
    return false;
  }
  return true;
}

// Every staged file still holds the bytes whose hash was verified; false once replied.
bool stagedFilesIntact(App& app, httpx::ResponseWriter& w) {
  auto intact = vault::stagedBodiesIntact(storageOf(app));
  if (!intact.ok()) {
    replyInternal(w, 500, "vault_verify_failed", "could not verify encrypted files",
                  intact.error());
    return false;
  }
  // There is no return in this branch: the false result is passed on by the line below it.
  if (!*intact)
    httpx::writeAPIError(w, 409, "vault_verify_failed", "encrypted file is missing or changed");
  return *intact;
}

// The cutover transaction; false once replied.
bool cutover(App& app, httpx::ResponseWriter& w) {
  // Comes before begin, so that the setting is already in force for what the cutover transaction
  // deletes or overwrites.
  if (Status secure = store::enableSecureDelete(*app.db); !secure.ok()) {
    replyInternal(w, 500, "vault_commit_failed", "could not prepare secure database cleanup",
                  secure.error());
    return false;
  }
  auto tx = app.db->begin();
  if (!tx.ok()) {
    replyInternal(w, 500, "vault_commit_failed", "could not start cutover", tx.error());
    return false;
  }
  // With the fault set, the cutover is not run at all and the error path below is taken instead.
  Status moved = faultFails("migration.cutover") ? Status(Error("injected failure"))
                                                 : store::cutoverToVaultTx(*tx);
  if (!moved.ok()) {
    replyInternal(w, 500, "vault_commit_failed", "could not complete cutover", moved.error());
    return false;
  }
  // Part of the same transaction, so the old sessions end exactly when the cutover takes effect.
  // The filter spares none: the browser that asked has to sign in again too.
  Status revoked =
      app.sessions->revokeSessions(*tx, auth::SessionFilter::all(), auth::kReasonVaultEncrypted);
  if (!revoked.ok()) {
    replyInternal(w, 500, "vault_commit_failed", "could not revoke old sessions", revoked.error());
    return false;
  }
  if (Status committed = tx->commit(); !committed.ok()) {
    replyInternal(w, 500, "vault_commit_failed", "could not commit cutover", committed.error());
    return false;
  }
  return true;
}

}  // namespace

void handleVaultMigrationStart(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  // Set before any check, so the error replies are not cached either.
  w.headers().set("Cache-Control", "no-store");
  NewVaultRequest req;
  // The body is decoded by a callback, so the rate limit can be checked before any of it is read.
  // Without an attempt the reply has already been sent.
  auto attempt = PasswordAttempt::begin(app, w, r, kStartLimitReplies, [&] {
    return decodeNewVaultRequest(w, r, "old_password", "invalid_vault_setup",
                                 "invalid vault setup or legacy password", req);
  });
  if (!attempt) return;
  // Taken only after the body has been read, so a slow upload does not hold up note operations.
  std::lock_guard<std::mutex> notes(app.noteMu);
  auto vault = readVaultOrReply(app, w);
  if (!vault) return;
  // A start is resumed only for the same vault ID while still preparing. If the row has ID A, a
  // second start with A continues, for instance after a failed backup, and one with B gets the 409
  // below.
  const bool resuming = *vault && (*vault)->mode == store::kVaultModePreparing &&
                        (*vault)->vaultID == req.credentials.vaultID;
  if (*vault && !resuming) {
    httpx::writeAPIError(w, 409, "vault_setup_already_started", "another vault setup is active");
    return;
  }
  // An empty server password matches nothing, not even an empty input.
  const bool match =
      !app.config.password.empty() && auth::passwordMatches(app.config.password, req.password);
  // Called for right and wrong passwords alike, before any reply that depends on the result. If it
  // cannot be recorded the request stops, or guesses could go uncounted.
  if (!attempt->record(match)) {
    httpx::writeAPIError(w, 500, "login_rate_limit_failed", "could not record password verification");
    return;
  }
  // A wrong password and bad credentials share one reply, so the caller cannot tell which of them
  // failed.
  if (!match || !vault::validNewVaultCredentials(req.credentials)) {
    httpx::writeAPIError(w, 400, "invalid_vault_setup", "invalid vault setup or legacy password");
    return;
  }
  // A resumed start keeps the stored row; nothing from this request is written to it.
  if (!resuming && !createPreparingVault(app, w, req.credentials)) return;

  // Read again because the row may have just been inserted. New and resumed starts both take the
  // backup path from it.
  auto current = store::getVaultConfig(*app.db);
  if (!current.ok() || !*current) {
    httpx::writeAPIError(w, 500, "vault_status_failed", "could not read vault status");
    return;
  }
  const store::VaultConfig& row = **current;
  // The flag is set only after the whole copy has succeeded. If either step fails the row stays,
  // and the next start with the same vault ID builds the backup again at the same path. Until then
  // readyMigration refuses next, stage and commit.
  if (!row.backupReady) {
    if (Status built = vault::createVaultBackup(storageOf(app), row.backupPath); !built.ok()) {
      replyInternal(w, 507, "migration_backup_failed",
                    "could not make a consistent local copy; free space and retry", built.error());
      return;
    }
    if (Status recorded = store::setVaultBackupReady(*app.db); !recorded.ok()) {
      replyInternal(w, 500, "vault_setup_failed", "could not record backup completion",
                    recorded.error());
      return;
    }
  }
  httpx::writeJSON(w, Json{{"ok", true}, {"epoch", 1}});
}

void handleVaultMigrationStatus(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  auto vault = store::getVaultConfig(*app.db);
  // Answers in every mode once the row exists, not only while preparing. A failed read gets the
  // same 409 as a missing row.
  if (!vault.ok() || !*vault) {
    httpx::writeAPIError(w, 409, "vault_migration_not_started", "vault migration is not active");
    return;
  }
  auto progress = store::getMigrationProgress(*app.db);
  if (!progress.ok()) {
    replyInternal(w, 500, "vault_status_failed", "could not count migration progress",
                  progress.error());
    return;
  }
  httpx::writeJSON(w, Json{{"mode", (*vault)->mode},
                           {"backup_ready", (*vault)->backupReady},
                           {"source_notes", progress->sourceNotes},
                           {"staged_notes", progress->stagedNotes},
                           {"verified_notes", progress->verifiedNotes}});
}

void handleVaultMigrationNext(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  if (!readyMigration(app)) {
    replyNotReady(w);
    return;
  }
  auto remaining = store::listRemainingNotes(*app.db, r.query("after"), kMigrationNextLimit);
  if (!remaining.ok()) {
    replyInternal(w, 500, "vault_migration_list_failed", "could not list remaining notes",
                  remaining.error());
    return;
  }
  // Starts out as an array, so when no notes remain the reply is [] and not null.
  Json list = Json::array();
  for (const store::RemainingNote& n : *remaining)
    list.push_back(Json{{"id", n.id}, {"revision", n.revision}});
  httpx::writeJSON(w, list);
}

void handleVaultMigrationStage(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  StageRequest req;
  // Decoded before the lock is taken, so reading and parsing a large body does not block others.
  if (!decodeStage(w, r, req)) return;
  std::lock_guard<std::mutex> notes(app.noteMu);
  auto migration = readyMigration(app);
  if (!migration) {
    replyNotReady(w);
    return;
  }
  // Guards against encrypting outdated text: if the browser encrypted revision 4 and the note is
  // now at 5, it gets the 409 and has to fetch the note again. A missing note and a failed read
  // end the same way.
  auto revision = store::getPlaintextRevision(*app.db, req.id);
  if (!revision.ok() || !*revision || **revision != req.revision) {
    httpx::writeAPIError(w, 409, "vault_note_changed", "note changed during migration");
    return;
  }
  // The epoch comes from the vault row, not from the request, so a browser cannot choose the
  // generation it writes to.
  if (!stageNote(app, w, req, migration->epoch)) return;
  httpx::writeJSON(w, Json{{"ok", true}});
}

void handleVaultMigrationStagedNote(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  const std::string id = r.pathParam("id");
  // An invalid ID never reaches the database; it counts as not staged and ends in the 404 below.
  auto staged = note::validNoteID(id) ? store::getStagedNote(*app.db, id)
                                      : Result<std::optional<store::StagedNote>>(std::nullopt);
  if (!staged.ok()) {
    replyInternal(w, 500, "staged_note_unavailable", "staged note body is unavailable",
                  staged.error());
    return;
  }
  if (!*staged) {
    httpx::writeAPIError(w, 404, "staged_note_not_found", "staged note not found");
    return;
  }
  const store::StagedNote& s = **staged;
  // The filename is a stored value, so it is resolved against the notes directory and refused if
  // that fails, before anything is opened.
  auto path = note::sanitizePath(app.config.notesDir, s.filename);
  if (!path.ok()) {
    replyInternal(w, 500, "staged_note_invalid", "staged note path is invalid", path.error());
    return;
  }
  auto body = note::readFile(*path);
  // Both texts are spliced into the reply: a damaged one must not put broken JSON
  // on the wire.
  if (!body.ok() || !vault::validVaultEnvelope(*body) || !vault::validVaultSummary(s.summary)) {
    httpx::writeAPIError(w, 500, "staged_note_unavailable", "staged note body is unavailable");
    return;
  }
  // The hash is computed from the file just read, not copied from the row, so it describes the
  // very bytes in this reply.
  httpx::writeJSONText(w, 200,
                       httpx::JSONObjectText()
                           .addRaw("body", *body)
                           .add("body_hash", note::contentHash(*body))
                           .add("epoch", s.epoch)
                           .add("id", s.id)
                           .add("revision", s.sourceRevision)
                           .addRaw("summary", s.summary)
                           .finish());
}

namespace {

struct VerifyRequest {
  std::string id;
  std::string bodyHash;
};

Status fromJSON(const Json& json, VerifyRequest& dst) {
  return httpx::ObjectReader(json).field("id", dst.id).field("body_hash", dst.bodyHash).finish();
}

}  // namespace

void handleVaultMigrationVerify(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  VerifyRequest req;
  if (!httpx::decodeJSON(w, r, req, kMigrationVerifyBodyLimit)) return;
  // Only the length of the hash is checked here. A text of 64 characters that is not the right
  // hash fails the comparison and gets the 409 further down.
  if (!note::validNoteID(req.id) || req.bodyHash.size() != 64) {
    httpx::writeAPIError(w, 400, "invalid_verification", "invalid note verification");
    return;
  }
  // Reading the mode is enough here: a note can only have been staged after readyMigration had
  // found the backup complete.
  auto mode = store::getVaultMode(*app.db);
  if (!mode.ok() || !*mode || **mode != store::kVaultModePreparing) {
    replyNotReady(w);
    return;
  }
  auto verified = store::verifyStagedNote(*app.db, req.id, req.bodyHash);
  if (!verified.ok()) {
    replyInternal(w, 500, "vault_verify_failed", "could not verify staged note", verified.error());
    return;
  }
  // False is an answer and not an error: the staged row did not match this ID and hash, for
  // instance because the note was staged again in the meantime.
  if (!*verified) {
    httpx::writeAPIError(w, 409, "vault_verify_mismatch", "staged note changed or has wrong hash");
    return;
  }
  httpx::writeJSON(w, Json{{"ok", true}});
}

// Checks the rows, then the plaintext files, then the staged files, and changes nothing until all
// three pass. noteMu is held from the first check to the end of the clean-up, so no other holder
// of the lock can alter a note in between.
void handleVaultMigrationCommit(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  std::lock_guard<std::mutex> notes(app.noteMu);
  auto migration = readyMigration(app);
  if (!migration) {
    replyNotReady(w);
    return;
  }
  auto all = store::allNotesVerified(*app.db, migration->epoch);
  if (!all.ok() || !*all) {
    httpx::writeAPIError(w, 409, "vault_migration_incomplete", "some notes are not verified");
    return;
  }
  // The start made the same check, but files may have been added or lost since. A stray file is
  // reported now, while the migration can still wait for the user.
  if (Status files = vault::checkPlaintextNoteFiles(storageOf(app)); !files.ok()) {
    replyPlaintextFiles(w, files.error());
    return;
  }
  // A verified row only tells what was true at verification; this looks at the files again,
  // because the plaintext is deleted after the cutover.
  if (!stagedFilesIntact(app, w)) return;
  if (!cutover(app, w)) return;
  faultPoint("migration.after-cutover");
  // The cache was filled before the cutover. It is emptied before the clean-up, so that an error
  // there cannot leave old entries in use.
  app.noteCache->clear();
  // The cutover is committed and is not undone here. The 500 tells that plaintext may remain on
  // disk, and resumeVaultCleanup can finish the job later.
  if (Status cleaned = vault::finishVaultCleanup(storageOf(app)); !cleaned.ok()) {
    replyInternal(w, 500, "vault_cleanup_pending",
                  "encrypted cutover succeeded; cleanup will resume after restart", cleaned.error());
    return;
  }
  httpx::writeJSON(w, Json{{"ok", true}, {"mode", "encrypted"}});
}

}  // namespace tarn::server
