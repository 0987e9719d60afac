// Tag strings: tags separated by ",", each any non-empty text without a comma.
#pragma once

#include <string>
#include <string_view>

namespace tarn::note {

// Trims white space around each piece, drops empty pieces and exact (case-sensitive)
// repeats, and joins the rest in first-seen order with "," and no spaces.
std::string normalizeTags(std::string_view tags);

}  // namespace tarn::note
