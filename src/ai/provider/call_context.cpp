/*
 * Tells whether a model call may go on, asking the cancellation nodes and the polled callback
 * before it looks at the clock. The time limit is the minimum over the call's own deadline and
 * those of its nodes.
 */
#include "ai/provider/call_context.h"

#include <algorithm>

namespace tarn::ai {

std::optional<SteadyClock::time_point> CallContext::effectiveDeadline() const {
  std::optional<SteadyClock::time_point> out = deadline;
  for (const auto& c : cancellations) {
    // Null nodes and nodes without a deadline set no limit; if nothing sets one, the result is
    // empty.
    if (!c || !c->deadline()) continue;
    out = out ? std::min(*out, *c->deadline()) : *c->deadline();
  }
  return out;
}

CallContext::State CallContext::state(SteadyClock::time_point now) const {
  for (const auto& c : cancellations)
    if (c && c->cancelled()) return State::Cancelled;
  if (cancelledWhen && cancelledWhen()) return State::Cancelled;
  const auto due = effectiveDeadline();
  // The deadline instant itself already counts as passed.
  if (due && now >= *due) return State::DeadlinePassed;
  return State::Live;
}

}  // namespace tarn::ai
