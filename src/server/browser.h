// Opening the user's browser at start-up, without waiting for it.
#pragma once

#include <string>

#include "base/error.h"

namespace tarn::server {

// Starts the platform's URL opener (xdg-open on Linux, open on macOS) with its
// output discarded and reaps it in the background; only a failure to start it is
// reported.
Status openBrowser(const std::string& url);

}  // namespace tarn::server
