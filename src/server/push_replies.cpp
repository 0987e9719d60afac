// Push outcomes as replies and hints.
#include "server/push_replies.h"

#include "base/log.h"
#include "httpx/json.h"
#include "journal/policy.h"
#include "server/ai_state.h"
#include "server/app.h"
#include "server/publish.h"

namespace tarn::server {

using notesync::PushOutcome;

// Takes the journal by value and hands it on to the context, while the cache goes along as a plain
// pointer that app.noteCache still owns. app.db is dereferenced unchecked, so the database must be
// open before a push gets here.
notesync::SyncContext syncContext(App& app, journal::Journal journal) {
  // The policy is read before the journal is moved into the context below. A journal on any table
  // but Notes gets a null cache.
  note::Cache* cache = journal.policy().table == store::JournalTable::Notes
                           ? app.noteCache.get()
                           : nullptr;
  return notesync::SyncContext{*app.db, std::move(journal), cache, app.syncPayloadCursor};
}

std::optional<int64_t> readDeviceSequence(App& app, httpx::ResponseWriter& w,
                                          std::string_view deviceID) {
  auto sequence = notesync::syncDeviceSequence(*app.db, deviceID);
  if (sequence.ok()) return *sequence;
  // The cause goes to the log only; the client gets a fixed text.
  logLine("sync push: read sync state: " + sequence.error().message());
  httpx::writeAPIError(w, 500, "read_sync_state_failed", "could not read sync state");
  return std::nullopt;
}

void replyInvalidOperation(httpx::ResponseWriter& w, size_t index, int64_t clientSequence,
                           std::string_view opID, std::string_view message) {
  httpx::writeAPIErrorWith(w, 400, "invalid_sync_operation", message,
                           Json{{"permanent", true},
                                {"operation_index", index},
                                {"client_sequence", clientSequence},
                                {"op_id", std::string(opID)}});
}

void replyToPush(App& app, httpx::ResponseWriter& w, const PushOutcome& outcome,
                 std::string_view applyFailedMessage) {
  switch (outcome.kind) {
    case PushOutcome::Kind::Answered:
      httpx::writeJSONStatus(w, 200, notesync::toJSON(outcome.response));
      break;
    // A gap sends the same body as a success, acknowledgements included, and only the status
    // differs, so the device can drop what was accepted and resume at the expected sequence.
    case PushOutcome::Kind::SequenceGap:
      httpx::writeJSONStatus(w, 409, notesync::toJSON(outcome.response));
      break;
    // Here only the expected sequence is sent, without the acknowledgements.
    case PushOutcome::Kind::InvalidReplay:
      httpx::writeAPIErrorWith(w, 409, "invalid_replayed_operation", "invalid replayed operation",
                               Json{{"expected_sequence", outcome.response.expectedSequence}});
      break;
    case PushOutcome::Kind::InvalidOperation:
      replyInvalidOperation(w, outcome.operationIndex, outcome.clientSequence, outcome.opID,
                            outcome.message);
      break;
    case PushOutcome::Kind::Failed:
      logLine("sync push: " + outcome.cause.message());
      httpx::writeAPIError(w, 500, "apply_sync_operation_failed", applyFailedMessage);
      break;
  }
  // The pushed preferences may switch AI off.
  if (outcome.prefsChanged) refreshAIEnabled(app);
  // Sent after the refresh above, so a client that reacts to the hint meets the updated AI switch.
  if (outcome.prefsChanged) publishChange(app, kChangePreferences);
  // One call covers a whole batch, since publishChange reads the newest sequence itself.
  if (outcome.notesChanged) publishChange(app, kChangeNotes);
}

}  // namespace tarn::server
