// Validation of the display name. The name ends up inside HTML (escaped), JSON and a
// digest; the rules here keep it printable and short, and are applied in a fixed order
// so that each bad input gets one predictable message.
#include "web/app_name.h"

#include "base/text.h"

namespace tarn::web {
namespace {

constexpr std::string_view kVariable = "TARN_APP_NAME";

Error nameError(std::string_view what) {
  return Error(std::string(kVariable) + " " + std::string(what), ErrorKind::InvalidInput);
}

}  // namespace

Result<std::string> configuredName(std::string_view raw) {
  const std::string_view name = trimUnicodeSpace(raw);
  if (name.empty()) return std::string(kDefaultAppName);

  size_t count = 0;
  bool hasControl = false;
  for (size_t i = 0; i < name.size();) {
    auto rune = decodeRune(name.substr(i));
    if (!rune) return nameError("must contain valid UTF-8");
    hasControl = hasControl || isControl(rune->value);
    ++count;
    i += rune->size;
  }
  if (count > kMaxAppNameLength) {
    return nameError("must be at most " + std::to_string(kMaxAppNameLength) + " characters");
  }
  if (hasControl) return nameError("must not contain control characters");
  return std::string(name);
}

}  // namespace tarn::web
