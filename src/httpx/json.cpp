/*
 * Turns JSON values and ready-made JSON texts into HTTP replies, and reads request bodies into
 * typed fields. Every reply here ends in writeText, which sets the content type, then the status,
 * then the body. On the request side, readJSONBody returns a parsed value or has already sent an
 * error reply, and ObjectReader copies members out of such a value. ObjectReader remembers the
 * first error and the names asked for, so calls can be chained and the outcome is read from finish
 * after the last field.
 */
#include "httpx/json.h"

#include "json/json.h"

namespace tarn::httpx {

namespace {

std::string finishReply(std::string text) {
  // The text can contain stored JSON that addRaw appended as it was, so the escaping runs over the
  // finished whole rather than member by member.
  text = json::escapeMarkup(std::move(text));
  text.push_back('\n');
  return text;
}

template <typename J>
std::string encode(const J& value) {
  return json::encode(value) + '\n';
}

void writeText(ResponseWriter& w, int status, const std::string& reply) {
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(reply);
}

template <typename J>
void writeStatus(ResponseWriter& w, int status, const J& value) {
  writeText(w, status, encode(value));
}

}  // namespace

std::string encodeJSON(const Json& value) { return encode(value); }
std::string encodeJSON(const OrderedJson& value) { return encode(value); }

void writeJSON(ResponseWriter& w, const Json& value) { writeStatus(w, 200, value); }
void writeJSON(ResponseWriter& w, const OrderedJson& value) { writeStatus(w, 200, value); }
void writeJSONStatus(ResponseWriter& w, int status, const Json& value) {
  writeStatus(w, status, value);
}
void writeJSONStatus(ResponseWriter& w, int status, const OrderedJson& value) {
  writeStatus(w, status, value);
}

void writeAPIError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeAPIErrorWith(w, status, code, message, Json::object());
}

void writeAPIErrorWith(ResponseWriter& w, int status, std::string_view code,
                       std::string_view message, Json extra) {
  // Anything but an object, null included, is replaced by an empty object, because the keyed
  // assignments below need one. They run after extra is taken over, so a "code" or "error" inside
  // extra is overwritten.
  Json body = extra.is_object() ? std::move(extra) : Json::object();
  body["code"] = code;
  body["error"] = message;
  writeStatus(w, status, body);
}

void JSONObjectText::addKey(std::string_view key) {
  // text_ starts as "{", so a length of 1 means no member yet and no comma. Adding a and then b
  // gives {"a":1,"b":2 until finish closes it.
  if (text_.size() > 1) text_.push_back(',');
  text_ += json::encode(Json(key));
  text_.push_back(':');
}

JSONObjectText& JSONObjectText::add(std::string_view key, const Json& value) {
  addKey(key);
  text_ += json::encode(value);
  return *this;
}

JSONObjectText& JSONObjectText::addRaw(std::string_view key, std::string_view json) {
  addKey(key);
  text_.append(json);
  return *this;
}

std::string JSONObjectText::finish() {
  // Closes the object and moves the text out, so the builder is spent afterwards: call this once,
  // after the last add.
  text_.push_back('}');
  return std::move(text_);
}

void writeJSONText(ResponseWriter& w, int status, std::string text) {
  writeText(w, status, finishReply(std::move(text)));
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Json& value) : value_(value) {
  // A null value counts as an object without members: the destinations keep their contents and
  // finish succeeds. value_ is a reference, so the value passed in must outlive the reader.
  if (!value_.is_object() && !value_.is_null()) fail("expected a JSON object");
}

const Json* ObjectReader::member(std::string_view key) {
  // Recorded before the early returns, so a member that was asked for is not reported as unknown
  // by finish. Once an error is set the result is nullptr, which makes later field calls leave
  // their destinations alone.
  seen_.emplace(key);
  if (error_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::fail(std::string message) {
  // The first error wins, so finish reports the earliest problem in the order of the calls, not in
  // the order of the JSON text.
  if (!error_) error_ = Error(std::move(message), ErrorKind::InvalidInput);
}

ObjectReader& ObjectReader::field(std::string_view key, std::string& dst) {
  if (const Json* v = member(key)) {
    if (!v->is_string()) {
      fail(std::string(key) + ": expected a string");
    } else {
      dst = v->get<std::string>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, int64_t& dst) {
  if (const Json* v = member(key)) {
    if (!v->is_number_integer()) {
      fail(std::string(key) + ": expected an integer");
    } else if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      fail(std::string(key) + ": integer out of range");
    } else {
      dst = v->get<int64_t>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, int& dst) {
  // Starting from the current dst means an absent, null or rejected member leaves wide in range
  // and dst unchanged. A value such as 3000000000 passes the int64_t overload and is refused by
  // the range check below.
  int64_t wide = dst;
  field(key, wide);
  if (wide < INT32_MIN || wide > INT32_MAX) {
    fail(std::string(key) + ": integer out of range");
  } else {
    dst = static_cast<int>(wide);
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, bool& dst) {
  if (const Json* v = member(key)) {
    if (!v->is_boolean()) {
      fail(std::string(key) + ": expected a boolean");
    } else {
      dst = v->get<bool>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, double& dst) {
  if (const Json* v = member(key)) {
    if (!v->is_number()) {
      fail(std::string(key) + ": expected a number");
    } else {
      dst = v->get<double>();
    }
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::vector<std::string>& dst) {
  if (const Json* v = member(key)) {
    if (!v->is_array()) {
      fail(std::string(key) + ": expected an array");
      return *this;
    }
    // Collected apart and moved in at the end, so one item that is not a string leaves dst as it
    // was. An empty array does replace dst with an empty vector.
    std::vector<std::string> out;
    for (const Json& item : *v) {
      if (!item.is_string()) {
        fail(std::string(key) + ": expected strings");
        return *this;
      }
      out.push_back(item.get<std::string>());
    }
    dst = std::move(out);
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::optional<std::string>& dst) {
  // The plain overload looks the key up again, which does no harm because seen_ is a set. On a
  // wrong type that inner call records the error and dst keeps its value.
  if (const Json* v = member(key)) {
    std::string s;
    field(key, s);
    if (v->is_string()) dst = std::move(s);
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::optional<int64_t>& dst) {
  if (const Json* v = member(key)) {
    int64_t n = 0;
    field(key, n);
    if (v->is_number_integer()) dst = n;
  }
  return *this;
}

ObjectReader& ObjectReader::field(std::string_view key, std::optional<bool>& dst) {
  if (const Json* v = member(key)) {
    bool b = false;
    field(key, b);
    if (v->is_boolean()) dst = b;
  }
  return *this;
}

ObjectReader& ObjectReader::raw(std::string_view key, std::optional<Json>& dst) {
  // Does its own lookup because member treats null as absent. Here {"k":null} gives dst a Json
  // null, while an object without k leaves dst alone.
  seen_.emplace(key);
  if (error_ || !value_.is_object()) return *this;
  auto it = value_.find(key);
  if (it != value_.end()) dst = *it;
  return *this;
}

Status ObjectReader::finish() {
  // A recorded error goes before the search for unknown members. Call finish after all field and
  // raw calls, since a member not asked for by then counts as unknown.
  if (error_) return *error_;
  if (value_.is_object()) {
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      if (!seen_.count(it.key()))
        return Error("unknown member " + it.key(), ErrorKind::InvalidInput);
    }
  }
  return okStatus();
}

// ---- request bodies ----

void replyInvalidRequest(ResponseWriter& w) {
  writeAPIError(w, 400, "invalid_request", "invalid request");
}

std::optional<Json> readJSONBody(ResponseWriter& w, Request& r, int64_t limit,
                                 std::string* text) {
  auto body = r.readBody(limit);
  if (!body.ok()) {
    if (body.error().is(ErrorKind::TooLarge) || body.error().is(ErrorKind::InvalidInput)) {
      // The rest of the body was never read (or cannot be parsed), so the
      // connection cannot carry another request.
      w.headers().set("Connection", "close");
      replyInvalidRequest(w);
    } else {
      // Clients treat 400 as permanent; a stalled or broken upload is not the
      // request's fault, so it must stay retryable.
      w.headers().set("Connection", "close");
      writeAPIError(w, 408, "request_timeout", "request body was not received in time");
    }
    return std::nullopt;
  }
  auto parsed = json::parse(*body);
  if (!parsed.ok()) {
    // The body was read in full at this point, so unlike the read failures above, this reply does
    // not ask for the connection to be closed.
    replyInvalidRequest(w);
    return std::nullopt;
  }
  // Reached only when parsing succeeded; on failure the caller's string keeps its old content. The
  // move has to wait until json::parse has read the body.
  if (text != nullptr) *text = std::move(body).value();
  return std::move(parsed).value();
}

}  // namespace tarn::httpx
