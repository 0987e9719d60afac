// Operation validation.
#include "notesync/validate.h"

#include "note/ids.h"
#include "preference/validate.h"

namespace tarn::notesync {
namespace {

// The first bytes of a note written by the removed server-side encryption.
constexpr std::string_view kLegacyEncryptedHeader{"MDN2\x01", 5};

Error invalid(std::string_view message) {
  return Error(std::string(message), ErrorKind::InvalidInput);
}

bool validUTF8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                          (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Status validatePrefs(Operation& op) {
  if (!op.prefs) return invalid("invalid preferences operation");
  if (!preference::Validate(*op.prefs).ok()) return invalid("invalid preferences operation");
  if (!preference::ValidatePatch(op.prefs->syncPatch).ok())
    return invalid("invalid preferences operation");
  return okStatus();
}

}  // namespace

bool ValidSyncID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSyncID) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsPlaintextMarkdown(std::string_view content) {
  if (content.substr(0, kLegacyEncryptedHeader.size()) == kLegacyEncryptedHeader) return false;
  return validUTF8(content);
}

Status Validate(Operation& op) {
  if (op.clientSequence <= 0 || !ValidSyncID(op.opID)) return invalid("invalid sync operation");
  if (op.type == kOpNoop) return okStatus();
  if (op.type == kOpNotePin) {
    if (!note::ValidNoteID(op.noteID) || !op.baseRevision || *op.baseRevision < 0)
      return invalid("invalid note pin operation");
    return okStatus();
  }
  if (op.type == kOpNoteSave) {
    if (!note::ValidNoteID(op.noteID) || !op.baseRevision || op.title.size() > kMaxTitleBytes ||
        op.tags.size() > kMaxTagsBytes || !IsPlaintextMarkdown(op.content))
      return invalid("invalid note save operation");
    return okStatus();
  }
  if (op.type == kOpPrefsSave) return validatePrefs(op);
  if (op.type == kOpNoteDelete) {
    if (!note::ValidNoteID(op.noteID) || !op.baseRevision || *op.baseRevision <= 0)
      return invalid("invalid note delete operation");
    return okStatus();
  }
  return invalid("unknown sync operation");
}

}  // namespace tarn::notesync
