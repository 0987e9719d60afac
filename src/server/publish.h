// Announcing a successful write to the open event streams.
//
// Writers call publishChange after their change committed (some still holding
// noteMu): it reads one number from the database and hands a hint to the broker.
// The broker only merges the hint into bounded queues, so however slow a reader is,
// the writer is not held up.
#pragma once

#include <string_view>

namespace tarn::server {

struct App;

inline constexpr std::string_view kChangeNotes = "notes";
inline constexpr std::string_view kChangePreferences = "preferences";
inline constexpr std::string_view kChangeAI = "ai";

// kind "notes" carries the newest change-feed sequence, "preferences" the stored
// preferences' revision (each 0 when it cannot be read); any other kind carries
// neither. Does nothing when the app has no broker.
void publishChange(App& app, std::string_view kind);

}  // namespace tarn::server
