// The event stream loop. Each stream runs on its own connection thread and is the
// only reader of its broker queue; it waits on the queue in short slices so that it
// also notices the heartbeat time, the shut-down signal and a vanished client.
#include "server/events_handlers.h"

#include <algorithm>
#include <memory>

#include "auth/session_store.h"
#include "httpx/json.h"
#include "server/app.h"
#include "server/auth_handlers.h"
#include "server/config.h"
#include "web/revision.h"

namespace tarn::server {

namespace {

using Clock = std::chrono::steady_clock;

Status writeEvent(httpx::ResponseWriter& w, std::string_view name, std::string_view data) {
  std::string text;
  text.reserve(name.size() + data.size() + 16);
  text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return w.write(text);
}

// Deadline, event, flush: the unit every later write of the stream is made of.
Status sendEvent(httpx::ResponseWriter& w, std::string_view name, std::string_view data) {
  TARN_TRY(setSSEWriteDeadline(w));
  TARN_TRY(writeEvent(w, name, data));
  return w.flush();
}

bool sessionStillValid(App& app, const httpx::Request& r) {
  auto token = r.cookie(kSessionCookie);
  if (!token || token->empty() || !app.sessions) return false;
  return app.sessions->ValidAndRenew(*token).valid;
}

void sendSessionExpired(httpx::ResponseWriter& w) { (void)sendEvent(w, "session-expired", "{}"); }

Status sendOpening(httpx::ResponseWriter& w) {
  TARN_TRY(w.write("retry: 3000\n\n"));
  TARN_TRY(writeSSEServerInfo(w));
  TARN_TRY(writeEvent(w, "heartbeat", "{}"));
  return w.flush();
}

}  // namespace

Status setSSEWriteDeadline(httpx::ResponseWriter& w) {
  w.setWriteDeadline(Clock::now() + kSSEWriteWindow);
  return okStatus();
}

Status writeSSEServerInfo(httpx::ResponseWriter& w) {
  httpx::OrderedJson info;
  info["revision"] = web::currentRevision();
  info["version"] = kVersion;
  return writeEvent(w, "server", info.dump());
}

std::string changeJSON(const event::Change& change) {
  httpx::OrderedJson j;
  j["type"] = change.type;
  if (change.sequence != 0) j["sequence"] = change.sequence;
  if (change.revision != 0) j["revision"] = change.revision;
  return j.dump(-1, ' ', false, httpx::OrderedJson::error_handler_t::replace);
}

Status writeSSEChange(httpx::ResponseWriter& w, const event::Change& change) {
  return writeEvent(w, "change", changeJSON(change));
}

void handleEvents(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  if (!setSSEWriteDeadline(w).ok()) {
    httpx::writePlainError(w, 500, "could not configure stream deadline");
    return;
  }
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("X-Accel-Buffering", "no");
  if (r.method == "HEAD") {
    w.writeHeader(200);
    return;
  }

  std::shared_ptr<event::Subscription> subscription;
  if (app.events) subscription = app.events->Subscribe();
  struct Unsubscribe {
    App& app;
    const std::shared_ptr<event::Subscription>& subscription;
    ~Unsubscribe() {
      if (subscription) app.events->Unsubscribe(subscription);
    }
  } unsubscribe{app, subscription};

  if (!sendOpening(w).ok()) return;

  Clock::time_point nextBeat = Clock::now() + kSSEHeartbeatInterval;
  while (true) {
    if (app.streamsClosed.fired() || r.clientGone()) return;
    if (subscription && subscription->closed()) return;
    const Clock::time_point wakeAt = std::min(nextBeat, Clock::now() + kSSEClientPoll);
    std::optional<event::Change> hint;
    if (subscription) {
      hint = subscription->next(wakeAt);
    } else {
      app.streamsClosed.waitFor(wakeAt - Clock::now());
    }
    if (app.streamsClosed.fired()) return;

    if (hint) {
      if (!sessionStillValid(app, r)) return sendSessionExpired(w);
      if (!sendEvent(w, "change", changeJSON(*hint)).ok()) return;
      continue;
    }
    if (Clock::now() < nextBeat) continue;
    // Like a ticker, a beat that came too late is not made up for.
    nextBeat = std::max(nextBeat + kSSEHeartbeatInterval, Clock::now() + kSSEClientPoll);
    if (!sessionStillValid(app, r)) return sendSessionExpired(w);
    if (!sendEvent(w, "heartbeat", "{}").ok()) return;
  }
}

}  // namespace tarn::server
