// Preference rules. A field value is checked by decoding it exactly as a patch merge
// would (strictly, into a zero record) and then applying the field's rule to the
// decoded member, so every value ValidateField accepts is one ApplyPatch can merge.
#include "preference/validate.h"

#include <array>
#include <cstdio>

#include "base/text.h"

#include "preference/field_table.h"

namespace tarn::preference {
namespace {


// Patches and whole records take separate paths over shared rules. validatePatch hands each entry
// to validateField, which parses the raw text, decodes it alone into a fresh record and has
// fieldRuleHolds judge that one member. validate works on a record that is already decoded and may
// write defaults into it. The paths differ on empty texts: a patch that sets contentWidth to "" is
// refused, while a whole record may leave it empty. No state is kept between calls, and checking
// stops at the first failure.
constexpr std::array<std::string_view, 3> kReduceMotion{"system", "always", "never"};
constexpr std::array<std::string_view, 4> kStartViews{"zen", "split", "editor", "preview"};
constexpr std::array<std::string_view, 4> kWidths{"full", "wide", "compact", "standard"};
constexpr std::array<std::string_view, 2> kSaveButtonLocations{"panel", "header"};
constexpr std::array<std::string_view, 6> kFontSizes{"0.8rem", "0.9rem", "1rem",
                                                     "1.1rem", "1.25rem", "1.5rem"};
constexpr size_t kMaxMapEntries = 64;
constexpr size_t kMaxCommandName = 64;

template <size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

// The length is counted in bytes, so an empty key fails and so does a character that takes several
// bytes in UTF-8.
bool validKey(std::string_view key) {
  if (key.size() != 1) return false;
  const char c = key[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '/' || c == ';';
}

// Keeps the given order: ["Mod","Shift"] gives "Mod,Shift", but ["Shift","Mod"] gives "Shift,Mod",
// which validShortcutBinding refuses. An absent list and an empty one both give "".
std::string joinedModifiers(const ShortcutStep& step) {
  std::string joined;
  if (!step.modifiers) return joined;
  for (size_t i = 0; i < step.modifiers->size(); ++i) {
    if (i > 0) joined += ',';
    joined += (*step.modifiers)[i];
  }
  return joined;
}

// ^[a-z][a-z0-9.-]{0,63}$
bool validCommandName(std::string_view name) {
  // The empty test must come first, because the next line reads name[0].
  if (name.empty() || name.size() > kMaxCommandName) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validPrefix(const ShortcutBinding& binding) {
  // A command may have two steps, but the prefix must have exactly one.
  return binding.steps.size() == 1 && validShortcutBinding(binding);
}

Error invalidValue(std::string_view field) {
  return Error("invalid preference value for " + quoteField(field), ErrorKind::InvalidInput);
}

// The rule of one field over a record that holds the decoded value.
bool fieldRuleHolds(std::string_view field, const Preferences& p) {
  // A field with no branch here passes on its type alone, so a new field with a limited set of
  // values needs its own line, and another in validate.
  if (field == "reduceMotion") return oneOf(p.reduceMotion, kReduceMotion);
  if (field == "startView") return oneOf(p.startView, kStartViews);
  if (field == "contentWidth") return oneOf(p.contentWidth, kWidths);
  if (field == "zenPageWidth") return oneOf(p.zenPageWidth, kWidths);
  if (field == "saveButtonLocation") return oneOf(p.saveButtonLocation, kSaveButtonLocations);
  if (field == "fontSize") return validFontSize(p.fontSize);
  if (field == "editorFontSize") return validFontSize(p.editorFontSize);
  if (field == "previewFontSize") return validFontSize(p.previewFontSize);
  if (field == "zenFontSize") return validFontSize(p.zenFontSize);
  if (field == "shortcutPrefix") return validPrefix(p.shortcutPrefix);
  if (field == "keyboardShortcuts") return validKeyboardShortcuts(p.keyboardShortcuts);
  if (field == "shortcutConfirmationSkips")
    return validShortcutConfirmationSkips(p.shortcutConfirmationSkips);
  return true;  // booleans and free texts: the decoding checked the type
}

bool emptyOrFontSize(std::string_view size) { return size.empty() || validFontSize(size); }

}  // namespace

std::string quoteField(std::string_view field) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative; a signed value would pass
  // the c < 0x20 test and be escaped.
  for (unsigned char c : field) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for the four characters of an escape such as \x01 and the closing NUL.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool isPatchable(std::string_view field) {
  return field != detail::kRevisionKey && detail::findField(field) != nullptr;
}

// Trims only for the comparison: " 1rem " is accepted, and the caller's text keeps its spaces.
bool validFontSize(std::string_view size) { return oneOf(trimASCIISpace(size), kFontSizes); }

bool validShortcutBinding(const ShortcutBinding& binding) {
  // The count is settled before steps[0] is read below.
  if (binding.steps.empty() || binding.steps.size() > 2) return false;
  for (const ShortcutStep& step : binding.steps)
    if (!validKey(step.key)) return false;
  const std::string first = joinedModifiers(binding.steps[0]);
  if (first != "Mod" && first != "Mod,Shift") return false;
  if (binding.steps.size() == 2) {
    // Null and [] both mean no modifiers, so "e" with ["Mod"] followed by "s" with either one is
    // valid.
    const auto& second = binding.steps[1].modifiers;
    if (second && !second->empty()) return false;
  }
  return true;
}

bool validKeyboardShortcuts(const ShortcutMap& shortcuts) {
  if (shortcuts.size() > kMaxMapEntries) return false;
  for (const auto& [name, binding] : shortcuts) {
    if (!validCommandName(name)) return false;
    // For a null binding only the command name is checked.
    if (binding && !validShortcutBinding(*binding)) return false;
  }
  return true;
}

bool validShortcutConfirmationSkips(const SkipMap& skips) {
  if (skips.size() > kMaxMapEntries) return false;
  // An entry of false is refused; a command that should ask for confirmation is simply left out of
  // the map.
  for (const auto& [name, skip] : skips)
    if (!validCommandName(name) || !skip) return false;
  return true;
}

Status validateField(std::string_view field, std::string_view rawValue) {
  if (!isPatchable(field))
    return Error("unknown preference field " + quoteField(field), ErrorKind::InvalidInput);
  auto parsed = json::parse(rawValue);
  // Null has to be caught here: decoding would leave the member at its zero value, so a null for
  // autoSave would pass as false.
  if (!parsed.ok() || parsed->is_null()) return invalidValue(field);
  const Json& value = *parsed;

  Preferences decoded;
  // The decoder takes an object, so the value is wrapped as one member, such as
  // {"fontSize":"1rem"}. Strict decoding also refuses unknown members nested inside a binding.
  Json wrapper = Json::object();
  wrapper[std::string(field)] = value;
  if (!decodeInto(wrapper, decoded, Unknown::Refuse).ok()) return invalidValue(field);
  if (!fieldRuleHolds(field, decoded)) return invalidValue(field);
  return okStatus();
}

Status validatePatch(const RawFields& patch) {
  // The map is walked in name order, so with several bad fields the one that sorts first is
  // reported. An empty patch passes.
  for (const auto& [field, value] : patch) TARN_TRY(validateField(field, value));
  return okStatus();
}

Status validate(Preferences& p) {
  // Defaults go in before the checks that would refuse an empty value. They stay in the caller's
  // record even when a later check fails.
  if (p.reduceMotion.empty()) p.reduceMotion = "system";
  if (!oneOf(p.reduceMotion, kReduceMotion)) return invalidValue("reduceMotion");
  if (p.startView.empty()) p.startView = "editor";
  if (p.shortcutPrefix.steps.empty()) p.shortcutPrefix = defaultShortcutPrefix();

  if (!p.contentWidth.empty() && !oneOf(p.contentWidth, kWidths))
    return invalidValue("contentWidth");
  if (!p.zenPageWidth.empty() && !oneOf(p.zenPageWidth, kWidths))
    return invalidValue("zenPageWidth");
  if (!oneOf(p.startView, kStartViews)) return invalidValue("startView");
  if (!p.saveButtonLocation.empty() && !oneOf(p.saveButtonLocation, kSaveButtonLocations))
    return invalidValue("saveButtonLocation");
  // An empty size is accepted and left empty, not replaced by a default.
  if (!emptyOrFontSize(p.fontSize)) return invalidValue("fontSize");
  if (!emptyOrFontSize(p.editorFontSize)) return invalidValue("editorFontSize");
  if (!emptyOrFontSize(p.previewFontSize)) return invalidValue("previewFontSize");
  if (!emptyOrFontSize(p.zenFontSize)) return invalidValue("zenFontSize");
  if (!validKeyboardShortcuts(p.keyboardShortcuts)) return invalidValue("keyboardShortcuts");
  if (!validPrefix(p.shortcutPrefix)) return invalidValue("shortcutPrefix");
  if (!validShortcutConfirmationSkips(p.shortcutConfirmationSkips))
    return invalidValue("shortcutConfirmationSkips");
  return okStatus();
}

}  // namespace tarn::preference
