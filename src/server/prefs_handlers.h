// GET /api/prefs and PATCH /api/prefs: the preference record over HTTP.
//
// PATCH replaces the record with the one in its body (the method's name promises a
// partial update, but clients send everything) and may name the revision it was
// made from in "If-Match"; a save made against a revision that is no longer
// the stored one is refused with 409 and the current revision, never merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "httpx/http.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kPrefsBodyLimit = 16384;

void handleGetPrefs(App& app, httpx::ResponseWriter& w, httpx::Request& r);
void handleSavePrefs(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// The expected revision named by an "If-Match" value: nothing for an empty value or
// "*"; otherwise the value without its surrounding double quotes, a base-10 integer
// above 0. An error for anything else.
struct ExpectedRevision {
  bool valid = true;
  std::optional<int64_t> revision;
};
ExpectedRevision parseIfMatch(std::string_view header);

}  // namespace tarn::server
