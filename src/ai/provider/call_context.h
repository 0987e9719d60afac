// What a model call carries besides its messages: when it must end, who may cancel
// it, and the values the debug log records about it.
//
// A call ends early for one of two reasons, which callers report differently: its
// deadline passed (ErrorKind::Timeout) or one of its cancellation signals fired
// (ErrorKind::Cancelled) — the request's client went away, or the AI manager stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/cancellation.h"

namespace tarn::ai {

struct CallContext {
  std::optional<SteadyClock::time_point> deadline;
  // The nodes the call hangs from (their deadlines count too); a call waiting on the
  // network is woken as soon as one of them is cancelled.
  std::vector<std::shared_ptr<const Cancellation>> cancellations;
  // Polled while the call waits on the network (the client of an HTTP request going
  // away, for example); may be empty.
  std::function<bool()> cancelledWhen;

  // Recorded by the debug log only.
  std::string turnID;
  std::optional<int> attempt;
  std::optional<int64_t> queueWaitMs;  // time spent waiting for a call slot
  // The debug log must record sizes, never request or reply bodies, which carry note
  // text (see ProviderOptions::hideBodies, which decides for every call).
  bool hideBodies = false;

  enum class State { Live, DeadlinePassed, Cancelled };
  // Cancellation wins over a deadline that passed at the same time: the caller gave up.
  State state(SteadyClock::time_point now = SteadyClock::now()) const;
  // The earliest deadline of the call and its nodes.
  std::optional<SteadyClock::time_point> effectiveDeadline() const;
};

}  // namespace tarn::ai
