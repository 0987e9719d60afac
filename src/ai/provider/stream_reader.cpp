#include "ai/provider/stream_reader.h"

#include <cstring>

#include "json/json.h"
#include "ai/provider/messages.h"

namespace tarn::ai {
namespace {


bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A stream event member that must be a string or absent (null counts as absent).
bool optionalString(const Json& object, const char* key, std::string_view& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

struct StreamChoice {
  int64_t index = 0;
  std::string_view content;
  std::string_view finishReason;
};

bool readChoice(const Json& value, StreamChoice& choice) {
  if (!value.is_object()) return false;
  if (const auto index = value.find("index"); index != value.end() && !index->is_null()) {
    if (!index->is_number_integer()) return false;
    choice.index = index->get<int64_t>();
  }
  if (const auto delta = value.find("delta"); delta != value.end() && !delta->is_null()) {
    if (!delta->is_object() || !optionalString(*delta, "content", choice.content)) return false;
  }
  return optionalString(value, "finish_reason", choice.finishReason);
}

}  // namespace

Status StreamReader::fail(std::string_view message) {
  return failWith(Error(std::string(message)));
}

Status StreamReader::failWith(Error error) {
  if (!error_) error_ = std::move(error);
  return *error_;
}

Status StreamReader::feed(std::string_view chunk) {
  if (error_) return *error_;
  while (!chunk.empty() && !done_) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (nl == nullptr) {
      if (partial_.size() + chunk.size() > kMaxStreamLineBytes) return fail(kMsgStreamLineTooLong);
      partial_.append(chunk);
      return okStatus();
    }
    const size_t end = static_cast<const char*>(nl) - chunk.data();
    Status st = okStatus();
    if (partial_.empty()) {
      // The usual case: the whole line is in this chunk and needs no copy.
      if (end > kMaxStreamLineBytes) return fail(kMsgStreamLineTooLong);
      st = line(chunk.substr(0, end));
    } else {
      if (partial_.size() + end > kMaxStreamLineBytes) return fail(kMsgStreamLineTooLong);
      partial_.append(chunk.substr(0, end));
      st = line(partial_);
      partial_.clear();
    }
    if (!st.ok()) return st;
    chunk.remove_prefix(end + 1);
  }
  return okStatus();
}

Status StreamReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) return dispatch();
  if (text.substr(0, 5) != "data:") return okStatus();  // comments, "event:", "id:"
  if (data_.size() + text.size() > kMaxStreamEventBytes) return fail(kMsgStreamEventTooLarge);
  std::string_view value = text.substr(5);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  data_.append(value);
  data_.push_back('\n');
  return okStatus();
}

Status StreamReader::dispatch() {
  const std::string_view data = trim(data_);
  Status st = okStatus();
  if (data == "[DONE]") {
    done_ = true;
  } else if (!data.empty()) {
    auto parsed = json::parse(data, json::kMaxModelDepth);
    st = parsed.ok() && parsed->is_object() ? event(*parsed) : fail(kMsgStreamInvalidEvent);
  }
  data_.clear();
  return st;
}

Status StreamReader::event(const Json& ev) {
  if (const auto timings = ev.find("timings"); timings != ev.end() && !timings->is_null())
    result_.timings = *timings;
  if (const auto usage = ev.find("usage"); usage != ev.end() && !usage->is_null()) {
    if (!usage->is_object()) return fail(kMsgStreamInvalidEvent);
    result_.usage = usageFromJSON(*usage);
  }
  if (const auto error = ev.find("error"); error != ev.end() && !error->is_null())
    return failWith(providerFailure(502, ev.dump()));

  const auto choices = ev.find("choices");
  if (choices == ev.end() || choices->is_null()) {
    if (observer_) observer_(ev, {});
    return okStatus();
  }
  if (!choices->is_array()) return fail(kMsgStreamInvalidEvent);
  if (choices->size() > 1) return fail(kMsgStreamMultiple);
  if (choices->empty()) {
    if (observer_) observer_(ev, {});
    return okStatus();  // a usage-only event
  }
  StreamChoice choice;
  if (!readChoice((*choices)[0], choice)) return fail(kMsgStreamInvalidEvent);
  if (choice.index != 0) return fail(kMsgStreamIndex);
  if (!choice.content.empty()) {
    if (!result_.finishReason.empty()) return fail(kMsgStreamContentAfterFinish);
    if (result_.text.size() + choice.content.size() > kMaxReplyBytes)
      return fail(kMsgStreamReplyTooLarge);
    result_.text.append(choice.content);
  }
  if (observer_) observer_(ev, choice.content);
  if (!choice.finishReason.empty()) {
    if (!result_.finishReason.empty() && result_.finishReason != choice.finishReason)
      return fail(kMsgStreamConflictingStatus);
    result_.finishReason = std::string(choice.finishReason);
  }
  return okStatus();
}

Result<StreamResult> StreamReader::finish() {
  if (error_) return *error_;
  if (!done_) return Error(std::string(kMsgStreamNoMarker));
  return result_;
}

}  // namespace tarn::ai
