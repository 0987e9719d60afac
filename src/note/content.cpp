// The plaintext note rule and file name.
#include "note/content.h"

#include "base/text.h"

namespace tarn::note {

bool HasLegacyEncryptedHeader(std::string_view bytes) {
  return bytes.substr(0, kLegacyEncryptedHeader.size()) == kLegacyEncryptedHeader;
}

bool IsPlaintextMarkdown(std::string_view content) {
  return !HasLegacyEncryptedHeader(content) && validUTF8(content);
}

std::string NoteFileName(std::string_view noteID) { return std::string(noteID) + ".md"; }

}  // namespace tarn::note
