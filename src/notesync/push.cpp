// The two pushes: the walk with each mode's apply.
#include "notesync/push.h"

#include "notesync/apply_encrypted.h"
#include "notesync/apply_plaintext.h"
#include "notesync/push_files.h"

namespace tarn::notesync {

PushOutcome pushPlaintext(SyncContext& ctx, const PushRequest& push, int64_t lastSequence) {
  PushFiles files(ctx);
  files.prepareStages(push.operations, lastSequence);
  PushWalk walk;
  walk.deviceID = push.deviceID;
  walk.lastSequence = lastSequence;
  for (const Operation& op : push.operations)
    walk.steps.push_back({op.clientSequence, op.opID, op.type});
  walk.apply = [&](size_t i) {
    return applySyncOperation(ctx, push.deviceID, push.operations[i], files);
  };
  PushOutcome outcome = walkPush(ctx.db, walk);
  // An acknowledgement promises a change that survives a crash: the applied file
  // actions are made durable before any reply, whatever the reply is.
  if (Status flushed = files.flush(); !flushed.ok()) {
    outcome.kind = PushOutcome::Kind::Failed;
    outcome.cause = flushed.error();
  }
  return outcome;
}

PushOutcome pushEncrypted(SyncContext& ctx, const VaultPushRequest& push, int64_t epoch,
                          int64_t lastSequence) {
  PushWalk walk;
  walk.deviceID = push.deviceID;
  walk.lastSequence = lastSequence;
  for (const VaultOperation& operation : push.operations)
    walk.steps.push_back({operation.op.clientSequence, operation.op.opID, operation.op.type});
  walk.apply = [&](size_t i) {
    return applyVaultSyncOperation(ctx, push.deviceID, epoch, push.operations[i]);
  };
  return walkPush(ctx.db, walk);
}

}  // namespace tarn::notesync
