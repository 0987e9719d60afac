// The usage row around a model call, and the recorded call of AI sessions.
#include "ai/provider/recorded_call.h"

#include "ai/ids.h"
#include "ai/provider/messages.h"
#include "base/log.h"
#include "store/ai_usage.h"

namespace tarn::ai {

// Brackets one model call with a ledger row. aiRecordedCall checks the context, opens the row and
// sends the request; on failure it closes the row itself, otherwise it returns a finish function
// that closes it with the caller's verdict. contextualError runs both before the row is opened and
// after the call returns, and aiCallOutcome turns the final error into the stored outcome.
std::string_view aiCallOutcome(const std::optional<Error>& error) {
  if (!error) return store::kUsageSuccess;
  if (error->is(ErrorKind::Timeout)) return store::kUsageTimeout;
  if (error->is(ErrorKind::Cancelled)) return store::kUsageCancelled;
  return store::kUsageFailed;
}

std::optional<Error> contextualError(const CallContext& ctx, std::optional<Error> error) {
  switch (ctx.state()) {
    case CallContext::State::DeadlinePassed:
      return Error(std::string(kMsgTimedOut), ErrorKind::Timeout);
    case CallContext::State::Cancelled:
      return Error(std::string(kMsgCancelled), ErrorKind::Cancelled);
    case CallContext::State::Live:
      break;
  }
  return error;
}

Result<UsageRow> UsageRow::open(store::DB& db, store::AIUsageStart start) {
  start.startedAt = std::chrono::system_clock::now();
  if (Status opened = store::startAIUsage(db, start); !opened.ok()) {
    logLine("open AI usage row: " + opened.error().message());
    return Error(std::string(kMsgUsageNotOpened));
  }
  return UsageRow(db, start.id);
}

Status UsageRow::close(const std::optional<Error>& error, const Usage& usage) {
  // sent_ is set when the row object is built, after the insert, so the latency leaves out opening
  // the row but, for a successful call, includes the time the caller takes before running finish.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent_).count();
  Status closed = store::finishAIUsage(*db_, id_, aiCallOutcome(error),
                                       std::chrono::system_clock::now(), latency, usage);
  if (!closed.ok()) {
    logLine("close AI usage row: " + closed.error().message());
    return Error(std::string(kMsgUsageNotClosed));
  }
  return okStatus();
}

RecordedCall aiRecordedCall(store::DB& db, Provider& provider, const CallContext& ctx,
                            const ModelRequest& request, const RecordedCallArgs& args,
                            const Configuration& config) {
  RecordedCall out;
  if (auto ended = contextualError(ctx, std::nullopt)) {
    out.completion.error = std::move(ended);
    return out;
  }
  store::AIUsageStart start;
  start.id = newID();
  start.configurationID = config.id;
  start.providerName = config.name;
  start.modelID = config.model;
  start.noteID = args.noteID;
  start.sessionID = args.sessionID;
  start.turnID = args.turnID;
  start.kind = args.kind;
  auto row = UsageRow::open(db, std::move(start));
  if (!row.ok()) {
    out.completion.error = row.error();
    return out;
  }

  out.completion = provider.complete(ctx, request, 0, config);
  // The context may have ended during the call: even a reply that arrived becomes a timeout if the
  // deadline has passed by now, and its row is closed as one below.
  out.completion.error = contextualError(ctx, std::move(out.completion.error));
  if (!out.completion.ok()) {
    // A ledger failure replaces the call's own error; finish stays empty on this path.
    if (Status closed = row->close(out.completion.error, out.completion.usage); !closed.ok())
      out.completion.error = closed.error();
    return out;
  }
  // Copies of finish share this one row, which outlives the function. It holds only a pointer to
  // the database, so db must still exist when finish runs.
  auto shared = std::make_shared<UsageRow>(std::move(*row));
  out.finish = [shared, usage = out.completion.usage](const std::optional<Error>& verdict) {
    return shared->close(verdict, usage);
  };
  return out;
}

}  // namespace tarn::ai
