// GET /api/sync. The feed keeps no per-client state: each device sends the last
// sequence it has seen and gets the rows after it.
#include "server/sync_handlers.h"

#include "base/log.h"
#include "server/app.h"
#include "server/query_values.h"

namespace tarn::server {


OrderedJson changesPageJSON(const store::ChangesPage& page, const std::string& instanceID) {
  // Starts as an explicit array, so a page without changes is sent as [] and not as null.
  OrderedJson changes = OrderedJson::array();
  for (const store::SyncChange& c : page.changes) {
    OrderedJson j;
    j["sequence"] = c.sequence;
    j["note_id"] = c.noteID;
    j["revision"] = c.revision;
    j["deleted"] = c.deleted;
    j["changed_at"] = c.changedAt;
    changes.push_back(std::move(j));
  }
  OrderedJson reply;
  reply["changes"] = std::move(changes);
  reply["nextSequence"] = page.nextSequence;
  reply["hasMore"] = page.hasMore;
  // Present only when true; a client has to read a missing key as no reset.
  if (page.resetRequired) reply["resetRequired"] = true;
  reply["instance_id"] = instanceID;
  return reply;
}

// Both parameters are checked before the database is read, and an absent one counts the same as an
// empty one.
void handleSyncChanges(App& app, httpx::ResponseWriter& w, httpx::Request& r) {
  // Without "since" the feed is read from its start.
  int64_t since = 0;
  if (const std::string text = r.query("since"); !text.empty()) {
    auto parsed = parseDecimalInt64(text);
    // The parser accepts a sign, so "-1" arrives here as a valid number and the range check has to
    // refuse it.
    if (!parsed || *parsed < 0)
      return httpx::writeAPIError(w, 400, "invalid_sync_sequence", "invalid sync sequence");
    since = *parsed;
  }
  int64_t limit = kDefaultSyncLimit;
  if (const std::string text = r.query("limit"); !text.empty()) {
    auto parsed = parseDecimalInt64(text);
    // A limit out of range is refused, not clamped: 0 and kMaxSyncLimit + 1 both get the 400.
    if (!parsed || *parsed < 1 || *parsed > kMaxSyncLimit)
      return httpx::writeAPIError(w, 400, "invalid_page_limit", "invalid page limit");
    limit = *parsed;
  }
  auto page = store::listSyncChanges(*app.db, since, limit);
  if (!page.ok()) {
    // The database's message stays in the log.
    logLine("could not list sync changes: " + page.error().message());
    return httpx::writeAPIError(w, 500, "list_sync_changes_failed", "could not list sync changes");
  }
  httpx::writeJSON(w, changesPageJSON(*page, app.instanceID));
}

}  // namespace tarn::server
