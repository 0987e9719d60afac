// The reader of a streamed completion (Server-Sent Events), fed the decoded body in
// chunks of any size as they arrive.
//
// Lines end at a line feed (a carriage return before it is dropped); a line may hold
// at most 1 MiB. "data:" lines gather an event's data (at most 1 MiB); an empty line
// ends the event, which must be "[DONE]" or a JSON stream event. Content deltas of
// choice 0 accumulate into the reply text (at most 256 KiB) until "[DONE]". Every
// failure is one of the fixed stream messages and sticks: later input is ignored.
//
// Memory is bounded by the limits whatever the stream sends: the partial line, the
// event data and the reply text, each at most its limit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider/usage.h"
#include "base/error.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr size_t kMaxStreamLineBytes = 1048576;   // without its line feed
inline constexpr size_t kMaxStreamEventBytes = 1048576;  // data of one event
inline constexpr size_t kMaxReplyBytes = 262144;         // accumulated reply text

struct StreamResult {
  std::string text;
  std::string finishReason;  // "" when none was seen
  Usage usage;
  std::optional<Json> timings;  // the latest non-null "timings"
};

class StreamReader {
 public:
  // Sees every decoded event and the content it added (for the debug log).
  using EventObserver = std::function<void(const Json& event, std::string_view content)>;

  StreamReader() = default;
  explicit StreamReader(EventObserver observer) : observer_(std::move(observer)) {}

  // Consumes a chunk. Returns the failure, if any (also after earlier ones).
  Status feed(std::string_view chunk);
  // True once "[DONE]" arrived; later input is ignored.
  bool done() const { return done_; }
  // At the end of the body: the result after "[DONE]", else the failure or
  // "provider stream ended before its completion marker".
  Result<StreamResult> finish();

 private:
  Status line(std::string_view text);
  Status dispatch();
  Status event(const Json& event);
  Status fail(std::string_view message);
  Status failWith(Error error);

  EventObserver observer_;
  std::string partial_;  // the unfinished last line
  std::string data_;     // the current event's data
  StreamResult result_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace tarn::ai
