/*
 * Logs the cause as "message: cause" before replying, so the wording a client reports can be found
 * in the log.
 */
#include "server/internal_reply.h"

#include <string>

#include "base/log.h"
#include "httpx/json.h"

namespace tarn::server {

void replyInternal(httpx::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message, const Error& cause) {
  logLine(std::string(message) + ": " + cause.message());
  httpx::writeAPIError(w, status, code, message);
}

}  // namespace tarn::server
