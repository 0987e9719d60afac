// The preference members as data: one entry per member in JSON order, so encoding,
// decoding and the field rules walk one list instead of repeating 35 names.
// Internal to the preference module.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "preference/preferences.h"

namespace tarn::preference::detail {

using Member = std::variant<bool Preferences::*, std::string Preferences::*,
                            int64_t Preferences::*, ShortcutBinding Preferences::*,
                            ShortcutMap Preferences::*, SkipMap Preferences::*>;

struct FieldSpec {
  std::string_view name;
  Member member;
};

// Every member from aiEnabled to shortcutConfirmationSkips, revision included.
std::span<const FieldSpec> allFields();

// The entry named so, or null.
const FieldSpec* findField(std::string_view name);

inline constexpr std::string_view kRevisionKey = "revision";

}  // namespace tarn::preference::detail
