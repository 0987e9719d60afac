// The strict parse (the library's tree builder behind a depth guard) and the encoding.
#include "json/json.h"

#include <cstring>

namespace tarn::json {
namespace {

// The library's tree builder, refusing to open containers past the depth limit.
template <typename J>
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(J& result, size_t maxDepth) : dom_(result, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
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
  bool enter() { return ++depth_ <= maxDepth_; }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  size_t maxDepth_;
  size_t depth_ = 0;
};

template <typename J>
Result<J> strictParse(std::string_view text, size_t maxDepth) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr)
    return Error("JSON text holds a NUL byte", ErrorKind::InvalidInput);
  J result;
  DepthLimitedBuilder<J> builder(result, maxDepth);
  // Strict: nothing but white space may follow the value.
  const bool ok = J::sax_parse(text, &builder, nlohmann::detail::input_format_t::json,
                               /*strict=*/true);
  if (!ok) return Error("invalid JSON", ErrorKind::InvalidInput);
  return result;
}

}  // namespace

Result<Json> parse(std::string_view text, size_t maxDepth) {
  return strictParse<Json>(text, maxDepth);
}

Result<OrderedJson> parseOrdered(std::string_view text, size_t maxDepth) {
  return strictParse<OrderedJson>(text, maxDepth);
}

// Runs of ordinary bytes are copied whole, and a text without any is returned as it is:
// note contents make most replies large, and most of their bytes need nothing.
std::string escapeMarkup(std::string text) {
  auto special = [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; };
  size_t at = 0;
  while (at < text.size() && !special(text[at])) ++at;
  if (at == text.size()) return text;
  std::string out;
  out.reserve(text.size() + 64);
  size_t from = 0;
  while (at < text.size()) {
    out.append(text, from, at - from);
    const char c = text[at];
    from = at + 1;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (at + 2 < text.size() && text[at + 1] == '\x80' &&
               (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      from = at + 3;
    } else {
      out.push_back(c);
    }
    at = from;
    while (at < text.size() && !special(text[at])) ++at;
  }
  out.append(text, from, std::string::npos);
  return out;
}

namespace {

template <typename J>
std::string compact(const J& value) {
  return escapeMarkup(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string encode(const Json& value) { return compact(value); }
std::string encode(const OrderedJson& value) { return compact(value); }

}  // namespace tarn::json
