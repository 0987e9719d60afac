// The push handler: request checks, the per-device sequence walk, replays from the
// record, and the hints announced once the reply is written.
#include "server/sync_push.h"

#include <functional>
#include <mutex>

#include "base/log.h"
#include "httpx/json.h"
#include "notesync/validate.h"
#include "server/ai_state.h"
#include "server/app.h"
#include "server/file_operations.h"
#include "server/guards.h"
#include "server/legacy_write.h"
#include "server/publish.h"
#include "server/sync_apply.h"
#include "store/sync_operations.h"

namespace tarn::server {
namespace {

using httpx::Json;
using notesync::Operation;
using notesync::OperationResult;
using notesync::PushResponse;

void replyInvalidOperation(httpx::ResponseWriter& w, size_t index, const Operation& op,
                           std::string_view message) {
  httpx::WriteAPIErrorWith(w, 400, "invalid_sync_operation", message,
                           Json{{"permanent", true},
                                {"operation_index", index},
                                {"client_sequence", op.clientSequence},
                                {"op_id", op.opID}});
}

// Validates every operation before anything is applied. False once it has replied.
bool validateAll(httpx::ResponseWriter& w, std::vector<Operation>& operations) {
  for (size_t i = 0; i < operations.size(); ++i) {
    Status valid = notesync::Validate(operations[i]);
    if (valid.ok()) continue;
    replyInvalidOperation(w, i, operations[i], valid.error().message());
    return false;
  }
  return true;
}

// Refuses the whole push when any note it touches has a pending or quarantined
// journal row. False once it has replied.
bool notesWritable(App& app, httpx::ResponseWriter& w, const std::vector<Operation>& operations) {
  for (const Operation& op : operations) {
    if (!notesync::TouchesNote(op)) continue;
    auto blocked = fileOperationBlocked(app, op.noteID);
    if (!blocked.ok()) {
      logLine("sync push: inspect pending file operations: " + blocked.error().message());
      httpx::WriteAPIError(w, 500, "inspect_file_operations_failed",
                           "could not inspect pending file operations");
      return false;
    }
    if (*blocked) {
      httpx::WriteAPIErrorWith(w, 503, "note_file_recovery_blocked",
                               "note file recovery requires attention",
                               Json{{"note_id", op.noteID}});
      return false;
    }
  }
  return true;
}

// Publishes what the push changed when it goes out of scope, on every way out, after
// the reply was written and before noteMu is released.
struct ChangeAnnouncer {
  App& app;
  bool notes = false;
  bool prefs = false;
  ~ChangeAnnouncer() {
    if (prefs) refreshAIEnabled(app);  // the pushed preferences may switch AI off
    if (prefs) publishChange(app, kChangePreferences);
    if (notes) publishChange(app, kChangeNotes);
  }
  void note(const Operation& op, const OperationResult& result) {
    if (result.status != notesync::kStatusApplied) return;
    if (op.type == notesync::kOpPrefsSave) prefs = true;
    if (notesync::TouchesNote(op)) notes = true;
  }
};

// Whether the device already used the operation's ID under another sequence. The
// record's uniqueness would fail the apply with a 500 on every retry, so the device's
// queue would never move again; the reuse is refused for good instead.
Result<bool> opIDReused(App& app, std::string_view deviceID, const Operation& op) {
  auto conn = app.db->conn();
  return store::SyncOperationIDUsed(conn, deviceID, op.opID);
}

void replyApplyFailed(httpx::ResponseWriter& w) {
  httpx::WriteAPIError(w, 500, "apply_sync_operation_failed", "could not apply sync operation");
}

void replyPushResponse(httpx::ResponseWriter& w, int status, const PushResponse& response) {
  httpx::WriteJSONStatus(w, status, notesync::ToJSON(response));
}

}  // namespace

Result<int64_t> syncDeviceSequence(App& app, std::string_view deviceID) {
  auto conn = app.db->conn();
  return store::SyncDeviceSequence(conn, deviceID);
}

Result<OperationResult> storedSyncOperation(App& app, std::string_view deviceID,
                                            int64_t clientSequence, std::string_view opID) {
  std::optional<store::StoredSyncResult> stored;
  {
    auto conn = app.db->conn();
    auto found = store::FindSyncOperation(conn, deviceID, clientSequence);
    if (!found.ok()) return found.error();
    stored = std::move(*found);
  }
  if (!stored) return Error("sync operation not found", ErrorKind::NotFound);
  if (stored->opID != opID) return Error("operation sequence belongs to another operation");
  return notesync::decodeOperationResult(stored->result);
}

void handleSyncPush(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  notesync::PushRequest push;
  if (!httpx::DecodeJSON(w, r, push, notesync::kMaxPushBodyBytes)) return;
  if (!notesync::ValidSyncID(push.deviceID) ||
      push.operations.size() > notesync::kMaxPushOperations) {
    httpx::WriteAPIError(w, 400, "invalid_sync_request", "invalid sync request");
    return;
  }
  if (!validateAll(w, push.operations)) return;

  std::lock_guard<std::mutex> lock(app.noteMu);
  if (!requireServerInstance(app, w, r)) return;
  if (!requireLegacyWrite(app, w)) return;
  if (Status recovered = recoverFileOperations(app); !recovered.ok()) {
    logLine("sync push: recover pending file operations: " + recovered.error().message());
    httpx::WriteAPIError(w, 500, "recover_file_operations_failed",
                         "could not recover pending file operations");
    return;
  }
  if (!notesWritable(app, w, push.operations)) return;

  auto sequence = syncDeviceSequence(app, push.deviceID);
  if (!sequence.ok()) {
    logLine("sync push: read sync state: " + sequence.error().message());
    httpx::WriteAPIError(w, 500, "read_sync_state_failed", "could not read sync state");
    return;
  }
  int64_t last = *sequence;
  ChangeAnnouncer announce{app};
  PushResponse response;
  PushFiles files(app);
  files.prepareStages(push.operations, last);
  // Every reply from here on first makes the applied file actions durable: an
  // acknowledgement promises a change that survives a crash.
  auto reply = [&](const std::function<void()>& write) {
    if (Status flushed = files.flush(); !flushed.ok()) {
      logLine("sync push: " + flushed.error().message());
      replyApplyFailed(w);
      return;
    }
    write();
  };

  for (size_t i = 0; i < push.operations.size(); ++i) {
    const Operation& op = push.operations[i];
    if (op.clientSequence <= last) {
      auto stored = storedSyncOperation(app, push.deviceID, op.clientSequence, op.opID);
      if (stored.ok()) {
        response.acknowledged.push_back(std::move(*stored));
        continue;
      }
      if (store::isNoRows(stored.error())) {
        response.acknowledged.push_back(OperationResult{
            op.clientSequence, op.opID, std::string(notesync::kStatusCompacted)});
        continue;
      }
      reply([&] {
        httpx::WriteAPIErrorWith(w, 409, "invalid_replayed_operation",
                                 "invalid replayed operation",
                                 Json{{"expected_sequence", last + 1}});
      });
      return;
    }
    if (op.clientSequence != last + 1) {
      response.expectedSequence = last + 1;
      reply([&] { replyPushResponse(w, 409, response); });
      return;
    }
    auto reused = opIDReused(app, push.deviceID, op);
    if (!reused.ok()) {
      logLine("sync push: " + reused.error().message());
      reply([&] { replyApplyFailed(w); });
      return;
    }
    if (*reused) {
      reply([&] { replyInvalidOperation(w, i, op, "operation id was already used"); });
      return;
    }
    auto applied = applySyncOperation(app, push.deviceID, op, files);
    if (!applied.ok()) {
      // A preference patch that cannot merge never will: refuse it for good.
      if (op.type == notesync::kOpPrefsSave && applied.error().is(ErrorKind::InvalidInput)) {
        reply([&] { replyInvalidOperation(w, i, op, "invalid preferences operation"); });
        return;
      }
      logLine("sync push: apply operation " + op.opID + ": " + applied.error().message());
      reply([&] { replyApplyFailed(w); });
      return;
    }
    last = op.clientSequence;
    announce.note(op, applied->result);
    if (!applied->completion.ok()) {
      logLine("sync push: finish file operation of " + op.opID + ": " +
              applied->completion.error().message());
      reply([&] { replyApplyFailed(w); });
      return;
    }
    response.acknowledged.push_back(std::move(applied->result));
  }
  response.expectedSequence = last + 1;
  reply([&] { replyPushResponse(w, 200, response); });
}

}  // namespace tarn::server
