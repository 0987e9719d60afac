/*
 * Scans the text once, tracking the nesting depth and whether it is inside a string, and stops at
 * the first breach.
 */
#include "base/json_limits.h"

namespace tarn {

Status checkJSONLimits(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') return Error("JSON text holds a NUL byte", ErrorKind::InvalidInput);
    if (inString) {
      if (escaped) {
        // The byte after a backslash is passed over whatever it is, so an escaped quote does not
        // end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return Error("JSON nests too deeply", ErrorKind::InvalidInput);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return okStatus();
}

}  // namespace tarn
