// The journals of the App and their refusals.
#include "server/journals.h"

#include <mutex>

#include "base/log.h"
#include "httpx/json.h"
#include "vault/storage.h"
#include "server/app.h"
#include "server/publish.h"

namespace tarn::server {
namespace {

// Told by the policy's table, so the answer holds for a journal however it was obtained.
bool isVault(const journal::Journal& journal) {
  return journal.policy().table == store::JournalTable::Vault;
}

}  // namespace

// The cache goes in as a raw pointer that the App keeps owning, so start-up sets noteCache before
// it asks for this journal.
journal::Journal plaintextJournal(App& app) {
  return journal::Journal(*app.db, app.config.notesDir, journal::kPlaintextPolicy,
                          app.plaintextJournalState, app.noteCache.get());
}

journal::Journal vaultJournal(App& app) {
  // Encrypted bodies are never cached.
  return journal::Journal(*app.db, app.config.notesDir, vault::kVaultPolicy,
                          app.vaultJournalState, nullptr);
}

std::string_view blockedNoteMessage(const journal::Journal& journal) {
  return journal.policy().blockedMessage;
}

// Asks the journal about this one note. An unreadable journal counts as a refusal too, so a caller
// goes on only when true comes back and otherwise must not write a second reply.
bool refuseBlockedNote(httpx::ResponseWriter& w, journal::Journal& journal,
                       std::string_view noteID) {
  auto blocked = journal.blocked(noteID);
  if (!blocked.ok()) {
    logLine("inspect pending " + std::string(journal.policy().label) + "s: " +
            blocked.error().message());
    httpx::writeAPIError(w, 500, "inspect_file_operations_failed",
                         "could not inspect pending file operations");
    return false;
  }
  if (!*blocked) return true;
  httpx::writeAPIErrorWith(w, 503, "note_file_recovery_blocked", blockedNoteMessage(journal),
                           Json{{"note_id", std::string(noteID)}});
  return false;
}

// Recovery covers the whole journal, not just this note, and runs first so that rows it can finish
// no longer block the write. The check after it catches a row that still names the note even
// though recovery reported success.
bool prepareNoteWrite(httpx::ResponseWriter& w, journal::Journal& journal,
                      std::string_view noteID) {
  if (Status recovered = journal.recover(); !recovered.ok()) {
    logLine("recover pending " + std::string(journal.policy().label) + "s: " +
            recovered.error().message());
    // In vault mode a failed recovery gets the same 503 as a blocked note, with the ID of the note
    // being written, even if another note's row caused it. Plaintext mode answers a general 500
    // without an ID.
    if (isVault(journal)) {
      httpx::writeAPIErrorWith(w, 503, "note_file_recovery_blocked", blockedNoteMessage(journal),
                               Json{{"note_id", std::string(noteID)}});
    } else {
      httpx::writeAPIError(w, 500, "recover_file_operations_failed",
                           "could not recover pending file operations");
    }
    return false;
  }
  return refuseBlockedNote(w, journal, noteID);
}

// One lock spans both journals, and a caller already holding noteMu would deadlock. A failure in
// the plaintext journal is logged and the vault journal still gets its turn.
void retryQuarantinedRows(App& app, journal::SystemTime now, bool all) {
  std::lock_guard<std::mutex> lock(app.noteMu);
  for (journal::Journal journal : {plaintextJournal(app), vaultJournal(app)}) {
    if (Status retried = journal.retryQuarantined(now, all); !retried.ok())
      logLine("retry quarantined " + std::string(journal.policy().label) + "s: " +
              retried.error().message());
  }
}

// The callback keeps a reference to the App, which must outlive both journal states. Start-up
// installs it before the first recovery.
void announceJournalChanges(App& app) {
  const auto announce = [&app] { publishChange(app, kChangeNotes); };
  app.plaintextJournalState.notesChanged = announce;
  app.vaultJournalState.notesChanged = announce;
}

}  // namespace tarn::server
