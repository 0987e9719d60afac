// The preference record: JSON form and order, defaults, per-field and whole-record
// rules, the conflict test and the patch merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preference/patch.h"
#include "preference/preferences.h"
#include "preference/validate.h"

namespace tarn::preference {
namespace {

using nlohmann::json;

// Follows a preference record through its forms: the struct, its wire and stored JSON, and the
// maps of field name to raw JSON text used for patches. Decoding checks names and types,
// validateField judges one raw value, and validate judges a whole record and fills a few defaults.
// patchConflicts and applyPatch then combine a device's patch with the server's record. Most tests
// start from defaults(), which differs from a zero-valued Preferences: autoSave, for one, is true
// only in the former.
std::string message(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// ordered_json keeps insertion order, so this list shows the order in which the encoder wrote the
// members. A plain json object would sort them by name.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// EXPECT is used because a failing ASSERT returns without a value, which this return type does not
// allow. After a failure the caller still gets whatever was decoded.
Preferences decodeStrict(const std::string& text) {
  Preferences p;
  Status st = fromJSON(json::parse(text), p);
  EXPECT_TRUE(st.ok()) << text << ": " << message(st);
  return p;
}

TEST(PreferencesJSON, DefaultsInMemberOrderWithEmptyTextsOmitted) {
  Preferences p = defaults();
  p.revision = 3;
  const auto out = toJSON(p);
  // theme is not listed because its default is the empty text.
  const std::vector<std::string> expected{
      "aiEnabled",        "reduceMotion",          "revision",
      "autoSave",         "startView",             "hideToolbar",
      "hideSaveButton",   "saveButtonLocation",    "collapseDetails",
      "hideCursorHighlight", "interactivePreview", "contentWidth",
      "zenPageWidth",     "fontFamilyGoogle",      "fontSize",
      "editorFontFamilyGoogle", "editorFontSize",  "previewFontFamilyGoogle",
      "previewFontSize",  "zenFontFamily",         "zenFontFamilyGoogle",
      "zenFontSize",      "zenWordCount",          "zenShowTitle",
      "zenShowControls",  "zenInteractivePreview", "shortcutPrefix",
      "keyboardShortcuts", "shortcutConfirmationSkips"};
  EXPECT_EQ(keysOf(out), expected);
  EXPECT_EQ(out["shortcutPrefix"].dump(), R"({"steps":[{"key":"e","modifiers":["Mod"]}]})");
  // An empty map is still written, unlike an empty text.
  EXPECT_EQ(out["keyboardShortcuts"].dump(), "{}");
  EXPECT_EQ(out["zenFontFamily"], "Inter");
}

TEST(PreferencesJSON, StoredTextDropsRevisionAndSyncMaps) {
  Preferences p = defaults();
  p.revision = 9;
  // The sync maps hold raw JSON text, so a string value carries its own quotes.
  p.syncPatch["theme"] = R"("dark")";
  p.syncBase["theme"] = R"("light")";
  const json stored = json::parse(storedText(p));
  EXPECT_FALSE(stored.contains("revision"));
  EXPECT_FALSE(stored.contains("_sync_patch"));
  EXPECT_FALSE(stored.contains("_sync_base"));
  const auto wire = toJSON(p);
  // Encoding turns the raw text back into a JSON value, hence dark without the inner quotes.
  EXPECT_EQ(wire["_sync_patch"]["theme"], "dark");
  EXPECT_EQ(keysOf(wire).back(), "_sync_base");
}

TEST(PreferencesJSON, StrictDecodingRefusesUnknownMembersAtEveryDepthAndWrongTypes) {
  // Strictness reaches down into the steps of a binding and the values of a map. A number with a
  // fraction is no revision, and the record itself must be an object.
  const std::vector<std::string> refused{
      R"({"colour":"red"})",
      R"({"shortcutPrefix":{"steps":[{"key":"e","modifiers":["Mod"],"x":1}]}})",
      R"({"shortcutPrefix":{"steps":[],"extra":true}})",
      R"({"autoSave":"yes"})",
      R"({"theme":7})",
      R"({"revision":1.5})",
      R"({"keyboardShortcuts":[]})",
      R"({"shortcutConfirmationSkips":{"a":"yes"}})",
      R"([])",
  };
  for (const std::string& text : refused) {
    Preferences p;
    EXPECT_FALSE(fromJSON(json::parse(text), p).ok()) << text;
  }
  // Null leaves a member alone; lenient decoding ignores what it does not know.
  Preferences p = defaults();
  // autoSave is true by default, so it would read false if null were taken as a value. The other
  // two members are unknown and would be refused by strict decoding.
  ASSERT_TRUE(decodeInto(json::parse(R"({"autoSave":null,"hidePreview":true,"x":{}})"), p,
                         Unknown::Ignore)
                  .ok());
  EXPECT_TRUE(p.autoSave);
}

TEST(PreferencesJSON, RoundTripKeepsEveryMember) {
  Preferences p = defaults();
  p.theme = "dark";
  p.statusDisplay = "words";
  // Two kinds of nothing must survive the trip: a step without modifiers, and below it a command
  // that is present but has no binding.
  p.keyboardShortcuts["note.new"] = ShortcutBinding{{{"n", std::vector<std::string>{"Mod"}},
                                                     {"x", std::nullopt}}};
  p.keyboardShortcuts["note.delete"] = std::nullopt;
  p.shortcutConfirmationSkips["note.delete"] = true;
  Preferences back;
  // Going through dump and parse checks the real text form, not just the JSON tree.
  ASSERT_TRUE(fromJSON(json::parse(toJSON(p).dump()), back).ok());
  EXPECT_EQ(back, p);
}

// ---- field rules ----

struct FieldCase {
  const char* field;
  // Raw JSON text, so a string needs its inner quotes; without them it is not JSON at all.
  const char* value;
  bool valid;
};

TEST(ValidateField, AcceptsAndRefusesByFieldRule) {
  // Spaces around a font size are accepted, but the empty text is not. A prefix must be a single
  // step, although an ordinary shortcut may have two. A confirmation skip may only be true, so
  // false is refused. revision and the sync maps are no patchable fields, and text that is not
  // JSON gives an error status like the other refusals.
  const std::vector<FieldCase> cases{
      {"fontSize", R"("2rem")", false},
      {"fontSize", R"("  1rem ")", true},
      {"zenFontSize", R"("1.25rem")", true},
      {"fontSize", R"("")", false},
      {"aiEnabled", "null", false},
      {"aiEnabled", "true", true},
      {"aiEnabled", R"("true")", false},
      // Every boolean is type-checked, not only the AI switch.
      {"autoSave", R"("yes")", false},
      {"zenWordCount", "1", false},
      {"theme", R"("anything at all")", true},
      {"theme", "42", false},
      {"theme", "null", false},
      {"startView", R"("zen")", true},
      {"startView", R"("")", false},
      {"startView", R"("sideways")", false},
      {"reduceMotion", R"("never")", true},
      {"contentWidth", R"("wide")", true},
      {"zenPageWidth", R"("huge")", false},
      {"saveButtonLocation", R"("header")", true},
      {"saveButtonLocation", R"("footer")", false},
      {"shortcutPrefix", R"({"steps":[{"key":"k","modifiers":["Mod","Shift"]}]})", true},
      {"shortcutPrefix",
       R"({"steps":[{"key":"k","modifiers":["Mod"]},{"key":"j","modifiers":null}]})", false},
      {"shortcutPrefix", R"({"steps":[{"key":"k","modifiers":["Mod"]}],"x":1})", false},
      {"shortcutPrefix", R"("Mod+e")", false},
      {"keyboardShortcuts", R"({"note.save":null})", true},
      {"keyboardShortcuts", R"({"9lives":null})", false},
      {"keyboardShortcuts", R"(null)", false},
      {"shortcutConfirmationSkips", R"({"note.delete":true})", true},
      {"shortcutConfirmationSkips", R"({"note.delete":false})", false},
      {"revision", "3", false},
      {"_sync_patch", "{}", false},
      {"fontSize", "not json", false},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(validateField(c.field, c.value).ok(), c.valid) << c.field << " = " << c.value;
  }
}

TEST(ValidateField, MessagesNameTheFieldInQuotes) {
  EXPECT_EQ(message(validateField("revision", "1")), R"(unknown preference field "revision")");
  EXPECT_EQ(message(validateField("fontSize", R"("2rem")")),
            R"(invalid preference value for "fontSize")");
  // A quote and a line break in the name come out escaped, so a sender's odd name cannot split the
  // message over two lines.
  EXPECT_EQ(message(validateField("we\"ird\n", "1")),
            R"(unknown preference field "we\"ird\n")");
}

struct BindingCase {
  const char* name;
  ShortcutBinding binding;
  bool valid;
};

TEST(ShortcutBindings, OrderOfModifiersAndStepsMatter) {
  using Mods = std::vector<std::string>;
  // Modifiers are compared as an ordered list: Mod then Shift passes, Shift then Mod does not. The
  // first step needs modifiers; a second step must have none, whether the list is absent or empty.
  // A third step is refused, and so is a binding with no steps.
  const std::vector<BindingCase> cases{
      {"Mod", {{{"k", Mods{"Mod"}}}}, true},
      {"Mod,Shift", {{{"k", Mods{"Mod", "Shift"}}}}, true},
      {"Shift,Mod", {{{"k", Mods{"Shift", "Mod"}}}}, false},
      {"no modifiers", {{{"k", std::nullopt}}}, false},
      {"slash key", {{{"/", Mods{"Mod"}}}}, true},
      {"semicolon key", {{{";", Mods{"Mod"}}}}, true},
      {"two-character key", {{{"kk", Mods{"Mod"}}}}, false},
      {"punctuation key", {{{".", Mods{"Mod"}}}}, false},
      {"two steps", {{{"k", Mods{"Mod"}}, {"j", std::nullopt}}}, true},
      {"two steps, empty list", {{{"k", Mods{"Mod"}}, {"j", Mods{}}}}, true},
      {"second step modifier", {{{"k", Mods{"Mod"}}, {"j", Mods{"Shift"}}}}, false},
      {"three steps", {{{"k", Mods{"Mod"}}, {"j", {}}, {"l", {}}}}, false},
      {"no steps", {}, false},
  };
  for (const BindingCase& c : cases)
    EXPECT_EQ(validShortcutBinding(c.binding), c.valid) << c.name;
}

TEST(ShortcutMaps, SizeAndNameLimits) {
  ShortcutMap shortcuts;
  // Commands without a binding count towards the limit too: 64 pass and the next one fails.
  for (int i = 0; i < 64; ++i) shortcuts["cmd-" + std::to_string(i)] = std::nullopt;
  EXPECT_TRUE(validKeyboardShortcuts(shortcuts));
  shortcuts["cmd-64"] = std::nullopt;
  EXPECT_FALSE(validKeyboardShortcuts(shortcuts));

  // The name limit is 64 characters with the first one included: 1 + 63 passes, 1 + 64 does not.
  EXPECT_TRUE(validKeyboardShortcuts({{std::string("a") + std::string(63, 'b'), std::nullopt}}));
  EXPECT_FALSE(validKeyboardShortcuts({{std::string("a") + std::string(64, 'b'), std::nullopt}}));
  EXPECT_FALSE(validKeyboardShortcuts({{"Note.save", std::nullopt}}));
  // A command may have no binding, but a binding that is present must have steps.
  EXPECT_FALSE(validKeyboardShortcuts({{"note.save", ShortcutBinding{}}}));

  SkipMap skips;
  // One past the same limit of 64 entries; the names and values are valid, so only the count can
  // be at fault.
  for (int i = 0; i < 65; ++i) skips["cmd-" + std::to_string(i)] = true;
  EXPECT_FALSE(validShortcutConfirmationSkips(skips));
}

// ---- whole record ----

TEST(ValidateRecord, FillsDefaultsOfAnEmptyRecord) {
  // Starts from the zero value, not from defaults(), to show which members validate fills in by
  // itself.
  Preferences p;
  ASSERT_TRUE(validate(p).ok());
  EXPECT_EQ(p.reduceMotion, "system");
  EXPECT_EQ(p.startView, "editor");
  EXPECT_EQ(p.shortcutPrefix, defaultShortcutPrefix());
  // Only those: everything else keeps the zero value a whole record sent it.
  EXPECT_EQ(p.contentWidth, "");
  EXPECT_FALSE(p.autoSave);
}

TEST(ValidateRecord, FirstFailingFieldIsNamed) {
  struct Case {
    const char* body;
    const char* field;
  };
  // The decoded struct no longer knows the order of the text, so the name reported reveals the
  // order validate checks in. Where two fields are bad, the row fixes their order: contentWidth,
  // for example, comes before startView, and keyboardShortcuts before shortcutPrefix.
  const std::vector<Case> cases{
      {R"({"reduceMotion":"sometimes","startView":"nowhere"})", "reduceMotion"},
      {R"({"contentWidth":"vast","startView":"nowhere"})", "contentWidth"},
      {R"({"zenPageWidth":"vast"})", "zenPageWidth"},
      {R"({"startView":"nowhere","saveButtonLocation":"x"})", "startView"},
      {R"({"saveButtonLocation":"x","fontSize":"9px"})", "saveButtonLocation"},
      {R"({"previewFontSize":"9px"})", "previewFontSize"},
      {R"({"keyboardShortcuts":{"Bad":null},)"
       R"("shortcutPrefix":{"steps":[{"key":"e","modifiers":["Shift"]}]}})",
       "keyboardShortcuts"},
      {R"({"shortcutPrefix":{"steps":[{"key":"e","modifiers":["Shift"]}]}})", "shortcutPrefix"},
      {R"({"shortcutConfirmationSkips":{"x":false}})", "shortcutConfirmationSkips"},
  };
  for (const Case& c : cases) {
    // These bodies must pass strict decoding: a bad choice such as vast is still a text, and only
    // validate refuses it.
    Preferences p = decodeStrict(c.body);
    EXPECT_EQ(message(validate(p)),
              std::string("invalid preference value for \"") + c.field + "\"")
        << c.body;
  }
}

// ---- conflicts and merges ----

Preferences incoming(const RawFields& patch, const RawFields& base) {
  // Everything but the two maps keeps its zero value, as in a push that carries only a patch.
  Preferences p;
  p.syncPatch = patch;
  p.syncBase = base;
  return p;
}

TEST(PatchConflicts, ServerChangesUnseenByTheDeviceConflict) {
  Preferences server = defaults();
  server.theme = "dark";
  struct Case {
    const char* name;
    std::string serverTheme;
    RawFields patch;
    RawFields base;
    bool conflict;
  };
  // A field conflicts when the server's value equals neither the wanted value nor the base. Server
  // dark with patch dark is no conflict even though the base was light; server blue matches
  // neither dark nor light and is one; server light still equals the base and is none. Without a
  // base there is nothing to show what the device saw, so a differing value conflicts.
  const std::vector<Case> cases{
      {"server already has the wanted value", "dark", {{"theme", R"("dark")"}},
       {{"theme", R"("light")"}}, false},
      {"server changed to something else", "blue", {{"theme", R"("dark")"}},
       {{"theme", R"("light")"}}, true},
      {"server unchanged since the base", "light", {{"theme", R"("dark")"}},
       {{"theme", R"("light")"}}, false},
      {"patched field without a base", "light", {{"theme", R"("dark")"}}, {}, true},
      {"empty text counts as \"\"", "", {{"theme", R"("dark")"}}, {{"theme", R"("")"}}, false},
      {"white space around values", "light", {{"theme", R"( "dark" )"}},
       {{"theme", " \"light\"\n"}}, false},
  };
  for (const Case& c : cases) {
    server.theme = c.serverTheme;
    auto conflict = patchConflicts(server, incoming(c.patch, c.base));
    ASSERT_TRUE(conflict.ok()) << c.name;
    EXPECT_EQ(*conflict, c.conflict) << c.name;
  }
  // A patch naming the revision is an error, not a yes or no on conflict.
  EXPECT_FALSE(patchConflicts(server, incoming({{"revision", "2"}}, {{"revision", "1"}})).ok());
}

TEST(PatchConflicts, ObjectValuesCompareInCanonicalForm) {
  Preferences server = defaults();
  const std::string sent = R"({"steps":[{"modifiers":["Mod"],"key":"e"}]})";
  // The device's base is the default prefix, written with members in another order.
  const std::string base = compactText(json::parse(sent));
  // The server still holds the default prefix, e with Mod, which is what the device saw, so
  // changing it to k does not conflict.
  auto conflict = patchConflicts(
      server, incoming({{"shortcutPrefix", R"({"steps":[{"key":"k","modifiers":["Mod"]}]})"}},
                       {{"shortcutPrefix", base}}));
  ASSERT_TRUE(conflict.ok());
  EXPECT_FALSE(*conflict);
}

TEST(ApplyPatch, MergesValidatedFieldsAndKeepsTheRevision) {
  Preferences current = defaults();
  // A patch cannot name the revision, so the 7 expected below has to be carried over from the
  // current record.
  current.revision = 7;
  current.theme = "dark";
  // An empty text in a patch is a value: it clears dark and is not taken as absent.
  auto merged = applyPatch(current, {{"startView", R"("zen")"}, {"theme", R"("")"}});
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_EQ(merged->startView, "zen");
  EXPECT_EQ(merged->theme, "");
  EXPECT_EQ(merged->revision, 7);
  // Fields the patch does not name keep the current record's values, not the zero value.
  EXPECT_TRUE(merged->autoSave);
  EXPECT_EQ(merged->zenFontFamily, "Inter");
}

TEST(ApplyPatch, BadValuesAreInvalidInputNeverInternalErrors) {
  const Preferences current = defaults();
  // Each patch has one bad field: a wrong type, an unknown member deep inside a value, or an
  // unknown name.
  for (const RawFields& patch : std::vector<RawFields>{
           {{"aiEnabled", R"("yes")"}},
           {{"autoSave", R"("yes")"}},
           {{"keyboardShortcuts", R"({"a":{"steps":[],"x":1}})"}},
           {{"nonsense", "1"}},
       }) {
    auto merged = applyPatch(current, patch);
    ASSERT_FALSE(merged.ok()) << patch.begin()->first;
    // The kind matters as much as the failure, since it puts the fault on the input and not on the
    // merge.
    EXPECT_TRUE(merged.error().is(ErrorKind::InvalidInput)) << merged.error().message();
  }
}

TEST(Fields, TextsOmittedWhenEmptyAndNoRevision) {
  Preferences p = defaults();
  p.revision = 4;
  const RawFields fields = rawFields(p);
  EXPECT_EQ(fields.count("revision"), 0u);
  // An empty text has no entry at all, so a reader of this map must treat a missing text field as
  // empty.
  EXPECT_EQ(fields.count("theme"), 0u);
  EXPECT_EQ(fields.at("autoSave"), "true");
  // Values are compact JSON text, so a string keeps its quotes while true and {} stand bare.
  EXPECT_EQ(fields.at("startView"), R"("editor")");
  EXPECT_EQ(fields.at("shortcutConfirmationSkips"), "{}");
}

}  // namespace
}  // namespace tarn::preference
