// The change feed: reads of `sync_changes` for devices catching up, and the two
// numbers the live hints carry (the newest sequence, the preferences' revision).
//
// Invariant: a feed page is read in one snapshot, bounds and rows together, so a
// compaction that commits between them can never skip a change without the page
// saying "resetRequired".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

struct SyncChange {
  int64_t sequence = 0;
  std::string noteID;
  int64_t revision = 0;
  bool deleted = false;
  std::string changedAt;
};

struct ChangesPage {
  std::vector<SyncChange> changes;  // ascending sequence
  int64_t nextSequence = 0;         // the "since" of the next request
  bool hasMore = false;             // more rows follow right after this page
  bool resetRequired = false;       // the caller fell behind the pruned history
};

// The changes after since, at most limit (>= 1) of them. A caller whose since lies
// before the oldest kept row minus one gets no changes, resetRequired and the newest
// sequence as nextSequence; one beyond the newest row gets no changes and its own
// since back.
Result<ChangesPage> listSyncChanges(DB& db, int64_t since, int64_t limit);

// The largest sequence of the feed; 0 when it is empty.
Result<int64_t> latestSyncSequence(DB& db);

// The stored preferences' revision (row 1 of `prefs`); NotFound without that row.
Result<int64_t> storedPrefsRevision(DB& db);

}  // namespace tarn::store
