/*
 * Turns JSON text into a tree with a cap on nesting, and a document back into text. The library's
 * parser sends its events to a builder, which passes them on to the library's own tree handler but
 * first counts every object or array being opened. A false return from that count ends the parse,
 * and the partly built tree is dropped in favour of an error.
 */
#include "ai/bounded_json.h"

namespace tarn::ai {
namespace {

using httpx::Json;

// The library's tree builder, refusing to open containers past the depth limit.
class DepthLimitedBuilder {
 public:
  // The false switches off the handler's exceptions, so malformed text comes back as a false
  // result of sax_parse instead of a throw.
  DepthLimitedBuilder(Json& result, size_t maxDepth) : dom_(result, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  // With maxDepth 2, "[[" passes and a third "[" makes the depth 3, which is refused before the
  // handler sees it. The closing events count down again, so siblings do not add up.
  bool enter() { return ++depth_ <= maxDepth_; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t maxDepth_;
  size_t depth_ = 0;
};

}  // namespace

Result<Json> parseBoundedJSON(std::string_view text, size_t maxDepth) {
  Json result;
  DepthLimitedBuilder builder(result, maxDepth);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) return Error("invalid JSON", ErrorKind::InvalidInput);
  return result;
}

std::string modelJSON(const httpx::OrderedJson& value) {
  std::string text = httpx::encodeJSON(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace tarn::ai
