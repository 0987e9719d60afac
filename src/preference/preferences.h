// The preference record: the user's settings as one JSON object, shared by every
// device and stored in the single row of `prefs` beside its revision.
//
// The member list below is the wire and storage format: members are written in this
// order, texts marked "omitted when empty" are left out when they hold "", `revision`
// is left out when 0, and the two sync maps only appear when non-empty. Every other
// member is always written.
//
// Two starting points exist and must not be confused:
//   - Preferences{} is the zero record: what a request body decodes into. Booleans
//     are false and texts empty; Validate fills the few defaults a whole record gets.
//   - defaults() is the record a stored JSON text is decoded over: every member at
//     its documented default, so members the text does not mention keep them.
//
// Decoding follows one rule everywhere: a JSON null leaves the member as it was (a
// map becomes empty), a value of the wrong JSON type is an error. Strict decoding
// (request bodies, patch merges) refuses unknown members at every depth; lenient
// decoding (the stored text) ignores them.
#pragma once

#include "json/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::preference {

struct ShortcutStep {
  std::string key;
  std::optional<std::vector<std::string>> modifiers;  // written as null when absent

  bool operator==(const ShortcutStep&) const = default;
};

struct ShortcutBinding {
  std::vector<ShortcutStep> steps;

  bool operator==(const ShortcutBinding&) const = default;
};

// Command name -> binding; a null binding switches the command's shortcut off.
using ShortcutMap = std::map<std::string, std::optional<ShortcutBinding>>;
// Command name -> true: the command runs without asking for confirmation.
using SkipMap = std::map<std::string, bool>;
// Field name -> the field's value as a compact JSON text.
using RawFields = std::map<std::string, std::string>;

struct Preferences {
  bool aiEnabled = false;
  std::string reduceMotion;
  int64_t revision = 0;  // the row's revision; never part of the stored text
  bool autoSave = false;
  std::string startView;
  bool hideToolbar = false;
  bool hideSaveButton = false;
  std::string saveButtonLocation;
  bool collapseDetails = false;
  bool hideCursorHighlight = false;
  bool interactivePreview = false;
  std::string statusDisplay;
  std::string contentWidth;
  std::string zenPageWidth;
  std::string theme;
  std::string accentColor;
  std::string fontFamily;
  bool fontFamilyGoogle = false;
  std::string fontSize;
  std::string editorFontFamily;
  bool editorFontFamilyGoogle = false;
  std::string editorFontSize;
  std::string previewFontFamily;
  bool previewFontFamilyGoogle = false;
  std::string previewFontSize;
  std::string zenFontFamily;
  bool zenFontFamilyGoogle = false;
  std::string zenFontSize;
  bool zenWordCount = false;
  bool zenShowTitle = false;
  bool zenShowControls = false;
  bool zenInteractivePreview = false;
  ShortcutBinding shortcutPrefix;
  ShortcutMap keyboardShortcuts;
  SkipMap shortcutConfirmationSkips;
  // Sent by offline devices only: the fields they changed and the values those
  // fields had when the device last saw them. Never stored.
  RawFields syncPatch;
  RawFields syncBase;

  bool operator==(const Preferences&) const = default;
};

inline constexpr std::string_view kSyncPatchKey = "_sync_patch";
inline constexpr std::string_view kSyncBaseKey = "_sync_base";

// The default prefix: one step, key "e", modifiers ["Mod"]. A fresh copy each call.
ShortcutBinding defaultShortcutPrefix();

// Every member at its default (revision 0, no sync maps).
Preferences defaults();

// The record as JSON in member order. withSync adds the sync maps when non-empty;
// the revision is written when non-zero.
OrderedJson toJSON(const Preferences& prefs, bool withSync = true);

// The text stored in `prefs.data`: no revision, no sync maps.
std::string storedText(const Preferences& prefs);

enum class Unknown { Refuse, Ignore };

// Decodes a JSON object over dst (see the rules above). The sync maps are read only
// when unknown members are refused; lenient decoding skips them as unknown.
Status decodeInto(const Json& value, Preferences& dst, Unknown unknown);

// The strict decoding of a request body into the zero record; found by the HTTP
// layer's DecodeJSON.
Status fromJSON(const Json& value, Preferences& dst);

// Decodes a binding object; unknown members refused or ignored as above.
Status decodeBinding(const Json& value, ShortcutBinding& dst, Unknown unknown);
OrderedJson bindingJSON(const ShortcutBinding& binding);

// A JSON value as the compact text used for raw field values.
std::string compactText(const Json& value);

}  // namespace tarn::preference
