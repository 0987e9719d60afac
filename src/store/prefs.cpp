// Reading and saving the preference row.
#include "store/prefs.h"

#include "json/json.h"
#include "store/notes.h"

namespace tarn::store {
namespace {


struct StoredRow {
  std::string data;
  int64_t revision = 0;
};

Result<StoredRow> readRow(Conn& q) {
  StoredRow row;
  auto found = q.prepare("SELECT data, revision FROM prefs WHERE id = 1").one([&](const Stmt& s) {
    row.data = s.text(0);
    row.revision = s.int64(1);
  });
  if (!found.ok()) return found.error();
  if (!*found) return Error("preferences row is missing", ErrorKind::NotFound);
  return row;
}

// Older releases stored a `hidePreview` flag instead of a start view.
Status applyLegacyStartView(const Json& stored, preference::Preferences& prefs) {
  if (!stored.is_object()) return okStatus();
  std::optional<bool> hidePreview;
  std::string startView;
  if (auto it = stored.find("hidePreview"); it != stored.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("hidePreview: expected a boolean");
    hidePreview = it->get<bool>();
  }
  if (auto it = stored.find("startView"); it != stored.end() && !it->is_null()) {
    if (!it->is_string()) return Error("startView: expected a string");
    startView = it->get<std::string>();
  }
  if (startView.empty() && hidePreview) prefs.startView = *hidePreview ? "editor" : "split";
  return okStatus();
}

Result<preference::Preferences> decodeRow(const StoredRow& row) {
  // The server wrote the text, but a hand-edited or damaged database must not be able
  // to overflow the stack of whoever reads it.
  auto parsed = tarn::json::parse(row.data);
  if (!parsed.ok()) return Error("decode preferences: " + parsed.error().message());
  const Json& stored = *parsed;
  preference::Preferences prefs = preference::defaults();
  // A stored text that does not decode is the server's fault, never the caller's
  // input: the errors take the plain kind, whatever the decoder said.
  Status decoded = preference::decodeInto(stored, prefs, preference::Unknown::Ignore);
  if (!decoded.ok()) return Error("decode preferences: " + decoded.error().message());
  Status legacy = applyLegacyStartView(stored, prefs);
  if (!legacy.ok()) return Error("decode legacy preferences: " + legacy.error().message());
  prefs.revision = row.revision;
  return prefs;
}

Result<preference::Preferences> getPrefs(Conn& q) {
  auto row = readRow(q);
  if (!row.ok()) return row.error();
  return decodeRow(*row);
}

}  // namespace

Result<preference::Preferences> getPrefsTx(Tx& tx) { return getPrefs(tx); }

Result<preference::Preferences> getPrefs(DB& db) {
  // One statement reads data and revision together, so no transaction is needed
  // for a consistent pair.
  Conn conn = db.conn();
  return getPrefs(conn);
}

Status savePrefsTx(Tx& tx, preference::Preferences& prefs,
                   std::optional<int64_t> expectedRevision) {
  auto current = getPrefsTx(tx);
  if (!current.ok()) return current.error();
  if (expectedRevision && *expectedRevision != current->revision) return errRevisionConflict();
  const int64_t next = current->revision + 1;
  TARN_TRY(tx.exec("UPDATE prefs SET data = ?, revision = ? WHERE id = 1",
                   preference::storedText(prefs), next));
  prefs.revision = next;
  return okStatus();
}

Status savePrefs(DB& db, preference::Preferences& prefs, std::optional<int64_t> expectedRevision) {
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  const int64_t before = prefs.revision;
  TARN_TRY(savePrefsTx(*tx, prefs, expectedRevision));
  Status committed = tx->commit();
  if (!committed.ok()) {
    prefs.revision = before;
    return committed.error();
  }
  return okStatus();
}

}  // namespace tarn::store
