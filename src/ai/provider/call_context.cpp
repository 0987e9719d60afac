#include "ai/provider/call_context.h"

namespace tarn::ai {

CallContext::State CallContext::state(SteadyClock::time_point now) const {
  for (const auto& c : cancellations)
    if (c && c->cancelled()) return State::Cancelled;
  if (cancelledWhen && cancelledWhen()) return State::Cancelled;
  if (deadline && now >= *deadline) return State::DeadlinePassed;
  return State::Live;
}

}  // namespace tarn::ai
