// The journal's mechanism: stages, completion in its durable order, failure counting
// with quarantine and retries, recovery, reads that finish their own rows, and the
// sweep of working files.
#include "journal/journal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fault.h"
#include "base/log.h"
#include "base/text.h"
#include "journal/policy.h"
#include "note/cache.h"
#include "note/files.h"

namespace tarn::journal {
namespace {

// Builds a name relative to the notes directory: an empty dir gives the name alone, `a` and `x`
// give `a/x`. The stage functions and the sweep both use it, so a file found on disk can be
// compared with the stage names held in rows.
std::string joined(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// Removes the target: true when a file was removed, false when none was there.
Result<bool> removeTarget(const std::string& target) {
  if (::unlink(target.c_str()) == 0) return true;
  // A missing file is a success, so a deletion repeated after an interruption finishes instead of
  // failing.
  if (errno == ENOENT) return false;
  return note::systemError("remove", target, errno);
}

// Renames the stage over the target after checking the stage's hash (when one is
// expected). Without a stage file, an earlier attempt may already have renamed it: the
// target must then hold the expected hash. True when it renamed, false when the
// replacement was already in place. Every failure that no retry can mend is Damaged.
Result<bool> replaceFromStage(const RowPaths& paths, std::string_view expectedHash,
                              const ReplaceTexts& texts) {
  if (!expectedHash.empty()) {
    auto matches = note::matchesHash(paths.stage, expectedHash);
    // A missing stage is no error yet: the rename below then fails with ENOENT and the target is
    // checked instead. A stage with the wrong hash is refused before the target is touched.
    if (!matches.ok() && !matches.error().is(ErrorKind::NotFound)) return matches.error();
    if (matches.ok() && !*matches) return Error(texts.stageMismatch, ErrorKind::Damaged);
  }
  if (::rename(paths.stage.c_str(), paths.target.c_str()) == 0) return true;
  const int err = errno;
  if (err != ENOENT) return note::systemError("rename", paths.stage + " " + paths.target, err);

  // The stage is gone: an earlier attempt may have renamed it before an interruption;
  // the target's hash tells a finished replacement from a lost one.
  if (expectedHash.empty())
    return Error(std::string(texts.missing) + " and has no expected hash", ErrorKind::Damaged);
  auto matches = note::matchesHash(paths.target, expectedHash);
  // Only an absent target is turned into Damaged here. Another read error keeps its own kind,
  // which later decides between a retry and resolve().
  if (!matches.ok()) {
    // Neither file holds the text: nothing left to rename, now or later.
    const ErrorKind kind =
        matches.error().is(ErrorKind::NotFound) ? ErrorKind::Damaged : matches.error().kind();
    return Error(std::string(texts.missing) + ": " + matches.error().message(), kind);
  }
  if (!*matches) return Error(texts.targetMismatch, ErrorKind::Damaged);
  return false;
}

// lstat does not follow links, so a symbolic link is not a regular file here and the sweep leaves
// it alone. A failed lstat counts as false too.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the working files of one directory that no row names; flushes it after a
// removal.
Status sweepDirectory(const std::string& notesDir, const std::string& relativeDir,
                      const std::set<std::string, std::less<>>& named) {
  const std::string dir = relativeDir.empty() ? notesDir : notesDir + "/" + relativeDir;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return note::systemError("open", dir, errno);
  Status status;
  bool removed = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // A file that a row names is still needed to finish that row, so it must stay.
    if (!isWorkingFileName(name) || named.count(joined(relativeDir, name)) > 0) continue;
    const std::string path = dir + "/" + std::string(name);
    if (!isRegularFile(path)) continue;
    // A file that vanished in the meantime counts as removed. Any other error ends the pass
    // through this directory, by a break rather than a return so that the listing is still closed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      status = note::systemError("remove", path, errno);
      break;
    }
    removed = true;
  }
  ::closedir(listing);
  if (status.ok() && removed) status = note::syncDirectory(dir);
  return status;
}

// A disk failure a test injects at a named step ("" names none).
bool injected(const char* name) { return *name != '\0' && faultFails(name); }

constexpr std::chrono::minutes kFirstRetry{1};
constexpr std::chrono::minutes kLongestRetry{60};

// Doubles from one minute up to an hour: 0 attempts give 1 minute, 1 gives 2, 5 give 32, and 6
// reach 64, which min() cuts to 60. The loop ends at the cap, so a large count cannot overflow the
// delay.
std::chrono::minutes retryDelay(int attempts) {
  std::chrono::minutes delay = kFirstRetry;
  for (int i = 0; i < attempts && delay < kLongestRetry; ++i) delay *= 2;
  return std::min(delay, kLongestRetry);
}

}  // namespace

std::string failureText(const Error& err) {
  // Trimmed before the cut, so that surrounding blanks use none of the limited room.
  return std::string(cutUTF8(trimASCIISpace(err.message()), store::kMaxJournalError));
}

Journal::Journal(store::DB& db, std::string_view notesDir, const Policy& policy,
                 JournalState& state, note::Cache* cache)
    : db_(db), notesDir_(notesDir), policy_(policy), state_(state), cache_(cache) {}

Result<RowPaths> Journal::paths(const store::JournalRow& row) const {
  return policy_.paths(notesDir_, row);
}

// Writes the bytes to a working file in the target's own directory, so that perform() can later
// put it in place with a single rename. The returned name is relative to notesDir_. Until a row
// names the file, a sweep may treat it as a leftover.
Result<std::string> Journal::stage(std::string_view targetName, std::string_view bytes) {
  const std::string_view dir = parentOf(targetName);
  if (injected(policy_.faults.failStage))
    return note::systemError("write", notesDir_ + "/" + std::string(dir), ENOSPC)
        .wrap("stage note");
  auto staged = note::stageFile(dir.empty() ? notesDir_ : notesDir_ + "/" + std::string(dir),
                                bytes);
  if (!staged.ok()) {
    // Its clean-up may have failed too.
    stageMayRemain();
    return staged.error().wrap("stage note");
  }
  return joined(dir, *staged);
}

// Names the file and handles errors as stage() does, but the caller has to see to the flush before
// relying on the bytes surviving a power loss.
Result<std::string> Journal::stageUnflushed(std::string_view targetName, std::string_view bytes) {
  const std::string_view dir = parentOf(targetName);
  auto staged = note::stageFileUnflushed(
      dir.empty() ? notesDir_ : notesDir_ + "/" + std::string(dir), bytes);
  if (!staged.ok()) {
    stageMayRemain();
    return staged.error().wrap("stage note");
  }
  return joined(dir, *staged);
}

// A file that is already gone is fine. Other trouble is passed to stageMayRemain() instead of
// being returned, as the StagedWrite destructor could not hand on an error.
void Journal::discardStage(std::string_view stageName) {
  auto path = note::sanitizePath(notesDir_, stageName);
  if (!path.ok() || (::unlink(path->c_str()) != 0 && errno != ENOENT)) stageMayRemain();
}

Status Journal::record(store::Tx& tx, store::JournalRow& row) {
  // An id set by the caller is kept. A new one is written back to `row`, so the caller can
  // complete or delete the row by it once the transaction has committed.
  if (row.id.empty()) {
    auto id = randID();
    if (!id.ok()) return id.error();
    row.id = *id;
  }
  return store::insertJournalRowTx(tx, policy_.table, row, nowTimestamp());
}

void Journal::dropCached(std::string_view noteID) {
  if (cache_) cache_->erase(noteID);
}

void Journal::announce() {
  if (state_.notesChanged) state_.notesChanged();
}

// Applies the row's change to the file and leaves the row itself alone. It can be repeated: a
// delete that finds no target, and a replace whose target already holds the expected hash, both
// succeed with `changed` false.
Status Journal::perform(const store::JournalRow& row, bool flush) {
  // Whatever happens below, the file may change: a cached copy must be read again.
  struct DropCache {
    Journal& journal;
    const std::string& id;
    // Runs on every return path, errors included, since a rename may have succeeded before a later
    // sync failed.
    ~DropCache() { journal.dropCached(id); }
  } dropCache{*this, row.noteID};

  auto where = paths(row);
  if (!where.ok()) return where.error();
  bool changed = false;
  if (row.action == kActionDelete) {
    auto removed = removeTarget(where->target);
    if (!removed.ok()) return removed.error();
    changed = *removed;
    if (changed) faultPoint(policy_.faults.afterRemove);
  } else if (row.action == kActionReplace) {
    if (injected(policy_.faults.failRename)) return note::systemError("rename", where->stage, EIO);
    auto renamed = replaceFromStage(*where, row.expectedHash, policy_.replaceTexts);
    if (!renamed.ok()) return renamed.error();
    changed = *renamed;
    if (changed) faultPoint(policy_.faults.afterRename);
  } else {
    // Damaged, because repeating an unknown action cannot help; the row goes to the policy instead
    // of a retry schedule.
    return Error(policy_.unknownAction, ErrorKind::Damaged);
  }
  // A rename or removal is a change to the directory, so the directory is what gets flushed. When
  // nothing changed, that happens only if the policy sets flushAlways.
  if (!flush || !(changed || policy_.flushAlways)) return okStatus();
  if (injected(policy_.faults.failSync)) return note::systemError("sync", where->directory, EIO);
  TARN_TRY(note::syncDirectory(where->directory));
  if (*policy_.faults.afterSync) faultPoint(policy_.faults.afterSync);
  return okStatus();
}

// The order matters: the row is deleted only after perform() has succeeded. An interruption in
// between leaves the row, and the next recover() repeats work that perform() accepts as already
// done.
Status Journal::complete(const store::JournalRow& row) {
  TARN_TRY(perform(row, /*flush=*/true));
  return deleteRow(row.id);
}

// The caller must flush the directory before calling deleteRow(); otherwise a power loss could
// undo the change with no row left to repeat it.
Status Journal::performUnflushed(const store::JournalRow& row) {
  return perform(row, /*flush=*/false);
}

Status Journal::deleteRow(std::string_view id) {
  auto conn = db_.conn();
  return store::deleteJournalRow(conn, policy_.table, id);
}

Status Journal::recordFailure(const store::JournalRow& row, const Error& err, SystemTime now) {
  logLine(std::string(policy_.label) + " " + row.id + " (" + row.action + " note " + row.noteID +
          ") failed: " + err.message());
  dropCached(row.noteID);
  {
    auto conn = db_.conn();
    TARN_TRY(store::recordJournalFailure(conn, policy_.table, row.id, failureText(err)));
  }
  // `row` was read before this failure was stored, hence the + 1: a failureCount one below
  // kQuarantineFailures reaches the limit now. A row already in quarantine is left to
  // retryQuarantined().
  if (row.quarantined || row.failureCount + 1 < store::kQuarantineFailures) return okStatus();
  // No retry can mend Damaged, so the policy settles the row at once; other errors get a schedule.
  if (err.is(ErrorKind::Damaged)) return resolve(row);
  logLine(std::string(policy_.label) + " " + row.id + " quarantined; note " + row.noteID +
          " is blocked for writes until a retry succeeds");
  // With 0 attempts so far, the first retry is due one minute from now.
  state_.retries[row.id] = {0, now + retryDelay(0)};
  return okStatus();
}

Status Journal::resolve(const store::JournalRow& row) {
  // The cached copy is dropped before the result is looked at, since a failed attempt may have
  // changed the file as well. Both outcomes return ok, so one row that cannot be resolved does not
  // end the loops of the callers.
  Status resolved = policy_.resolve(*this, row);
  dropCached(row.noteID);
  if (!resolved.ok()) {
    logLine("resolve " + std::string(policy_.label) + " " + row.id + ": " +
            resolved.error().message());
    return okStatus();  // it stays quarantined and is tried again later
  }
  state_.retries.erase(row.id);
  announce();
  return okStatus();
}

Status Journal::recover() {
  // The rows are copied out and the connection is given up before the loop, because complete()
  // takes its own for each row it deletes.
  std::vector<store::JournalRow> pending;
  {
    auto conn = db_.conn();
    auto rows = store::listPendingJournalRows(conn, policy_.table);
    if (!rows.ok()) return rows.error();
    pending = std::move(*rows);
  }
  const SystemTime now = std::chrono::system_clock::now();
  for (const store::JournalRow& row : pending) {
    Status done = complete(row);
    // A failing row does not hold up the ones after it; only being unable to store the failure
    // ends the recovery.
    if (!done.ok()) TARN_TRY(recordFailure(row, done.error(), now));
  }
  // Sweeping comes last, so a stage whose row was removed above no longer counts as named.
  if (!state_.sweepDue.load()) return okStatus();
  return sweep();
}

Status Journal::retryQuarantined(SystemTime now, bool all) {
  std::vector<store::JournalRow> quarantined;
  {
    auto conn = db_.conn();
    auto rows = store::listQuarantinedJournalRows(conn, policy_.table);
    if (!rows.ok()) return rows.error();
    quarantined = std::move(*rows);
  }
  // Schedules of rows that are gone (resolved, or removed by hand) are forgotten.
  std::set<std::string, std::less<>> present;
  for (const store::JournalRow& row : quarantined) present.insert(row.id);
  std::erase_if(state_.retries, [&](const auto& entry) { return !present.contains(entry.first); });

  for (const store::JournalRow& row : quarantined) {
    // A row without a schedule gets a new entry here. The reference is dead once that entry is
    // erased, on success or inside resolve(), so those paths continue without using it again.
    JournalState::Retry& retry = state_.retries[row.id];
    // `all` ignores the schedule and tries each quarantined row now.
    if (!all && retry.next > now) continue;
    Status done = complete(row);
    if (done.ok()) {
      logLine(std::string(policy_.label) + " " + row.id + " (note " + row.noteID +
              ") completed on a retry; the note is writable again");
      state_.retries.erase(row.id);
      announce();
      continue;
    }
    logLine(std::string(policy_.label) + " " + row.id + " (note " + row.noteID +
            ") failed again: " + done.error().message());
    dropCached(row.noteID);
    // Damage found on a retry goes straight to the policy, without another failure count or delay.
    if (done.error().is(ErrorKind::Damaged)) {
      TARN_TRY(resolve(row));
      continue;
    }
    {
      auto conn = db_.conn();
      TARN_TRY(store::recordJournalFailure(conn, policy_.table, row.id, failureText(done.error())));
    }
    // Raised before the delay is worked out: the first failed retry makes it 1 and waits 2
    // minutes, the second makes it 2 and waits 4.
    retry.attempts += 1;
    retry.next = now + retryDelay(retry.attempts);
  }
  return okStatus();
}

// Completes the pending rows of the given notes before they are read. Failures are only logged,
// not passed to recordFailure(), so frequent reads cannot push a row into quarantine.
void Journal::finishForRead(const std::vector<std::string>& noteIDs) {
  std::vector<store::JournalRow> pending;
  {
    auto conn = db_.conn();
    auto rows = store::listPendingJournalRows(conn, policy_.table);
    if (!rows.ok()) {
      logLine("read pending " + std::string(policy_.label) + "s: " + rows.error().message());
      return;
    }
    pending = std::move(*rows);
  }
  // Holds views into noteIDs, which must stay unchanged while the set is in use.
  const std::set<std::string_view> wanted(noteIDs.begin(), noteIDs.end());
  for (const store::JournalRow& row : pending) {
    if (wanted.count(row.noteID) == 0) continue;
    Status done = complete(row);
    if (!done.ok())
      logLine(std::string(policy_.label) + " " + row.id + " (" + row.action + " note " +
              row.noteID + ") could not be finished for a read: " + done.error().message());
  }
}

Result<bool> Journal::blocked(std::string_view noteID) {
  auto conn = db_.conn();
  auto count = store::countJournalRowsForNote(conn, policy_.table, noteID);
  // A failed query is returned as an error, so the caller cannot mistake it for a note that is
  // free to write.
  if (!count.ok()) return count.error();
  return *count > 0;
}

Status Journal::sweep() {
  std::set<std::string, std::less<>> named;
  {
    auto conn = db_.conn();
    auto names = store::listJournalStageNames(conn, policy_.table);
    if (!names.ok()) return names.error();
    named.insert(names->begin(), names->end());
  }
  // Cleared before listing: a file left behind from here on sets it again.
  state_.sweepDue.store(false);
  auto dirs = policy_.workingDirectories(notesDir_);
  Status status = dirs.ok() ? okStatus() : Status(dirs.error());
  if (dirs.ok()) {
    for (const std::string& dir : *dirs) {
      Status swept = sweepDirectory(notesDir_, dir, named);
      // One failing directory does not keep the others from being swept. The last error is
      // returned, and sweepDue is set again below so that a later recover() repeats the sweep.
      if (!swept.ok()) status = swept;
    }
  }
  if (!status.ok()) state_.sweepDue.store(true);
  return status;
}

StagedWrite::~StagedWrite() {
  // Removes the stage unless it was handed over; an empty name means nothing was staged.
  if (!stageName_.empty() && !handedOver_) journal_.discardStage(stageName_);
}

// On failure stageName_ keeps its value. Use it once per object: a second success would replace
// the name, and the destructor would no longer discard the first file.
Status StagedWrite::stage(std::string_view targetName, std::string_view bytes) {
  auto staged = journal_.stage(targetName, bytes);
  if (!staged.ok()) return staged.error();
  stageName_ = std::move(*staged);
  return okStatus();
}

}  // namespace tarn::journal
