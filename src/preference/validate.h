// Preference rules: which values each field accepts, checked per field (patches)
// and for a whole record (saves).
//
// Every failure names the field in double quotes, as in
//   unknown preference field "revision"
//   invalid preference value for "fontSize"
// and each message is safe to show to the user.
//
// ValidateField checks the JSON type of every patchable field, not only the fields
// with a list of allowed values: a patch that passes it always merges into a record
// (ApplyPatch), so a bad value is refused once instead of failing on every retry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "preference/preferences.h"

namespace tarn::preference {

// The 34 members a patch may name: every member but revision and the sync maps.
bool isPatchable(std::string_view field);

// One field's raw JSON value against its rule.
Status validateField(std::string_view field, std::string_view rawValue);

// ValidateField on every entry; the first failure is returned.
Status validatePatch(const RawFields& patch);

// Fills the defaults a whole record gets (reduceMotion, startView, shortcutPrefix),
// then checks the record; the first failing field is named.
Status validate(Preferences& prefs);

// A binding of one or two steps: each key one character of A-Z, a-z, 0-9, "/" or
// ";"; the first step's modifiers exactly ["Mod"] or ["Mod","Shift"]; a second step
// without modifiers.
bool validShortcutBinding(const ShortcutBinding& binding);
bool validKeyboardShortcuts(const ShortcutMap& shortcuts);
bool validShortcutConfirmationSkips(const SkipMap& skips);
bool validFontSize(std::string_view size);

// The field name quoted the way the messages show it.
std::string quoteField(std::string_view field);

}  // namespace tarn::preference
