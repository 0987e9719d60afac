// JSON replies and strict request decoding, over the value types and the parse of
// json/json.h.
//
// A reply body is a single JSON text (json::encode) ended by a line feed, sent as
// "application/json; charset=utf-8". `Json` objects are written with their keys
// sorted; `OrderedJson` keeps insertion order where a wire format fixes it.
//
// Requests: decodeJSON reads the body under a byte limit, parses it strictly
// (json::parse), refuses unknown members, and answers 400 "invalid_request" itself.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"
#include "json/json.h"

namespace tarn::httpx {

std::string encodeJSON(const Json& value);         // with the trailing line feed
std::string encodeJSON(const OrderedJson& value);  // with the trailing line feed

void writeJSON(ResponseWriter& w, const Json& value);
void writeJSON(ResponseWriter& w, const OrderedJson& value);
void writeJSONStatus(ResponseWriter& w, int status, const Json& value);
void writeJSONStatus(ResponseWriter& w, int status, const OrderedJson& value);
void writeAPIError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The error body with extra members beside "code" and "error".
void writeAPIErrorWith(ResponseWriter& w, int status, std::string_view code,
                       std::string_view message, Json extra);

// Builds a reply object member by member, for replies that embed stored JSON texts
// exactly as they were stored. Members come out in the order added (callers add them
// sorted, like every other reply). The whole text gets the reply escaping above,
// which changes nothing but how markup characters inside strings are spelt.
class JSONObjectText {
 public:
  JSONObjectText& add(std::string_view key, const Json& value);
  // `json` must be one valid JSON text; the caller checked it when it was stored.
  JSONObjectText& addRaw(std::string_view key, std::string_view json);
  std::string finish();

 private:
  void addKey(std::string_view key);
  std::string text_ = "{";
};

void writeJSONText(ResponseWriter& w, int status, std::string text);

// Reads a JSON object member by member into typed destinations and refuses members
// nobody asked for. A JSON null leaves the destination as it was; a value of the
// wrong type is an error.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& value);

  ObjectReader& field(std::string_view key, std::string& dst);
  ObjectReader& field(std::string_view key, int64_t& dst);
  ObjectReader& field(std::string_view key, int& dst);
  ObjectReader& field(std::string_view key, bool& dst);
  ObjectReader& field(std::string_view key, double& dst);
  ObjectReader& field(std::string_view key, std::vector<std::string>& dst);
  ObjectReader& field(std::string_view key, std::optional<std::string>& dst);
  ObjectReader& field(std::string_view key, std::optional<int64_t>& dst);
  ObjectReader& field(std::string_view key, std::optional<bool>& dst);
  // Keeps the raw value (null included) for the caller to interpret.
  ObjectReader& raw(std::string_view key, std::optional<Json>& dst);

  // The first error met, or an unknown member.
  Status finish();

 private:
  const Json* member(std::string_view key);
  void fail(std::string message);

  const Json& value_;
  std::set<std::string, std::less<>> seen_;
  std::optional<Error> error_;
};

// Reads and parses the body; on failure replies itself (400 "invalid_request", or 408
// "request_timeout" when the client stopped sending) and returns nothing. With `text`,
// the body as received is kept there, for members that must be stored byte for byte.
std::optional<Json> readJSONBody(ResponseWriter& w, Request& r, int64_t limit,
                                 std::string* text = nullptr);

void replyInvalidRequest(ResponseWriter& w);

// Decodes the body into dst with `Status fromJSON(const Json&, T&)` found by ADL.
template <typename T>
bool decodeJSON(ResponseWriter& w, Request& r, T& dst, int64_t limit) {
  auto body = readJSONBody(w, r, limit);
  if (!body) return false;
  if (!fromJSON(*body, dst).ok()) {
    replyInvalidRequest(w);
    return false;
  }
  return true;
}

}  // namespace tarn::httpx
