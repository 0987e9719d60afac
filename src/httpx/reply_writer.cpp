/*
 * Buffers a handler's reply, decides how its body is delimited, and produces the bytes to send.
 * write collects data in pending_; flush sends it through the sink while the handler runs, and
 * finish hands the rest over as a Tail. Both take the head from headBytes, which runs at most once
 * per reply and settles the framing flags, so it must come before framedPending. Header changes
 * made after that no longer reach the client. A failed send sets failed_, after which nothing more
 * is sent.
 */
#include "httpx/reply_writer.h"

#include <cstdio>
#include <ctime>

#include "base/log.h"

namespace tarn::httpx {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) onto 'a' (0x61), so one range test covers both cases. '['
  // becomes '{', which lies past 'z' and stays out.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string httpDate() {
  // One cache per thread, so workers need no lock around it.
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cachedAt) return cached;
  cachedAt = now;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  cached = buf;
  return cached;
}

std::string chunkFrame(std::string_view data) {
  // A chunk of size zero would end the body, so empty data must give no frame at all. 26 bytes
  // come out as "1a\r\n", the data and "\r\n".
  if (data.empty()) return {};
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(data.size() + 16);
  out += size;
  out += data;
  out += "\r\n";
  return out;
}

bool ReplyWriter::bodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void ReplyWriter::writeHeader(int status) {
  // The first status wins. That includes the 200 which write, flush, stream and finish set when
  // the handler chose none.
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

Status ReplyWriter::write(std::string_view data) {
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return Error("write failed", ErrorKind::Closed);
  if (mode_.head || !bodyAllowed()) {
    // Only counted, not kept: finish announces the count as Content-Length for a HEAD request, so
    // a handler can write just as it would for GET.
    discarded_ += data.size();
    return okStatus();
  }
  pending_.append(data);
  if (pending_.size() >= kBufferLimit) return flush();
  return okStatus();
}

Status ReplyWriter::flush() {
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return Error("write failed", ErrorKind::Closed);
  std::string out;
  if (!headSent_) out = headBytes(std::nullopt);
  out += framedPending();
  if (!send(std::move(out))) return Error("write failed", ErrorKind::Closed);
  return okStatus();
}

Status ReplyWriter::stream(std::shared_ptr<StreamSource> source) {
  if (!wroteHeader_) writeHeader(200);
  // Refused when no streamed body can follow: a send failed, the reply carries no body, or the
  // head already left without chunked or close-delimited framing. The source is stopped here
  // because it will not reach a Tail.
  if (failed_ || mode_.head || !bodyAllowed() || (headSent_ && !chunked_ && !closeDelimited_)) {
    source->stop();
    return failed_ ? Error("write failed", ErrorKind::Closed) : okStatus();
  }
  // With a Content-Length present, headBytes would choose neither chunked nor close-delimited
  // framing for the stream.
  headers_.remove("Content-Length");
  stream_ = std::move(source);
  return okStatus();
}

ReplyWriter::Tail ReplyWriter::finish() {
  if (!wroteHeader_) writeHeader(200);
  Tail tail;
  tail.deadline = deadline_;
  if (failed_) {
    if (stream_) stream_->stop();
    return tail;
  }
  if (stream_) {
    // stream_ must still be set here, because headBytes reads it to announce "Connection: close".
    // It moves into the Tail only afterwards.
    if (!headSent_) tail.bytes = headBytes(std::nullopt);
    tail.bytes += framedPending();
    tail.stream = std::move(stream_);
    tail.chunked = chunked_;
    return tail;  // a stream's connection closes when the stream ends
  }
  if (!headSent_) {
    // With the head unsent, the whole body is still in pending_, so its size replaces any
    // Content-Length set by the handler.
    std::optional<size_t> length = mode_.head || !bodyAllowed() ? discarded_ : pending_.size();
    if (mode_.head && headers_.has("Content-Length")) length = std::nullopt;  // the handler's
    tail.bytes = headBytes(length);
  }
  tail.body = framedPending();
  // The zero-size chunk ends the body, and is needed even when all the data left in earlier
  // flushes.
  if (chunked_) tail.body += "0\r\n\r\n";
  tail.keepOpen = mode_.keepAlive && !closeRequested_ && !closeDelimited_;
  return tail;
}

bool ReplyWriter::send(std::string bytes) {
  if (bytes.empty()) return true;
  if (sink_.send(std::move(bytes), deadline_)) return true;
  failed_ = true;
  return false;
}

// The status line and header fields. `length` is the body length when it is known
// now; without it, a body that may follow is chunked (or close-delimited).
std::string ReplyWriter::headBytes(std::optional<size_t> length) {
  headSent_ = true;
  // The handler's Connection field serves only as a request to close. It is then removed, and the
  // final one is written below from keepOpen.
  if (equalFold(headers_.get("Connection"), "close")) closeRequested_ = true;
  headers_.remove("Connection");
  headers_.remove("Transfer-Encoding");
  if (bodyAllowed()) {
    bool hasLength = headers_.has("Content-Length");
    if (length) {
      headers_.set("Content-Length", std::to_string(*length));
    } else if (!hasLength && !mode_.head) {
      if (mode_.http10) {
        closeDelimited_ = true;
      } else {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      }
    }
    if (!headers_.has("Content-Type") && (pending_.size() + discarded_) > 0)
      headers_.set("Content-Type", "text/plain; charset=utf-8");
  } else {
    headers_.remove("Content-Length");
  }
  if (!headers_.has("Date")) headers_.set("Date", httpDate());
  // finish derives Tail::keepOpen from the same flags, so change the two together: the header has
  // to announce what the connection will do.
  const bool keepOpen = mode_.keepAlive && !closeRequested_ && !closeDelimited_ && !stream_;
  if (!keepOpen) {
    headers_.set("Connection", "close");
  } else if (mode_.http10) {
    // HTTP/1.0 closes by default, so staying open has to be stated.
    headers_.set("Connection", "keep-alive");
  }

  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  head.append(statusText(status_));
  head += "\r\n";
  for (const auto& [name, value] : headers_.fields()) {
    if (!validHeaderName(name) || !validHeaderValue(value)) {
      // The name is logged only when valid, which keeps control characters out of the log line
      // too.
      logLine("dropped response header with a control character: " +
              (validHeaderName(name) ? name : std::string("(invalid name)")));
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::string ReplyWriter::framedPending() {
  std::string out;
  if (pending_.empty()) return out;
  if (chunked_) {
    out = chunkFrame(pending_);
    pending_.clear();
  } else {
    out.swap(pending_);
  }
  return out;
}

}  // namespace tarn::httpx
