// Replies to a failure the caller cannot mend: the cause goes to the log beside the
// message, and the reply carries only the code and the message, never the cause (a
// path or an SQLite text is for the operator, not for whoever sent the request).
#pragma once

#include <string_view>

#include "base/error.h"
#include "httpx/http.h"

namespace tarn::server {

void replyInternal(httpx::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message, const Error& cause);

// The common case: a 500.
inline void replyInternal(httpx::ResponseWriter& w, std::string_view code,
                          std::string_view message, const Error& cause) {
  replyInternal(w, 500, code, message, cause);
}

}  // namespace tarn::server
