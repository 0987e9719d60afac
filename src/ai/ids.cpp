// Fresh IDs, owner keys and the shared-text check.
#include "ai/ids.h"

#include <cstdio>
#include <cstdlib>

#include "ai/text/utf8.h"
#include "base/crypto.h"

namespace tarn::ai {

std::string newID() {
  auto id = randID();
  if (!id.ok()) {
    std::fprintf(stderr, "AI identifier: %s\n", id.error().message().c_str());
    std::abort();
  }
  return *id;
}

std::string ownerKey(std::string_view sessionCookie) { return sha256Hex(sessionCookie); }

// The size test comes first, so an oversized text is refused without a scan. NUL needs its own
// test because it is a valid UTF-8 character.
bool validText(std::string_view text, size_t limit) {
  return text.size() <= limit && text.find('\0') == std::string_view::npos && validUTF8(text);
}

}  // namespace tarn::ai
