// diffSpan: the common prefix, then the common suffix in what the prefix left.
#include "ai/text/diff_span.h"

#include <algorithm>

namespace tarn::ai {
namespace {

bool continuationAt(std::string_view text, size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

}  // namespace

DiffSpan diffSpan(std::string_view oldText, std::string_view newText) {
  const size_t shorter = std::min(oldText.size(), newText.size());
  size_t prefix = 0;
  while (prefix < shorter && oldText[prefix] == newText[prefix]) ++prefix;
  // Back up to a character boundary of both texts: the byte at the cut must start a
  // character (or be the end) in each.
  while (prefix > 0 && (continuationAt(oldText, prefix) || continuationAt(newText, prefix)))
    --prefix;

  // The suffix may use only what the prefix did not, in either text.
  const size_t room = shorter - prefix;
  size_t suffix = 0;
  while (suffix < room &&
         oldText[oldText.size() - 1 - suffix] == newText[newText.size() - 1 - suffix])
    ++suffix;
  while (suffix > 0 && (continuationAt(oldText, oldText.size() - suffix) ||
                        continuationAt(newText, newText.size() - suffix)))
    --suffix;
  return DiffSpan{prefix, oldText.size() - suffix, newText.size() - suffix};
}

}  // namespace tarn::ai
