// The shell-route predicate shared by the asset handler and the cache policy. The
// accepted paths mirror the client's router exactly, so a deep link that the browser
// can open is always served the page, and nothing else is.
#include "web/routes.h"

#include <array>

namespace tarn::web {
namespace {

constexpr std::string_view kPreferences = "/preferences";

constexpr std::array<std::string_view, 12> kPreferenceSections = {
    "ai",         "zen",        "about",           "editor",
    "account",    "shortcuts",  "appearance",      "encryption",       "export",
    "encryption/setup", "encryption/recovery", "encryption/passphrase",
};

constexpr size_t kMaxNoteIDLength = 64;

// The note-ID shape ^[A-Za-z0-9_-]{1,64}$, checked by hand to keep this module free of
// the note module.
bool looksLikeNoteID(std::string_view id) {
  if (id.empty() || id.size() > kMaxNoteIDLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool isPreferencesPath(std::string_view path) {
  if (path == kPreferences) return true;
  if (!path.starts_with(kPreferences) || path.size() <= kPreferences.size() ||
      path[kPreferences.size()] != '/') {
    return false;
  }
  const std::string_view section = path.substr(kPreferences.size() + 1);
  for (const std::string_view known : kPreferenceSections) {
    if (section == known) return true;
  }
  return false;
}

bool shellRoute(std::string_view path) {
  if (isPreferencesPath(path)) return true;
  if (path.starts_with('/')) path.remove_prefix(1);
  return looksLikeNoteID(path);
}

}  // namespace tarn::web
