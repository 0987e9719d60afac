// The preference record's defaults and its JSON form, driven by the member table.
#include "preference/preferences.h"

#include <array>

#include "preference/field_table.h"

namespace tarn::preference {
namespace detail {
namespace {

using P = Preferences;

// The order of the entries is the order of the encoded members, and so part of the stored text.
// The array size must equal the number of entries: one too many does not compile, but one too few
// leaves a trailing entry with an empty name and a null member pointer, which encoding would
// follow.
const std::array<FieldSpec, 35> kFields{{
    {"aiEnabled", &P::aiEnabled},
    {"reduceMotion", &P::reduceMotion},
    {"revision", &P::revision},
    {"autoSave", &P::autoSave},
    {"startView", &P::startView},
    {"hideToolbar", &P::hideToolbar},
    {"hideSaveButton", &P::hideSaveButton},
    {"saveButtonLocation", &P::saveButtonLocation},
    {"collapseDetails", &P::collapseDetails},
    {"hideCursorHighlight", &P::hideCursorHighlight},
    {"interactivePreview", &P::interactivePreview},
    {"statusDisplay", &P::statusDisplay},
    {"contentWidth", &P::contentWidth},
    {"zenPageWidth", &P::zenPageWidth},
    {"theme", &P::theme},
    {"accentColor", &P::accentColor},
    {"fontFamily", &P::fontFamily},
    {"fontFamilyGoogle", &P::fontFamilyGoogle},
    {"fontSize", &P::fontSize},
    {"editorFontFamily", &P::editorFontFamily},
    {"editorFontFamilyGoogle", &P::editorFontFamilyGoogle},
    {"editorFontSize", &P::editorFontSize},
    {"previewFontFamily", &P::previewFontFamily},
    {"previewFontFamilyGoogle", &P::previewFontFamilyGoogle},
    {"previewFontSize", &P::previewFontSize},
    {"zenFontFamily", &P::zenFontFamily},
    {"zenFontFamilyGoogle", &P::zenFontFamilyGoogle},
    {"zenFontSize", &P::zenFontSize},
    {"zenWordCount", &P::zenWordCount},
    {"zenShowTitle", &P::zenShowTitle},
    {"zenShowControls", &P::zenShowControls},
    {"zenInteractivePreview", &P::zenInteractivePreview},
    {"shortcutPrefix", &P::shortcutPrefix},
    {"keyboardShortcuts", &P::keyboardShortcuts},
    {"shortcutConfirmationSkips", &P::shortcutConfirmationSkips},
}};

}  // namespace

// The span points at a constant of static lifetime, so callers may keep it and the names in it.
std::span<const FieldSpec> allFields() { return kFields; }

// A linear search with an exact, case-sensitive match: "Theme" does not find "theme". The pointer
// leads into the static table and is never to be freed.
const FieldSpec* findField(std::string_view name) {
  for (const FieldSpec& field : kFields)
    if (field.name == name) return &field;
  return nullptr;
}

}  // namespace detail

namespace {

using detail::FieldSpec;

// The InvalidInput kind marks the sent value as the culprit, which lets callers tell it from a
// failure of the store.
Error decodeError(std::string_view where, std::string_view expected) {
  return Error(std::string(where) + ": expected " + std::string(expected),
               ErrorKind::InvalidInput);
}

Error unknownMember(std::string_view where, std::string_view key) {
  return Error(std::string(where) + ": unknown member " + std::string(key),
               ErrorKind::InvalidInput);
}

// Null counts as "not given" and leaves dst as it was. What that means depends on the start value:
// laid over defaults() it keeps the default, in a fresh record it leaves the initial value.
Status decodeText(const Json& v, std::string_view where, std::string& dst) {
  if (v.is_null()) return okStatus();
  if (!v.is_string()) return decodeError(where, "a string");
  dst = v.get<std::string>();
  return okStatus();
}

Status decodeBool(const Json& v, std::string_view where, bool& dst) {
  if (v.is_null()) return okStatus();
  if (!v.is_boolean()) return decodeError(where, "a boolean");
  dst = v.get<bool>();
  return okStatus();
}

Status decodeInt(const Json& v, std::string_view where, int64_t& dst) {
  if (v.is_null()) return okStatus();
  // The library keeps 1.0 as a floating-point number, so it is refused here although its value is
  // whole.
  if (!v.is_number_integer()) return decodeError(where, "an integer");
  // Positive numbers are parsed as unsigned and pass the integer test too. Without this bound
  // 9223372036854775808, one above INT64_MAX, would be converted to a negative number.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
    return decodeError(where, "an integer in range");
  dst = v.get<int64_t>();
  return okStatus();
}

Status decodeStep(const Json& v, ShortcutStep& dst, Unknown unknown) {
  if (v.is_null()) return okStatus();
  if (!v.is_object()) return decodeError("shortcut step", "an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "key") {
      TARN_TRY(decodeText(*it, "shortcut step key", dst.key));
    } else if (it.key() == "modifiers") {
      if (it->is_null()) {
        // Null and an empty array stay distinct: no modifiers value here, an empty list below.
        // stepJSON writes them back as null and [], so a round trip keeps the difference.
        dst.modifiers.reset();
        continue;
      }
      if (!it->is_array()) return decodeError("shortcut modifiers", "an array");
      std::vector<std::string> modifiers;
      for (const Json& m : *it) {
        // The text starts empty for each entry and decodeText skips null, so ["Mod", null] gives
        // "Mod" and an empty string; the list keeps its length.
        std::string text;
        TARN_TRY(decodeText(m, "shortcut modifier", text));
        modifiers.push_back(std::move(text));
      }
      // Assigned only after the whole array has been read, so a bad entry leaves the step's
      // earlier modifiers in place.
      dst.modifiers = std::move(modifiers);
    } else if (unknown == Unknown::Refuse) {
      return unknownMember("shortcut step", it.key());
    }
  }
  return okStatus();
}

Status decodeShortcutMap(const Json& v, ShortcutMap& dst, Unknown unknown) {
  // The map is replaced, not merged: entries dst held before are gone even when the value is null.
  // Plain texts, booleans and integers keep their old value in that case.
  dst.clear();
  if (v.is_null()) return okStatus();
  if (!v.is_object()) return decodeError("keyboardShortcuts", "an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      // A null entry keeps its key with no binding, which is not the same as a missing key.
      // encodeMember writes it as null again.
      dst[it.key()] = std::nullopt;
      continue;
    }
    ShortcutBinding binding;
    TARN_TRY(decodeBinding(*it, binding, unknown));
    dst[it.key()] = std::move(binding);
  }
  return okStatus();
}

Status decodeSkipMap(const Json& v, SkipMap& dst) {
  dst.clear();
  if (v.is_null()) return okStatus();
  if (!v.is_object()) return decodeError("shortcutConfirmationSkips", "an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A null entry leaves this at false, so the key is stored with false instead of being dropped.
    bool skip = false;
    TARN_TRY(decodeBool(*it, "shortcutConfirmationSkips entry", skip));
    dst[it.key()] = skip;
  }
  return okStatus();
}

// Neither the names nor the types of the values are checked here; patchConflicts and applyPatch do
// that for a patch. Each value is re-encoded, so { "key" : "e" } is kept as {"key":"e"} and can be
// compared as text with the stored field.
Status decodeRawFields(const Json& v, std::string_view where, RawFields& dst) {
  dst.clear();
  if (v.is_null()) return okStatus();
  if (!v.is_object()) return decodeError(where, "an object");
  for (auto it = v.begin(); it != v.end(); ++it) dst[it.key()] = compactText(*it);
  return okStatus();
}

Status decodeMember(const FieldSpec& field, const Json& v, Preferences& dst, Unknown unknown) {
  // One overload for each member type in the table's variant. A type added to Member without an
  // overload here and in encodeMember fails to compile at std::visit.
  struct Visitor {
    const FieldSpec& field;
    const Json& v;
    Preferences& dst;
    Unknown unknown;
    Status operator()(bool Preferences::*m) { return decodeBool(v, field.name, dst.*m); }
    Status operator()(std::string Preferences::*m) { return decodeText(v, field.name, dst.*m); }
    Status operator()(int64_t Preferences::*m) { return decodeInt(v, field.name, dst.*m); }
    Status operator()(ShortcutBinding Preferences::*m) {
      return decodeBinding(v, dst.*m, unknown);
    }
    Status operator()(ShortcutMap Preferences::*m) {
      return decodeShortcutMap(v, dst.*m, unknown);
    }
    Status operator()(SkipMap Preferences::*m) { return decodeSkipMap(v, dst.*m); }
  };
  return std::visit(Visitor{field, v, dst, unknown}, field.member);
}

OrderedJson stepJSON(const ShortcutStep& step) {
  OrderedJson out = OrderedJson::object();
  out["key"] = step.key;
  if (step.modifiers) {
    out["modifiers"] = *step.modifiers;
  } else {
    // The key is written even without modifiers, so a step has the same two members in either
    // case.
    out["modifiers"] = nullptr;
  }
  return out;
}

// Empty texts and zero integers are left out, while booleans, bindings and maps are written even
// when false or empty. The patch code relies on the first part: a field missing from the encoded
// record is compared as an empty text.
void encodeMember(const FieldSpec& field, const Preferences& prefs, OrderedJson& out) {
  const std::string key(field.name);
  struct Visitor {
    const Preferences& prefs;
    OrderedJson& out;
    const std::string& key;
    void operator()(bool Preferences::*m) { out[key] = prefs.*m; }
    void operator()(std::string Preferences::*m) {
      if (!(prefs.*m).empty()) out[key] = prefs.*m;
    }
    void operator()(int64_t Preferences::*m) {
      if (prefs.*m != 0) out[key] = prefs.*m;
    }
    void operator()(ShortcutBinding Preferences::*m) { out[key] = bindingJSON(prefs.*m); }
    void operator()(ShortcutMap Preferences::*m) {
      OrderedJson map = OrderedJson::object();
      for (const auto& [name, binding] : prefs.*m)
        map[name] = binding ? bindingJSON(*binding) : OrderedJson(nullptr);
      out[key] = std::move(map);
    }
    void operator()(SkipMap Preferences::*m) {
      OrderedJson map = OrderedJson::object();
      for (const auto& [name, skip] : prefs.*m) map[name] = skip;
      out[key] = std::move(map);
    }
  };
  std::visit(Visitor{prefs, out, key}, field.member);
}

OrderedJson rawFieldsJSON(const RawFields& fields) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, text] : fields) {
    auto value = json::parse(text);
    // An encoder has no way to report an error, so a text that does not parse becomes null and the
    // field's name survives.
    out[name] = value.ok() ? OrderedJson(*value) : OrderedJson();
  }
  return out;
}

}  // namespace

// The innermost braces are the modifiers, the next ones a step, then the list of steps: a single
// step, key "e" with "Mod".
ShortcutBinding defaultShortcutPrefix() {
  return ShortcutBinding{{ShortcutStep{"e", std::vector<std::string>{"Mod"}}}};
}

// Members not assigned here keep the initial value of a fresh record. decodeInto can lay JSON over
// the result, and what that JSON lacks then stays at its default.
Preferences defaults() {
  Preferences p;
  p.aiEnabled = false;
  p.reduceMotion = "system";
  p.autoSave = true;
  p.startView = "editor";
  p.hideSaveButton = true;
  p.saveButtonLocation = "panel";
  p.interactivePreview = true;
  p.contentWidth = "standard";
  p.zenPageWidth = "standard";
  p.fontSize = "1rem";
  p.editorFontSize = "1rem";
  p.previewFontSize = "1rem";
  p.zenFontFamily = "Inter";
  p.zenFontFamilyGoogle = true;
  p.zenFontSize = "1.25rem";
  p.zenWordCount = true;
  p.zenShowTitle = true;
  p.zenShowControls = true;
  p.zenInteractivePreview = false;
  p.shortcutPrefix = defaultShortcutPrefix();
  return p;
}

OrderedJson bindingJSON(const ShortcutBinding& binding) {
  // A binding without steps still gives {"steps":[]}, never an empty object.
  OrderedJson steps = OrderedJson::array();
  for (const ShortcutStep& step : binding.steps) steps.push_back(stepJSON(step));
  OrderedJson out = OrderedJson::object();
  out["steps"] = std::move(steps);
  return out;
}

// Pass withSync as false wherever the text stands for the preferences themselves, as storedText
// and rawFields do. Otherwise a pending patch would become part of the record.
OrderedJson toJSON(const Preferences& prefs, bool withSync) {
  OrderedJson out = OrderedJson::object();
  for (const FieldSpec& field : detail::allFields()) encodeMember(field, prefs, out);
  if (withSync && !prefs.syncPatch.empty())
    out[std::string(kSyncPatchKey)] = rawFieldsJSON(prefs.syncPatch);
  if (withSync && !prefs.syncBase.empty())
    out[std::string(kSyncBaseKey)] = rawFieldsJSON(prefs.syncBase);
  return out;
}

std::string storedText(const Preferences& prefs) {
  OrderedJson out = toJSON(prefs, /*withSync=*/false);
  // Without the revision, two records that differ only in their revision give the same text.
  out.erase(std::string(detail::kRevisionKey));
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Members are laid over dst. For a prefix that holds the default, null or {} leaves it as it is,
// while {"steps":null} empties it, since the steps are cleared as soon as their key is seen.
Status decodeBinding(const Json& value, ShortcutBinding& dst, Unknown unknown) {
  if (value.is_null()) return okStatus();
  if (!value.is_object()) return decodeError("shortcut binding", "an object");
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "steps") {
      if (unknown == Unknown::Refuse) return unknownMember("shortcut binding", it.key());
      continue;
    }
    dst.steps.clear();
    if (it->is_null()) continue;
    if (!it->is_array()) return decodeError("shortcut steps", "an array");
    for (const Json& item : *it) {
      ShortcutStep step;
      TARN_TRY(decodeStep(item, step, unknown));
      // Steps go straight into dst, so an error in the third leaves the first two there. Callers
      // must drop dst when this fails.
      dst.steps.push_back(std::move(step));
    }
  }
  return okStatus();
}

// Only the members present are written, one after another, so dst may be half changed after an
// error. applyPatch passes a fresh record, which is why fields missing from its merged map come
// out empty.
Status decodeInto(const Json& value, Preferences& dst, Unknown unknown) {
  if (value.is_null()) return okStatus();
  if (!value.is_object()) return decodeError("preferences", "an object");
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (const FieldSpec* field = detail::findField(key)) {
      TARN_TRY(decodeMember(*field, *it, dst, unknown));
      continue;
    }
    // This test has to stay ahead of the two sync keys: a lenient read then skips a patch or base
    // along with the unknown members, and only a strict read takes them in.
    if (unknown == Unknown::Ignore) continue;
    if (key == kSyncPatchKey) {
      TARN_TRY(decodeRawFields(*it, kSyncPatchKey, dst.syncPatch));
    } else if (key == kSyncBaseKey) {
      TARN_TRY(decodeRawFields(*it, kSyncBaseKey, dst.syncBase));
    } else {
      return unknownMember("preferences", key);
    }
  }
  return okStatus();
}

Status fromJSON(const Json& value, Preferences& dst) {
  // The start is a fresh record, not defaults(), so members the JSON lacks are not given their
  // defaults here.
  dst = Preferences{};
  return decodeInto(value, dst, Unknown::Refuse);
}

std::string compactText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarn::preference
