// notePattern, compiled once (a function-local static is initialised thread-safely).
#include "note/ids.h"

#include <re2/re2.h>

namespace tarn::note {

const re2::RE2& notePattern() {
  static const re2::RE2 pattern{re2::StringPiece(kNotePatternText.data(), kNotePatternText.size())};
  return pattern;
}

bool validNoteID(std::string_view id) {
  // The anchors in the pattern make a partial match a full one; RE2 also refuses
  // bytes outside the class, NUL included.
  return re2::RE2::PartialMatch(re2::StringPiece(id.data(), id.size()), notePattern());
}

}  // namespace tarn::note
