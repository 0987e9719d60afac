// The file-operation journal: crash-safe note writes across the database and the notes
// directory, one mechanism for the plaintext notes and the encrypted vault.
//
// A note lives in two places, its row and its file, and no transaction spans both.
// The database decides; a journal row committed together with the note change says
// which file action must follow ("replace" the note's file with a durable stage file,
// or "delete" it), and the row is deleted only once that action is done and durable.
// Whatever the moment of a crash, recovery finishes the action:
//
//   the crash came                   note row      journal    recovery does
//   while staging, uncommitted       old revision  nothing    sweeps the orphaned stage
//   committed, file not renamed      new revision  "replace"  checks the hash, renames, flushes
//   renamed, row still there         new revision  "replace"  sees the file in place, drops the row
//   stage file damaged               new revision  "replace"  counts a failure (see below)
//
// The two modes differ only in naming, which a Policy states (policy.h): where a row's
// target and stage lie and how they are checked, which table holds the rows, and the
// words of their failures. Everything else is here, once.
//
// Failures. A row that fails is counted; the third failure quarantines it, and its note
// refuses writes until the row is gone. Quarantine is not for ever: a failure that can
// pass (no space, an I/O error, a busy file) is retried with a growing back-off while the
// server runs and at every start. A failure that can never pass (ErrorKind::Damaged:
// the stage and the target both hold other bytes than the committed revision, or the row
// itself names nothing valid) is resolved once the row is quarantined, by the mode's
// rule that loses nothing (resolve.h): the note moves to a new revision holding what its
// file holds, the lost revision is recorded for the devices that still have its text,
// and a readable stage becomes a conflict copy.
//
// Every function runs under app.noteMu, taken by the caller (start-up runs before any
// request and needs none), so one writer at a time touches the notes directory and the
// journal, and a row's completion never races its recovery.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/journal.h"

namespace tarn::note {
class Cache;
}

namespace tarn::journal {

inline constexpr std::string_view kActionReplace = "replace";
inline constexpr std::string_view kActionDelete = "delete";

struct Policy;

using SystemTime = std::chrono::system_clock::time_point;

// What a journal remembers between calls, kept by the App (one per mode). Touched only
// under noteMu, except sweepDue, which a failed clean-up may set from anywhere.
struct JournalState {
  // True while this process may have left a working file behind: at start (a crash may
  // have) and after a stage file could not be removed. The sweep lists directories,
  // so it runs only then, and a save's cost stays independent of the number of notes.
  std::atomic<bool> sweepDue{true};

  // When each quarantined row is tried next, and how often it was tried since.
  struct Retry {
    int attempts = 0;
    SystemTime next{};
  };
  std::map<std::string, Retry, std::less<>> retries;

  // Told when a row was recovered or resolved, so open event streams hear of it: the
  // note is readable again, or at a new revision.
  std::function<void()> notesChanged;
};

// A journal row's files, checked and made absolute.
struct RowPaths {
  std::string target;
  std::string stage;      // "replace" rows only
  std::string directory;  // the target's, flushed after the action
};

class Journal {
 public:
  Journal(store::DB& db, std::string_view notesDir, const Policy& policy, JournalState& state,
          note::Cache* cache);

  const Policy& policy() const { return policy_; }
  store::DB& db() { return db_; }
  const std::string& notesDir() const { return notesDir_; }

  // Writes bytes durably beside the target (relative to the notes directory) under a
  // new ".tarn-stage-" name and returns that name, relative too. Unflushed, the caller
  // flushes the directory once for several stages before any commit names one.
  Result<std::string> stage(std::string_view targetName, std::string_view bytes);
  Result<std::string> stageUnflushed(std::string_view targetName, std::string_view bytes);
  // Removes a stage file no committed row took over; a failure leaves it to the sweep.
  void discardStage(std::string_view stageName);
  // The next recovery sweeps the working files (something may have been left behind).
  void stageMayRemain() { state_.sweepDue.store(true); }

  // Inserts the row inside the write's transaction (created_at = now); an empty ID
  // is made with randID first.
  Status record(store::Tx& tx, store::JournalRow& row);

  // Carries the row's action out, flushes the directory and deletes the row.
  Status complete(const store::JournalRow& row);
  // The action alone: no flush, no deletion. For a writer that completes several rows
  // and flushes once (the sync push): it deletes the rows (deleteRow) only after the
  // flush, so no row can go before its action is durable.
  Status performUnflushed(const store::JournalRow& row);
  Status deleteRow(std::string_view id);

  // Completes every row not quarantined, oldest first. A row's failure is counted and
  // logged, never returned; a row quarantined with a damage is resolved. Then sweeps the
  // working files when something may have been left. Only an unreadable journal fails.
  Status recover();

  // Tries the quarantined rows again: all of them (start-up), or those whose back-off
  // has passed. Success removes the row; a damage resolves it; another failure waits
  // twice as long (1 minute, doubling up to 1 hour).
  Status retryQuarantined(SystemTime now, bool all);

  // For content reads: tries once to finish the pending rows of these notes only, and
  // never counts a failure. A read is no write: it must not push anyone's row toward
  // quarantine because of a passing disk error, nor pay for a whole recovery.
  void finishForRead(const std::vector<std::string>& noteIDs);

  // Whether the note has a row at all (pending or quarantined): until it is gone, the
  // index may name a revision the file does not hold.
  Result<bool> blocked(std::string_view noteID);

  // Removes the working files (stages, temporary files) that no row names, in every
  // directory the policy keeps note files in.
  Status sweep();

  // The row's checked, absolute paths.
  Result<RowPaths> paths(const store::JournalRow& row) const;

 private:
  Status perform(const store::JournalRow& row, bool flush);
  // Counts a failure; resolves the row when this failure quarantines it for a damage.
  Status recordFailure(const store::JournalRow& row, const Error& err, SystemTime now);
  Status resolve(const store::JournalRow& row);
  void dropCached(std::string_view noteID);
  void announce();

  store::DB& db_;
  std::string notesDir_;
  const Policy& policy_;
  JournalState& state_;
  note::Cache* cache_;
};

// A failure's text as a row keeps it: trimmed, at most 1024 bytes, never splitting a
// UTF-8 sequence.
std::string failureText(const Error& err);

// Owns a write's stage file until a committed row takes it over; removes it on every
// other way out (a failure, a conflict, a rollback).
class StagedWrite {
 public:
  explicit StagedWrite(Journal& journal) : journal_(journal) {}
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite();

  Status stage(std::string_view targetName, std::string_view bytes);
  // A stage written and made durable ahead of time (a push prepares its saves' stages).
  void adopt(std::string stageName) { stageName_ = std::move(stageName); }
  const std::string& stageName() const { return stageName_; }
  // The committed row named the stage: it is the row's from now on.
  void handOver() { handedOver_ = true; }

 private:
  Journal& journal_;
  std::string stageName_;
  bool handedOver_ = false;
};

}  // namespace tarn::journal
