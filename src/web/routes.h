// Which request paths are client-side routes of the single-page application, answered
// with the app shell itself (never a redirect: the client routes by path).
#pragma once

#include <functional>
#include <string_view>

namespace tarn::web {

using RoutePredicate = std::function<bool(std::string_view path)>;

// Exactly "/preferences" and "/preferences/" + one of: ai, zen, about, editor, account,
// shortcuts, appearance, encryption, encryption/setup, encryption/recovery,
// encryption/passphrase. No trailing slash, no other depth.
bool isPreferencesPath(std::string_view path);

// A preferences path, or "/" followed by a note ID (^[A-Za-z0-9_-]{1,64}$).
bool shellRoute(std::string_view path);

}  // namespace tarn::web
