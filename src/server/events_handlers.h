// GET /api/events: the live event stream (Server-Sent Events), one per open tab.
//
// The stream carries hints only ("change" with what changed), never note data; the
// change feed stays the authority. It opens with "retry: 3000", a "server" event with
// the asset revision and version and a first "heartbeat"; then a "change" per hint
// and a heartbeat every 25 s, and "session-expired" as its last event once the
// session is no longer valid (checked at every hint and heartbeat).
//
// An open stream is an EventStream object driven by the connection, not a thread:
// the broker's notify wakes the connection, which asks the stream for its next
// piece on a worker (the session check reads the database). Invariants:
//   - each piece must be written within 10 s, so a client that stops reading loses
//     its stream; the broker's queue is 4 merged slots, so nothing piles up meanwhile;
//   - the stream ends at once when shut-down begins (the broker's close wakes it) and
//     when the client disconnects; whichever way it ends, it unsubscribes from the
//     broker.
#pragma once

#include <chrono>
#include <string>

#include "event/broker.h"
#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr std::chrono::seconds kSSEWriteWindow{10};
inline constexpr std::chrono::seconds kSSEHeartbeatInterval{25};

// GET /api/events (behind auth).
void handleEvents(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// The hint as the stream sends it: compact JSON with the keys in the order type,
// sequence, revision, the numbers omitted when 0.
std::string changeJSON(const event::Change& change);

}  // namespace tarn::server
