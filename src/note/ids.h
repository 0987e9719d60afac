// The note-ID syntax shared by every module: 1 to 64 ASCII letters, digits, "_" or
// "-". Every ID the server stores or generates satisfies it; request values and
// journal rows are checked with ValidNoteID before they name a file.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace tarn::note {

inline constexpr std::string_view kNotePatternText = "^[A-Za-z0-9_-]{1,64}$";

// The pattern, compiled once on first use and shared by all threads.
const re2::RE2& notePattern();

// Whether id matches notePattern in full.
bool validNoteID(std::string_view id);

}  // namespace tarn::note
