// publishChange: the hint's numbers come from the database at publish time, so a
// stream always hears the newest sequence even when hints merge.
#include "server/publish.h"

#include "event/broker.h"
#include "server/app.h"
#include "store/changes.h"

namespace tarn::server {

void publishChange(App& app, std::string_view kind) {
  if (!app.events) return;
  int64_t sequence = 0;
  int64_t revision = 0;
  if (kind == kChangeNotes && app.db) {
    auto latest = store::latestSyncSequence(*app.db);
    if (latest.ok()) sequence = *latest;
  } else if (kind == kChangePreferences && app.db) {
    auto stored = store::storedPrefsRevision(*app.db);
    if (stored.ok()) revision = *stored;
  }
  app.events->publish(kind, sequence, revision);
}

}  // namespace tarn::server
