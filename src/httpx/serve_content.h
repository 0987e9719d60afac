// Serving a byte string as if it were a file: Content-Type from the file name, single
// byte ranges, HEAD. There are no validators (no Last-Modified, no ETag), so conditional
// requests are always answered in full and "If-Range" makes a request whole again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "httpx/http.h"

namespace tarn::httpx {

// Content type for a file name by its extension ("text/css; charset=utf-8");
// "application/octet-stream" when the extension is unknown.
std::string_view contentTypeByName(std::string_view name);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// How a request's "Range" header applies to content of the given size.
struct RangeDecision {
  enum Kind {
    Whole,          // no (usable) Range: serve everything with 200
    Partial,        // exactly one satisfiable range: 206
    Unsatisfiable,  // ranges given, none overlaps the content: 416
  };
  Kind kind = Whole;
  ByteRange range;  // for Partial
};

// Reads a "Range" value ("bytes=0-99", "bytes=-500", "bytes=9500-"). A missing, malformed
// or non-byte Range is ignored (Whole); several satisfiable ranges are answered Whole.
RangeDecision decideRange(std::string_view rangeHeader, int64_t size);

// Writes content as the file `name`: sets "Content-Type" unless the handler already set
// one, "Accept-Ranges: bytes", and "Content-Length" unless a "Content-Encoding" is set.
// Answers 206 with "Content-Range" for one satisfiable range, 416 with
// "Content-Range: bytes */size" when no range is satisfiable, otherwise 200. HEAD gets
// the same head and no body.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content);

}  // namespace tarn::httpx
