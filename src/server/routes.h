// The route table and the middleware chain around it.
#pragma once

#include <chrono>

#include "httpx/http.h"
#include "server/app.h"
#include "web/assets.h"

namespace tarn::server {

httpx::Handler newHandler(App& app, web::Assets& assets, std::chrono::milliseconds artificialDelay);

}  // namespace tarn::server
