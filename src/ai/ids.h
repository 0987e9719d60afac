// Identifiers and text checks shared by the AI code: fresh IDs for sessions, hunks,
// jobs, plans and turns; the owner key of a browser session; the one test every
// shared or proposed text passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::ai {

// 16 bytes from the system's secure random source as 32 lowercase hex digits. A
// failing random source aborts the process: an ID that might repeat is worse.
std::string newID();

// The owner key of a browser session: lowercase hex SHA-256 of its session cookie,
// so the cookie itself is never kept beside the sessions it owns.
std::string ownerKey(std::string_view sessionCookie);

// Valid UTF-8, at most `limit` bytes, no NUL.
bool validText(std::string_view text, size_t limit);

}  // namespace tarn::ai
