#include "base/json_text.h"

#include "base/json_limits.h"

namespace tarn {

Result<nlohmann::json> parseJSONText(std::string_view text) {
  // The limits first: past a NUL byte the parser would see no more input.
  TARN_TRY(checkJSONLimits(text));
  // The parser refuses anything but white space after the first value.
  nlohmann::json value =
      nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error("invalid JSON", ErrorKind::InvalidInput);
  return value;
}

}  // namespace tarn
