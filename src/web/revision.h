// The asset revision: a fingerprint of the display name and every file the browser
// application runs, which browsers and the service worker compare to notice that the
// server was upgraded (or renamed).
//
// The process-wide revision starts as the revision of the embedded tree under the
// default name "TARN" and is replaced once at start-up by the revision of the Assets
// actually served. Replies that tell the browser about the server (the session check,
// sign-in, the bootstrap data and the event stream) carry it.
#pragma once

#include <string>
#include <string_view>

#include "web/files.h"

namespace tarn::web {

inline constexpr std::string_view kUnknownRevision = "unknown";

// First 8 bytes of SHA-256 over "app-name" NUL name NUL, then path and content of the
// eleven shell files (index.html, style.css, the vendor scripts, manifest.json, the
// icons, sw.js), then of every *.js below js/ except *.test.js in directory-walk order,
// as 16 lowercase hex digits. Paths are fed as "static/<key>". "unknown" when a listed
// file is missing or there is no js/ directory.
std::string revisionOf(const FileTree& files, std::string_view name);

// The process-wide revision (thread-safe).
std::string currentRevision();
void setCurrentRevision(std::string revision);

}  // namespace tarn::web
