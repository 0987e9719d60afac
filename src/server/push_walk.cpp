// The shared sequence walk: replays from the record, gaps, op-ID reuse, applies, and
// the hints announced once the reply is written.
#include "server/push_walk.h"

#include "base/log.h"
#include "httpx/json.h"
#include "server/ai_state.h"
#include "server/app.h"
#include "server/publish.h"
#include "store/notes.h"
#include "store/sync_operations.h"

namespace tarn::server {
namespace {

using httpx::Json;
using notesync::OperationResult;
using notesync::PushResponse;

bool writesNote(std::string_view type) {
  return type == notesync::kOpNoteSave || type == notesync::kOpNoteDelete ||
         type == notesync::kOpNotePin;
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
  void note(std::string_view type, const OperationResult& result) {
    if (result.status != notesync::kStatusApplied) return;
    if (type == notesync::kOpPrefsSave) prefs = true;
    if (writesNote(type)) notes = true;
  }
};

// Whether the device already used the operation's ID under another sequence. The
// record's uniqueness would fail the apply with a 500 on every retry, so the device's
// queue would never move again; the reuse is refused for good instead.
Result<bool> opIDReused(App& app, std::string_view deviceID, std::string_view opID) {
  auto conn = app.db->conn();
  return store::SyncOperationIDUsed(conn, deviceID, opID);
}

// The acknowledgement of a re-sent operation: its record's, or "compacted" when the
// record was pruned; an error when the record belongs to another op ID.
Result<OperationResult> replayed(App& app, std::string_view deviceID, const PushStep& step) {
  auto stored = storedSyncOperation(app, deviceID, step.clientSequence, step.opID);
  if (stored.ok() || !store::isNoRows(stored.error())) return stored;
  return OperationResult{step.clientSequence, std::string(step.opID),
                         std::string(notesync::kStatusCompacted)};
}

class Walker {
 public:
  Walker(App& app, httpx::ResponseWriter& w, const PushWalk& walk)
      : app_(app), w_(w), walk_(walk), announce_{app}, last_(walk.lastSequence) {}

  void run() {
    for (size_t i = 0; i < walk_.steps.size(); ++i) {
      if (!step(i)) return;
    }
    response_.expectedSequence = last_ + 1;
    reply([&] { httpx::WriteJSONStatus(w_, 200, notesync::ToJSON(response_)); });
  }

 private:
  // False once the walk has replied.
  bool step(size_t i) {
    const PushStep& op = walk_.steps[i];
    if (op.clientSequence <= last_) {
      auto stored = replayed(app_, walk_.deviceID, op);
      if (stored.ok()) {
        response_.acknowledged.push_back(std::move(*stored));
        return true;
      }
      reply([&] {
        httpx::WriteAPIErrorWith(w_, 409, "invalid_replayed_operation",
                                 "invalid replayed operation",
                                 Json{{"expected_sequence", last_ + 1}});
      });
      return false;
    }
    if (op.clientSequence != last_ + 1) {
      response_.expectedSequence = last_ + 1;
      reply([&] { httpx::WriteJSONStatus(w_, 409, notesync::ToJSON(response_)); });
      return false;
    }
    auto reused = opIDReused(app_, walk_.deviceID, op.opID);
    if (!reused.ok()) return fail("check op id of " + std::string(op.opID), reused.error());
    if (*reused) {
      reply([&] {
        replyInvalidOperation(w_, i, op.clientSequence, op.opID, "operation id was already used");
      });
      return false;
    }
    return apply(i, op);
  }

  bool apply(size_t i, const PushStep& op) {
    auto applied = walk_.apply(i);
    if (!applied.ok()) {
      // A preference patch that cannot merge never will: refuse it for good.
      if (op.type == notesync::kOpPrefsSave && applied.error().is(ErrorKind::InvalidInput)) {
        reply([&] {
          replyInvalidOperation(w_, i, op.clientSequence, op.opID, "invalid preferences operation");
        });
        return false;
      }
      return fail("apply operation " + std::string(op.opID), applied.error());
    }
    last_ = op.clientSequence;
    announce_.note(op.type, applied->result);
    if (!applied->completion.ok())
      return fail("finish file operation of " + std::string(op.opID), applied->completion.error());
    response_.acknowledged.push_back(std::move(applied->result));
    return true;
  }

  bool fail(const std::string& what, const Error& cause) {
    logLine("sync push: " + what + ": " + cause.message());
    reply([&] { replyApplyFailed(); });
    return false;
  }

  void replyApplyFailed() {
    httpx::WriteAPIError(w_, 500, "apply_sync_operation_failed", walk_.applyFailedMessage);
  }

  // Every reply first runs the push's own step (the plaintext push makes its file
  // actions durable there: an acknowledgement promises a change that survives a crash).
  template <typename Write>
  void reply(const Write& write) {
    if (walk_.beforeReply) {
      if (Status ready = walk_.beforeReply(); !ready.ok()) {
        logLine("sync push: " + ready.error().message());
        replyApplyFailed();
        return;
      }
    }
    write();
  }

  App& app_;
  httpx::ResponseWriter& w_;
  const PushWalk& walk_;
  ChangeAnnouncer announce_;
  PushResponse response_;
  int64_t last_;
};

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

void walkPush(App& app, httpx::ResponseWriter& w, const PushWalk& walk) {
  Walker(app, w, walk).run();
}

std::optional<int64_t> readDeviceSequence(App& app, httpx::ResponseWriter& w,
                                          std::string_view deviceID) {
  auto sequence = syncDeviceSequence(app, deviceID);
  if (sequence.ok()) return *sequence;
  logLine("sync push: read sync state: " + sequence.error().message());
  httpx::WriteAPIError(w, 500, "read_sync_state_failed", "could not read sync state");
  return std::nullopt;
}

void replyInvalidOperation(httpx::ResponseWriter& w, size_t index, int64_t clientSequence,
                           std::string_view opID, std::string_view message) {
  httpx::WriteAPIErrorWith(w, 400, "invalid_sync_operation", message,
                           Json{{"permanent", true},
                                {"operation_index", index},
                                {"client_sequence", clientSequence},
                                {"op_id", std::string(opID)}});
}

}  // namespace tarn::server
