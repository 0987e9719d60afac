// Feed reads over `sync_changes`. The bounds and the rows of a page come from one
// read transaction on the single connection, so the page is one snapshot.
#include "store/changes.h"

namespace tarn::store {

namespace {

// A deferred (read) transaction on a lease; rolled back when it goes out of scope,
// which for a read only releases the snapshot.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Conn& c) : c_(c) {}
  ~ReadSnapshot() {
    if (open_) (void)c_.exec("ROLLBACK");
  }
  Status begin() {
    TARN_TRY(c_.exec("BEGIN DEFERRED"));
    open_ = true;
    return okStatus();
  }

 private:
  Conn& c_;
  bool open_ = false;
};

struct Bounds {
  bool empty = true;
  int64_t smallest = 0;
  int64_t largest = 0;
};

Result<Bounds> readBounds(Conn& c) {
  Bounds b;
  // Two subqueries: each is one index seek, while MIN and MAX in one select would
  // scan the whole feed.
  auto found = c.prepare(
                    "SELECT (SELECT MIN(sequence) FROM sync_changes),"
                    " (SELECT MAX(sequence) FROM sync_changes)")
                   .one([&](const Stmt& s) {
                     if (s.isNull(0)) return;
                     b.empty = false;
                     b.smallest = s.int64(0);
                     b.largest = s.int64(1);
                   });
  if (!found.ok()) return found.error();
  return b;
}

}  // namespace

Result<ChangesPage> listSyncChanges(DB& db, int64_t since, int64_t limit) {
  if (limit < 1) return Error("list sync changes: invalid limit", ErrorKind::InvalidInput);
  auto c = db.conn();
  ReadSnapshot snapshot(c);
  TARN_TRY_WRAP(snapshot.begin(), "list sync changes");

  auto bounds = readBounds(c);
  if (!bounds.ok()) return bounds.error().wrap("list sync changes");
  ChangesPage page;
  if (!bounds->empty && since < bounds->smallest - 1) {
    page.nextSequence = bounds->largest;
    page.resetRequired = true;
    return page;
  }

  auto stmt = c.prepare(
      "SELECT sequence, note_id, revision, deleted, changed_at FROM sync_changes"
      " WHERE sequence > ? ORDER BY sequence LIMIT ?");
  stmt.bind(since, limit + 1);
  Status st = stmt.each([&](const Stmt& s) {
    if (static_cast<int64_t>(page.changes.size()) == limit) {
      page.hasMore = true;
      return;
    }
    page.changes.push_back(
        SyncChange{s.int64(0), s.text(1), s.int64(2), s.int64(3) != 0, s.text(4)});
  });
  if (!st.ok()) return st.error().wrap("list sync changes");
  page.nextSequence = page.changes.empty() ? since : page.changes.back().sequence;
  return page;
}

Result<int64_t> latestSyncSequence(DB& db) {
  auto c = db.conn();
  int64_t latest = 0;
  auto found = c.prepare("SELECT COALESCE(MAX(sequence), 0) FROM sync_changes")
                   .one([&](const Stmt& s) { latest = s.int64(0); });
  if (!found.ok()) return found.error().wrap("latest sync sequence");
  return latest;
}

Result<int64_t> storedPrefsRevision(DB& db) {
  auto c = db.conn();
  int64_t revision = 0;
  auto found = c.prepare("SELECT revision FROM prefs WHERE id = 1")
                   .one([&](const Stmt& s) { revision = s.int64(0); });
  if (!found.ok()) return found.error().wrap("read preferences revision");
  if (!*found) return Error("read preferences revision: no row", ErrorKind::NotFound);
  return revision;
}

}  // namespace tarn::store
