// Model calls that leave a trace in the usage ledger: every request sent to a model
// has one `ai_usage` row, opened before the request goes out and closed exactly once
// with its outcome. A reply that arrives but is refused afterwards closes its row as
// "failed", which is why a successful call hands its caller the closing step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/configuration.h"
#include "ai/provider/model_request.h"
#include "ai/provider/provider.h"
#include "base/error.h"
#include "store/db.h"

namespace tarn::ai {

inline constexpr std::string_view kMsgUsageNotOpened = "could not record usage; no request was sent";
inline constexpr std::string_view kMsgUsageNotClosed = "could not finish usage accounting";

// "success", "timeout", "cancelled" or "failed".
std::string_view aiCallOutcome(const std::optional<Error>& error);

// The error of a call whose context ended is the context's own: the fixed timeout or
// cancellation error, whatever the call reported. Otherwise `error` as given.
std::optional<Error> contextualError(const CallContext& ctx, std::optional<Error> error);

// An open ledger row: made by open(), closed by close() once.
class UsageRow {
 public:
  // Opens a row for a call about to be sent; kMsgUsageNotOpened on failure.
  static Result<UsageRow> open(store::DB& db, store::AIUsageStart start);
  const std::string& id() const { return id_; }
  // Closes it with the outcome of `error`, the time since it was opened and the
  // counts the endpoint reported; kMsgUsageNotClosed on failure.
  Status close(const std::optional<Error>& error, const Usage& usage);

 private:
  UsageRow(store::DB& db, std::string id) : db_(&db), id_(std::move(id)) {}
  store::DB* db_;
  std::string id_;
  SteadyClock::time_point sent_ = SteadyClock::now();
};

struct RecordedCall {
  // The provider's answer; on failure `completion.error` holds the error to report
  // (the row is closed already).
  Completion completion;
  // On success: the caller validates the reply, then calls this once with the final
  // verdict; it closes the row with that outcome.
  std::function<Status(const std::optional<Error>& verdict)> finish;
};

struct RecordedCallArgs {
  std::string noteID;
  std::string sessionID;
  std::string turnID;
  std::string kind;  // "turn" or "section"
};

// Sends the request through `provider` (the running AI manager's) with no reply
// limit. The call's context hangs from that manager, so a stopped manager ends the
// call before anything is recorded or sent.
RecordedCall aiRecordedCall(store::DB& db, Provider& provider, const CallContext& ctx,
                            const ModelRequest& request, const RecordedCallArgs& args,
                            const Configuration& config);

}  // namespace tarn::ai
