// The plaintext push handler: request checks, recovery of the notes' journal, the
// push itself (notesync/push.h), and its reply.
#include "server/sync_push.h"

#include <mutex>

#include "base/log.h"
#include "httpx/json.h"
#include "notesync/validate.h"
#include "server/app.h"
#include "server/journals.h"
#include "server/guards.h"
#include "server/plaintext_write.h"
#include "notesync/push.h"
#include "server/push_replies.h"

namespace tarn::server {
namespace {

using notesync::Operation;

// Validates every operation before anything is applied. False once it has replied.
bool validateAll(httpx::ResponseWriter& w, std::vector<Operation>& operations) {
  for (size_t i = 0; i < operations.size(); ++i) {
    Status valid = notesync::validate(operations[i]);
    if (valid.ok()) continue;
    const Operation& op = operations[i];
    replyInvalidOperation(w, i, op.clientSequence, op.opID, valid.error().message());
    return false;
  }
  return true;
}

}  // namespace

void handleSyncPush(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  notesync::PushRequest push;
  if (!httpx::decodeJSON(w, r, push, notesync::kMaxPushBodyBytes)) return;
  if (!notesync::validSyncID(push.deviceID) ||
      push.operations.size() > notesync::kMaxPushOperations) {
    httpx::writeAPIError(w, 400, "invalid_sync_request", "invalid sync request");
    return;
  }
  if (!validateAll(w, push.operations)) return;

  std::lock_guard<std::mutex> lock(app.noteMu);
  if (!requireServerInstance(app, w, r)) return;
  if (!requirePlaintextWrite(app, w)) return;
  // A note whose journal still owes it a file step is answered per operation
  // ("blocked", notesync/record.h): it never holds back the rest of the batch.
  if (Status recovered = plaintextJournal(app).recover(); !recovered.ok()) {
    logLine("sync push: recover pending file operations: " + recovered.error().message());
    httpx::writeAPIError(w, 500, "recover_file_operations_failed",
                         "could not recover pending file operations");
    return;
  }
  auto last = readDeviceSequence(app, w, push.deviceID);
  if (!last) return;
  notesync::SyncContext ctx = syncContext(app, plaintextJournal(app));
  replyToPush(app, w, notesync::pushPlaintext(ctx, push, *last), "could not apply sync operation");
}

}  // namespace tarn::server
