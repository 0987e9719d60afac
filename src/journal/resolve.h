// The plaintext rule for a journal row that can never complete (the vault's is in
// vault/storage.h). A row comes here
// only once it is quarantined for a damage (ErrorKind::Damaged): its stage and its
// target both hold other bytes than the revision the database committed, so that
// revision's text exists nowhere on the server, or the row names nothing valid.
//
// Nothing that still exists is lost:
//   - the note moves to a new revision whose text is what its file holds (the
//     previous revision's text, which every device could read), so every device hears
//     of it through the change feed and stops waiting;
//   - the lost revision is recorded (store/lost_revisions.h): a device that still holds
//     that revision's text keeps it as a conflict copy (in the vault it re-seals it
//     under the copy's own ID, since envelopes are bound to their note);
//   - a stage file that can still be read becomes a conflict copy, a new note
//     "<title> (conflict copy)", and a note that never had a file gets an empty one.
// A row that names no valid note is dropped: there is nothing it could write.
//
// Crash points for the durability tests: "resolve.after-stage" (the new files staged,
// nothing committed) and "resolve.after-commit" (the new revision and the new rows
// committed, their files not yet in place).
#pragma once

#include "base/error.h"
#include "store/journal.h"

namespace tarn::journal {

class Journal;

Status resolvePlaintextRow(Journal& journal, const store::JournalRow& row);

}  // namespace tarn::journal
