// GET /api/events: the live event stream (Server-Sent Events), one per open tab.
//
// The stream carries hints only ("change" with what changed), never note data; the
// change feed stays the authority. It sends "retry: 3000", a "server" event with the
// asset revision and version, a "heartbeat" at once and every 25 s, a "change" per
// hint, and "session-expired" once the session is no longer valid (checked at every
// hint and heartbeat).
//
// Invariants:
//   - the write deadline is moved to 10 s ahead before every write, so a client that
//     stops reading ends its stream within 10 s; the broker's queue is 4 merged
//     slots, so nothing buffers without bound meanwhile;
//   - the stream ends at once when shut-down begins (streamsClosed, and the broker's
//     close wakes the waiting stream), and within a poll interval when the client
//     disconnects; the subscription is removed on every way out.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "event/broker.h"
#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr std::chrono::seconds kSSEWriteWindow{10};
inline constexpr std::chrono::seconds kSSEHeartbeatInterval{25};
// How often a waiting stream looks whether its client went away.
inline constexpr std::chrono::milliseconds kSSEClientPoll{250};

// GET /api/events (behind auth).
void handleEvents(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// Moves the response's write deadline to 10 s from now.
Status setSSEWriteDeadline(httpx::ResponseWriter& w);
// "event: server" with {"revision": ..., "version": ...}.
Status writeSSEServerInfo(httpx::ResponseWriter& w);
// "event: change" with the hint's JSON.
Status writeSSEChange(httpx::ResponseWriter& w, const event::Change& change);

// The hint as the stream sends it: compact JSON with the keys in the order type,
// sequence, revision, the numbers omitted when 0.
std::string changeJSON(const event::Change& change);

}  // namespace tarn::server
