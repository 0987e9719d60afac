// The change feed endpoint: GET /api/sync, in both vault modes.
#pragma once

#include <cstdint>

#include "httpx/http.h"
#include "httpx/json.h"
#include "store/changes.h"

namespace tarn::server {

struct App;

inline constexpr int64_t kDefaultSyncLimit = 100;
inline constexpr int64_t kMaxSyncLimit = 500;

// GET /api/sync?since=N&limit=M: the changes after N (at most M, default 100, up to
// 500) with "instance_id", or "resetRequired" when N lies before the kept history.
void handleSyncChanges(App& app, httpx::ResponseWriter& w, httpx::Request& r);

// A feed page in its JSON form: changes, nextSequence, hasMore, resetRequired (only
// when true), instance_id.
OrderedJson changesPageJSON(const store::ChangesPage& page, const std::string& instanceID);

}  // namespace tarn::server
