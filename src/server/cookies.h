// The names and lifetimes of the cookies the server sets: "session" holds the session
// token and "tarn-device" names the browser as a device. Kept apart from the handlers
// that set them, so that whatever reads a cookie names it without the sign-in code.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::server {

inline constexpr std::string_view kSessionCookie = "session";
inline constexpr std::string_view kDeviceCookie = "tarn-device";
inline constexpr int64_t kSessionCookieMaxAge = 15552000;  // 180 days
inline constexpr int64_t kDeviceCookieMaxAge = 31536000;   // 365 days

}  // namespace tarn::server
