/*
 * Streams change hints to a browser as server-sent events. handleEvents subscribes to the broker
 * and hands an EventStream to the response writer; the stream is then asked for pieces, through
 * tryNext when memory suffices and otherwise through next. Both lead to produce, which greets
 * once, drains the pending hints and adds a heartbeat when due. Shutdown, a closed subscription or
 * an invalid session ends the stream.
 */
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

// The data must hold no line break, since one would end the data line early. JSON dumped compactly
// meets this, because it escapes line breaks inside strings.
void appendEvent(std::string& out, std::string_view name, std::string_view data) {
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
}

std::string serverInfoJSON() {
  OrderedJson info;
  info["revision"] = web::currentRevision();
  info["version"] = kVersion;
  return info.dump();
}

class EventStream final : public httpx::StreamSource {
 public:
  EventStream(App& app, std::string token, std::shared_ptr<event::Subscription> subscription)
      : app_(app), token_(std::move(token)), subscription_(std::move(subscription)) {}

  void start(std::function<void()> wake) override { subscription_->setNotify(std::move(wake)); }

  Piece next(Clock::time_point now) override {
    return produce(now, [this] { return sessionStillValid(); });
  }

  // Whatever the piece holds, the session is checked first: from memory here, and on
  // a worker when memory cannot tell (a hint may arrive while the piece is made).
  std::optional<Piece> tryNext(Clock::time_point now) override {
    // An empty token cannot be answered from memory, so it goes to next, which ends the stream
    // once a hint or beat is due.
    if (opened_ && !app_.streamsClosed.fired() &&
        (token_.empty() || !app_.sessions || !app_.sessions->validFromMemory(token_)))
      return std::nullopt;
    return produce(now, [] { return true; });
  }

  void stop() override {
    subscription_->setNotify(nullptr);
    if (app_.events) app_.events->unsubscribe(subscription_);
  }

  std::chrono::milliseconds writeWindow() const override { return kSSEWriteWindow; }

 private:
  // The pending hints and a due beat as one piece; the session is checked once, the
  // first time something is to be sent.
  template <typename CheckSession>
  Piece produce(Clock::time_point now, CheckSession checkSession) {
    Piece piece;
    if (!opened_) {
      opened_ = true;
      // Tells the browser to wait three seconds before it reconnects.
      piece.data = "retry: 3000\n\n";
      appendEvent(piece.data, "server", serverInfoJSON());
      appendEvent(piece.data, "heartbeat", "{}");
      nextBeat_ = now + kSSEHeartbeatInterval;
    }
    // Tested after the greeting, so a stream opened during shutdown gets both in one piece. Hints
    // still pending are dropped.
    if (app_.streamsClosed.fired() || subscription_->closed()) {
      piece.end = true;
      return piece;
    }
    // Remembers the answer for this piece: three hints and a due beat cost one check, and an idle
    // call costs none.
    std::optional<bool> valid;
    auto stillValid = [&] {
      if (!valid) valid = checkSession();
      return *valid;
    };
    while (auto hint = subscription_->take()) {
      if (!stillValid()) return expired(std::move(piece));
      appendEvent(piece.data, "change", changeJSON(*hint));
    }
    if (now >= nextBeat_) {
      if (!stillValid()) return expired(std::move(piece));
      appendEvent(piece.data, "heartbeat", "{}");
      // Like a ticker: a beat that came late is not made up for.
      nextBeat_ = std::max(nextBeat_ + kSSEHeartbeatInterval, now + std::chrono::seconds(1));
    }
    // Asks to be called again for the next beat even if no hint arrives.
    piece.wakeAt = nextBeat_;
    return piece;
  }

  bool sessionStillValid() {
    if (token_.empty() || !app_.sessions) return false;
    return app_.sessions->validAndRenew(token_).valid;
  }

  static Piece expired(Piece piece) {
    appendEvent(piece.data, "session-expired", "{}");
    piece.end = true;
    return piece;
  }

  App& app_;
  const std::string token_;
  const std::shared_ptr<event::Subscription> subscription_;
  bool opened_ = false;
  Clock::time_point nextBeat_{};
};

}  // namespace

std::string changeJSON(const event::Change& change) {
  OrderedJson j;
  j["type"] = change.type;
  // Zero stands for no value, so the field is left out.
  if (change.sequence != 0) j["sequence"] = change.sequence;
  if (change.revision != 0) j["revision"] = change.revision;
  // Invalid UTF-8 is replaced; the default handler would throw.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void handleEvents(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("X-Accel-Buffering", "no");
  // Answered before subscribing, so a HEAD request leaves no subscription behind.
  if (r.method == "HEAD") {
    w.writeHeader(200);
    return;
  }
  if (!app.events) {
    httpx::writePlainError(w, 503, "event stream unavailable");
    return;
  }
  auto token = r.cookie(kSessionCookie).value_or("");
  (void)w.stream(std::make_shared<EventStream>(app, std::move(token), app.events->subscribe()));
}

}  // namespace tarn::server
