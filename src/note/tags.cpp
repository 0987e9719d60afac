// Tag normalisation. Comparison is byte for byte, so "Work" and "work" stay two tags.
#include "note/tags.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace tarn::note {
namespace {

}  // namespace

std::string normalizeTags(std::string_view tags) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= tags.size()) {
    size_t end = tags.find(',', pos);
    if (end == std::string_view::npos) end = tags.size();
    const std::string_view piece = trimUnicodeSpace(tags.substr(pos, end - pos));
    if (!piece.empty() && std::find(kept.begin(), kept.end(), piece) == kept.end())
      kept.push_back(piece);
    pos = end + 1;
  }
  std::string out;
  for (std::string_view piece : kept) {
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

}  // namespace tarn::note
