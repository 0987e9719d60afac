// The preference endpoints.
#include "server/prefs_handlers.h"

#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "httpx/json.h"
#include "preference/validate.h"
#include "server/app.h"
#include "server/ai_state.h"
#include "server/publish.h"
#include "store/prefs.h"

namespace tarn::server {
namespace {

// Reads and saves the preferences record, using its revision to detect edits from two devices. A
// save decodes the body, parses If-Match, validates, stores, reads the record back, refreshes the
// AI state, publishes the change and replies. The helpers here log and answer the failures that
// both routes share.
void replyLoadFailed(httpx::ResponseWriter& w, const Error& err) {
  logLine("load preferences: " + err.message());
  httpx::writeAPIError(w, 500, "load_preferences_failed", "could not load preferences");
}

// Reads the record again so that the device learns which revision it has to catch up with. If that
// read fails too, the reply is a 500 in place of the 409.
void replyConflict(App& app, httpx::ResponseWriter& w) {
  auto current = store::getPrefs(*app.db);
  if (!current.ok()) {
    replyLoadFailed(w, current.error());
    return;
  }
  httpx::writeAPIErrorWith(w, 409, "preferences_revision_conflict",
                           "preferences changed on another device",
                           Json{{"current_revision", current->revision}});
}

}  // namespace

// Accepts a bare or quoted positive number: "7" in quotes, 7 and +7 all give revision 7. An empty
// header or * names no revision and returns the default result. A weak tag such as W/"7" is
// invalid, since it does not start with a quote or digit.
ExpectedRevision parseIfMatch(std::string_view value) {
  value = trimASCIISpace(value);
  if (value.empty() || value == "*") return {};
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  // from_chars does not accept a leading plus, so one is dropped by hand.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  int64_t revision = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, revision);
  // Emptiness is tested before front() is called, as a value of only quotes ends up empty. ptr !=
  // end refuses trailing text such as 7x, and ec catches numbers too large for int64_t.
  if (value.empty() || value.front() == '-' || ec != std::errc() || ptr != end || revision <= 0)
    return ExpectedRevision{false, std::nullopt};
  return ExpectedRevision{true, revision};
}

void handleGetPrefs(App& app, httpx::ResponseWriter& w, httpx::Request&) {
  auto prefs = store::getPrefs(*app.db);
  if (!prefs.ok()) {
    replyLoadFailed(w, prefs.error());
    return;
  }
  httpx::writeJSON(w, preference::toJSON(*prefs));
}

void handleSavePrefs(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  preference::Preferences prefs;
  if (!httpx::decodeJSON(w, r, prefs, kPrefsBodyLimit)) return;
  const ExpectedRevision expected = parseIfMatch(r.header("If-Match"));
  if (!expected.valid) {
    httpx::writeAPIError(w, 400, "invalid_preferences_revision", "invalid preference revision");
    return;
  }
  // Patch maps belong to the sync push; a whole-record save ignores them.
  prefs.syncPatch.clear();
  prefs.syncBase.clear();
  if (Status valid = preference::validate(prefs); !valid.ok()) {
    httpx::writeAPIError(w, 400, "invalid_preferences", valid.error().message());
    return;
  }
  // The expected revision goes along with the save, so a mismatch comes back from the store as
  // RevisionConflict.
  if (Status saved = store::savePrefs(*app.db, prefs, expected.revision); !saved.ok()) {
    if (saved.error().is(ErrorKind::RevisionConflict)) {
      replyConflict(app, w);
      return;
    }
    logLine("save preferences: " + saved.error().message());
    httpx::writeAPIError(w, 500, "save_preferences_failed", "could not save preferences");
    return;
  }
  // Read back so that the reply shows the record as stored, not as sent.
  auto stored = store::getPrefs(*app.db);
  if (!stored.ok()) {
    replyLoadFailed(w, stored.error());
    return;
  }
  refreshAIEnabled(app);  // switching AI off ends every AI session and call
  publishChange(app, kChangePreferences);
  httpx::writeJSON(w, preference::toJSON(*stored));
}

}  // namespace tarn::server
