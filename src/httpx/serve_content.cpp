// Byte-string responses with single-range support.
//
// Range handling follows HTTP semantics for a representation without validators: an
// "If-Range" can never match, so it turns the request into a full one; syntax errors
// and unknown units are ignored rather than refused; multiple ranges are answered with
// the whole body (allowed, and it spares a multipart encoder); a range that starts past
// the end, or a zero-length suffix, is unsatisfiable.
#include "httpx/serve_content.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tarn::httpx {
namespace {

// contentTypeByName compares a lowercased extension for equality, so keys need their dot and must
// be in lower case. The array size has to grow with the list.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".png", "image/png"},
    {".ico", "image/vnd.microsoft.icon"},
    {".svg", "image/svg+xml"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".wasm", "application/wasm"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Changes ASCII letters only and does not depend on the locale; other bytes pass through.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// A run of decimal digits that fits int64; nothing otherwise.
std::optional<int64_t> parseDigits(std::string_view s) {
  // from_chars alone would accept a leading minus sign and stop quietly at the first character
  // that is not a digit, so the text is checked first. 9223372036854775808 is all digits but
  // overflows, and gives nothing.
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One byte range of the header against size: valid with a range (satisfiable), valid
// without one (unsatisfiable), or not valid (a syntax error).
struct OneRange {
  bool valid = false;
  std::optional<ByteRange> range;
};

// With size 1000, "0-499" gives start 0 and length 500, "900-" gives 900 and 100, and "-200" gives
// 800 and 200.
OneRange parseOneRange(std::string_view text, int64_t size) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first = trimSpacesAndTabs(text.substr(0, dash));
  const std::string_view last = trimSpacesAndTabs(text.substr(dash + 1));
  if (first.empty()) {
    const auto suffix = parseDigits(last);
    // A lone "-" ends here as a syntax error, because its suffix is empty.
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {true, std::nullopt};
    // A suffix longer than the content means all of it: "-5000" against 1000 bytes gives start 0
    // and length 1000.
    const int64_t length = std::min(*suffix, size);
    return {true, ByteRange{size - length, length}};
  }
  const auto start = parseDigits(first);
  if (!start) return {};
  int64_t end = size - 1;
  if (!last.empty()) {
    const auto parsed = parseDigits(last);
    // Checked before the size is considered, so "2000-1500" is a syntax error even when both
    // numbers lie past the end.
    if (!parsed || *parsed < *start) return {};
    // An end past the content is cut to the last byte: "990-2000" with size 1000 gives 990 to 999,
    // length 10.
    end = std::min(*parsed, size - 1);
  }
  // Must come before the length is computed. For a start at or past size, end is below start and
  // the length would not be positive; empty content always ends here.
  if (*start >= size) return {true, std::nullopt};
  return {true, ByteRange{*start, end - *start + 1}};
}

}  // namespace

std::string_view contentTypeByName(std::string_view name) {
  const size_t slash = name.rfind('/');
  // The directory part is cut off first, so the dot in "v1.2/readme" is not taken for an
  // extension. "app.min.JS" yields ".JS", which is lowercased and found as ".js".
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = lower(c);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

RangeDecision decideRange(std::string_view header, int64_t size) {
  header = trimSpacesAndTabs(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return {};
  for (size_t i = 0; i < kUnit.size(); ++i) {
    // The unit is compared without regard to case, so "Bytes=0-4" works too.
    if (lower(header[i]) != kUnit[i]) return {};
  }
  header.remove_prefix(kUnit.size());

  std::vector<ByteRange> satisfiable;
  // Counts the well-formed ranges, satisfiable or not, to tell a header with no ranges at all from
  // one whose ranges all miss the content.
  size_t ranges = 0;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view item = trimSpacesAndTabs(header.substr(0, comma));
    // Empty list items are skipped, so "bytes=,0-4," holds a single range.
    if (!item.empty()) {
      const OneRange parsed = parseOneRange(item, size);
      // One malformed item voids the whole header, including good ranges before it.
      if (!parsed.valid) return {};
      ++ranges;
      if (parsed.range) satisfiable.push_back(*parsed.range);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (ranges == 0) return {};
  if (satisfiable.empty()) return {RangeDecision::Unsatisfiable, {}};
  // Counts only satisfiable ranges: with size 1000, "bytes=0-9,5000-" still gets the partial reply
  // for 0-9, while "bytes=0-9,20-29" gets the whole body.
  if (satisfiable.size() > 1) return {};
  return {RangeDecision::Partial, satisfiable.front()};
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content) {
  const auto size = static_cast<int64_t>(content.size());
  Headers& h = w.headers();
  // A type set by the caller beforehand takes precedence over the one guessed from the name.
  if (!h.has("Content-Type")) h.set("Content-Type", contentTypeByName(name));
  h.set("Accept-Ranges", "bytes");

  RangeDecision decision;
  if (r.headers.has("Range") && !r.headers.has("If-Range")) {
    decision = decideRange(r.header("Range"), size);
  }
  if (decision.kind == RangeDecision::Unsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    writePlainError(w, 416, "invalid range: failed to overlap");
    return;
  }

  std::string_view body = content;
  int status = 200;
  if (decision.kind == RangeDecision::Partial) {
    const ByteRange& range = decision.range;
    // parseOneRange has already kept start and length inside the content, so the casts and substr
    // stay in bounds.
    body = content.substr(static_cast<size_t>(range.start), static_cast<size_t>(range.length));
    status = 206;
    // The header names the last byte inclusively, hence the minus one: start 800 and length 200 of
    // 1000 give "bytes 800-999/1000".
    h.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                               std::to_string(range.start + range.length - 1) + "/" +
                               std::to_string(size));
  }
  // Knowing the length up front lets ReplyWriter send a body that outgrows its buffer without
  // chunking. When a Content-Encoding is set, the length is left for the writer to settle.
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  // For HEAD nothing is written, and ReplyWriter::finish then keeps the Content-Length set above
  // instead of announcing zero.
  if (r.method == "HEAD" || body.empty()) return;
  (void)w.write(body);
}

}  // namespace tarn::httpx
