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

void replyLoadFailed(httpx::ResponseWriter& w, const Error& err) {
  logLine("load preferences: " + err.message());
  httpx::WriteAPIError(w, 500, "load_preferences_failed", "could not load preferences");
}

void replyConflict(App& app, httpx::ResponseWriter& w) {
  auto current = store::GetPrefs(*app.db);
  if (!current.ok()) {
    replyLoadFailed(w, current.error());
    return;
  }
  httpx::WriteAPIErrorWith(w, 409, "preferences_revision_conflict",
                           "preferences changed on another device",
                           httpx::Json{{"current_revision", current->revision}});
}

}  // namespace

ExpectedRevision parseIfMatch(std::string_view value) {
  value = trimASCIISpace(value);
  if (value.empty() || value == "*") return {};
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  int64_t revision = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, revision);
  if (value.empty() || value.front() == '-' || ec != std::errc() || ptr != end || revision <= 0)
    return ExpectedRevision{false, std::nullopt};
  return ExpectedRevision{true, revision};
}

void handleGetPrefs(App& app, httpx::ResponseWriter& w, httpx::Request&) {
  auto prefs = store::GetPrefs(*app.db);
  if (!prefs.ok()) {
    replyLoadFailed(w, prefs.error());
    return;
  }
  httpx::WriteJSON(w, preference::ToJSON(*prefs));
}

void handleSavePrefs(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  preference::Preferences prefs;
  if (!httpx::DecodeJSON(w, r, prefs, kPrefsBodyLimit)) return;
  const ExpectedRevision expected = parseIfMatch(r.header("If-Match"));
  if (!expected.valid) {
    httpx::WriteAPIError(w, 400, "invalid_preferences_revision", "invalid preference revision");
    return;
  }
  // Patch maps belong to the sync push; a whole-record save ignores them.
  prefs.syncPatch.clear();
  prefs.syncBase.clear();
  if (Status valid = preference::Validate(prefs); !valid.ok()) {
    httpx::WriteAPIError(w, 400, "invalid_preferences", valid.error().message());
    return;
  }
  if (Status saved = store::SavePrefs(*app.db, prefs, expected.revision); !saved.ok()) {
    if (saved.error().is(ErrorKind::RevisionConflict)) {
      replyConflict(app, w);
      return;
    }
    logLine("save preferences: " + saved.error().message());
    httpx::WriteAPIError(w, 500, "save_preferences_failed", "could not save preferences");
    return;
  }
  auto stored = store::GetPrefs(*app.db);
  if (!stored.ok()) {
    replyLoadFailed(w, stored.error());
    return;
  }
  refreshAIEnabled(app);  // switching AI off ends every AI session and call
  publishChange(app, kChangePreferences);
  httpx::WriteJSON(w, preference::ToJSON(*stored));
}

}  // namespace tarn::server
