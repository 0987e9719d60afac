// The text check of records.h.
#include "ai/edit/records.h"

#include "ai/text.h"

namespace tarn::ai {

bool validText(std::string_view text, size_t limit) {
  return text.size() <= limit && text.find('\0') == std::string_view::npos && validUTF8(text);
}

}  // namespace tarn::ai
