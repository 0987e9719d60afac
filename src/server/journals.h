// The App's two file-operation journals (journal/journal.h), one per mode, and the
// replies that refuse a note its journal still blocks.
#pragma once

#include <chrono>
#include <string_view>

#include "httpx/http.h"
#include "journal/journal.h"

namespace tarn::server {

struct App;

// Views over the App's database, notes directory and journal state; cheap to make.
journal::Journal plaintextJournal(App& app);
journal::Journal vaultJournal(App& app);

// The words a blocked note is refused with ("note_file_recovery_blocked"): each mode
// has its own.
std::string_view blockedNoteMessage(const journal::Journal& journal);

// Replies 503 "note_file_recovery_blocked" with the note's ID (500 when the journal
// cannot be read) and returns false while any row names the note.
bool refuseBlockedNote(httpx::ResponseWriter& w, journal::Journal& journal,
                       std::string_view noteID);

// The first step of each note write: recovery, then refuseBlockedNote. When it returns
// false it has written the error reply.
bool prepareNoteWrite(httpx::ResponseWriter& w, journal::Journal& journal,
                      std::string_view noteID);

// How often the server looks for quarantined rows whose back-off has passed.
inline constexpr std::chrono::seconds kJournalRetryTick{30};

// Retries the quarantined rows of both journals: all of them at start-up, those whose
// back-off passed afterwards. Takes noteMu itself; errors are logged.
void retryQuarantinedRows(App& app, journal::SystemTime now, bool all);

// Tells open event streams when either journal healed or resolved a note.
void announceJournalChanges(App& app);

}  // namespace tarn::server
