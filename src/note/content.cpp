// The plaintext note rule and file name.
#include "note/content.h"

#include "base/text.h"

namespace tarn::note {

bool hasLegacyEncryptedHeader(std::string_view bytes) {
  return bytes.substr(0, kLegacyEncryptedHeader.size()) == kLegacyEncryptedHeader;
}

bool isPlaintextMarkdown(std::string_view content) {
  return !hasLegacyEncryptedHeader(content) && validUTF8(content);
}

std::string noteFileName(std::string_view noteID) { return std::string(noteID) + ".md"; }

}  // namespace tarn::note
