// Note storage costs beside their floors, measured side by side in one run on the same
// disk, over generated stores of 100 and 100,000 notes (titles, tags, 2 KiB bodies).
//
//   bench save_N        MS ms ratio R  a durable save (recovery check, blocked check,
//                                      journal::saveNoteWithFileOperation) of an existing note,
//                                      new content under the same title and tags;
//                                      floor: create+write+fsync a file, fsync the
//                                      directory, append+fsync a log, rename, fsync the
//                                      directory
//   bench create_N      MS ms ratio R  the same for a new note (every index row written)
//   bench page_deep     MS ms ratio R  ListNotesPage, 100 rows, 90,000 rows deep, beside
//                                      the same SQL through the SQLite C API
//   bench search_2terms MS ms ratio R  SearchNotes with two terms, beside the best SQL
//                                      for the result (the rowid join, without the
//                                      store's check of the note ID)
//   bench startup_recovery MS ms       the journal's recovery with an empty journal and
//                                      the start-up stage sweep over 100,000 note files
// R = measured time / floor time (lower is better; 1.0 is the floor).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "note/cache.h"
#include "note/files.h"
#include "server/app.h"
#include "journal/plaintext_notes.h"
#include "server/journals.h"
#include "store/migrations.h"
#include "store/notes.h"
#include "support/temp_dir.h"
#include "bench_util.h"
#include "durable_save_floor.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::server::App;


std::string body(int i) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  while (text.size() < 2048) text += kWords[(i + text.size()) % kWordCount] + std::string(" ");
  text.resize(2048);
  return text;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A generated store: the rows written in bulk (with full-text rows keyed as the save
// path keys them) and one 2 KiB file per note.
struct Store {
  tarn::testing::TempDir dir;
  std::string notesDir;
  std::string dbPath;
  std::unique_ptr<tarn::store::DB> db;
  std::unique_ptr<App> app;
  int notes = 0;

  explicit Store(int n) : notes(n) {
    notesDir = dir.file("notes");
    dbPath = dir.file("tarn.db");
    std::filesystem::create_directory(notesDir);
    db = must(tarn::store::DB::open(dbPath), "open database");
    must(tarn::store::initDB(*db, ""), "init database");
    generate();
    app = std::make_unique<App>();
    app->db = db.get();
    app->config.notesDir = notesDir;
    app->noteCache = std::make_shared<tarn::note::Cache>();
  }

  static std::string title(int i) {
    return std::string(kWords[i % kWordCount]) + " " + kWords[(i / kWordCount) % kWordCount] +
           " note " + std::to_string(i);
  }
  static std::string tags(int i) { return "tag" + std::to_string(i % 50) + ",misc"; }

  static std::string id(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x", i);
    return buf;
  }

  void generate() {
    {
      auto tx = must(db->begin(), "begin");
      for (int i = 0; i < notes; ++i) {
        const std::string noteID = id(i);
        const std::string title = Store::title(i);
        const std::string tags = Store::tags(i);
        char ts[32];
        std::snprintf(ts, sizeof ts, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, 1 + i % 28,
                      i % 24, (i / 24) % 60, (i / 1440) % 60);
        must(tx.exec("INSERT INTO notes (id, title, filename, tags, created_at, updated_at)"
                     " VALUES (?, ?, ?, ?, ?, ?)",
                     noteID, title, noteID + ".md", tags, ts, ts),
             "insert note");
        const int64_t rowid = tx.lastInsertRowID();
        must(tx.exec("INSERT INTO note_metadata_fts (rowid, note_id, title, tags)"
                     " VALUES (?, ?, ?, ?)",
                     rowid, noteID, title, tags),
             "insert search row");
        must(tx.exec("INSERT INTO note_tags (note_id, tag) VALUES (?, ?), (?, 'misc')", noteID,
                     "tag" + std::to_string(i % 50), noteID),
             "insert tags");
        must(tx.exec("INSERT INTO sync_changes (note_id, revision, changed_at) VALUES (?, 1, ?)",
                     noteID, ts),
             "insert change");
      }
      must(tx.commit(), "commit");
    }
    must(db->conn().execScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    for (int i = 0; i < notes; ++i) {
      const std::string path = notesDir + "/" + id(i) + ".md";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const std::string text = body(i);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write note file");
      ::close(fd);
    }
    ::sync();  // no writeback of the generated files during the timed runs
  }
};

using Floor = DurableSaveFloor;

struct Figure {
  double measured = 0;
  double floor = 0;
};

// Alternates the floor and the measured operation one by one, so both see the same
// disk weather, and reports the median time of each.
Figure sideBySide(int samples, const std::function<void(int)>& measured,
                  const std::function<void(int)>& floor) {
  std::vector<double> m, f;
  for (int k = 0; k < samples; ++k) {
    auto start = Clock::now();
    floor(k);
    f.push_back(msSince(start));
    start = Clock::now();
    measured(k);
    m.push_back(msSince(start));
  }
  return {median(m), median(f)};
}

void print(const char* name, const Figure& fig) {
  std::printf("bench %s %.3f ms ratio %.2f\n", name, fig.measured, fig.measured / fig.floor);
  std::fflush(stdout);
}

void durableWrite(App& app, const std::string& noteID) {
  tarn::journal::Journal journal = tarn::server::plaintextJournal(app);
  must(journal.recover(), "recover");
  if (must(journal.blocked(noteID), "blocked")) fail("note is blocked");
}

void benchSaves(Store& store, const char* saveName, const char* createName) {
  Floor floor(store.notesDir);
  App& app = *store.app;
  must(tarn::server::plaintextJournal(app).recover(), "start-up recovery");
  std::vector<int64_t> revision(static_cast<size_t>(store.notes), 1);
  const int count = std::min(store.notes, 100);
  const Figure save = sideBySide(
      300,
      [&](int k) {
        const int i = (k * 7919) % count * (store.notes / count);
        const std::string id = Store::id(i);
        durableWrite(app, id);
        auto saved = tarn::journal::saveNoteWithFileOperation(
            tarn::server::plaintextJournal(app), app.noteCache.get(), id, Store::title(i),
            Store::tags(i), body(k), revision[static_cast<size_t>(i)]);
        revision[static_cast<size_t>(i)] = must(std::move(saved), "save").revision;
      },
      [&](int k) { floor.save(Store::id((k * 7919) % count) + ".md", body(k)); });
  print(saveName, save);

  const Figure create = sideBySide(
      300,
      [&](int k) {
        const std::string id = "new" + std::to_string(k);
        durableWrite(app, id);
        (void)must(tarn::journal::saveNoteWithFileOperation(tarn::server::plaintextJournal(app),
                                                             app.noteCache.get(), id, "new",
                                                             "misc", body(k), 0),
                   "create");
      },
      [&](int k) { floor.save("floor-new" + std::to_string(k) + ".md", body(k)); });
  print(createName, create);
}

// The page query exactly as the store runs it with a cursor and no tag.
const char* const kPageSQL =
    "SELECT n.id, n.title, n.filename, n.tags, n.pinned, n.pin_order, n.created_at, "
    "n.updated_at, n.revision FROM notes n WHERE (n.updated_at, n.id) < (?, ?) ORDER BY "
    "n.updated_at DESC, n.id DESC LIMIT ?";
// The search as the store runs it, less the note ID check that guards the rowid join.
const char* const kSearchSQL =
    "SELECT n.id, n.title, n.filename, n.tags, n.pinned, n.pin_order, n.created_at, "
    "n.updated_at, n.revision FROM note_metadata_fts JOIN notes n ON n.rowid = "
    "note_metadata_fts.rowid WHERE note_metadata_fts MATCH ? ORDER BY "
    "bm25(note_metadata_fts), n.updated_at DESC LIMIT ?";

// Runs a prepared statement to completion, copying every column out as the store does.
size_t drain(sqlite3_stmt* stmt) {
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string sink;
    for (int c = 0; c < 9; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      if (text) sink.assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c));
    }
    ++rows;
  }
  sqlite3_reset(stmt);
  return rows;
}

void benchQueries(Store& store) {
  // The floor runs on a connection of its own to the same file, with the same cache
  // size the store uses; the statements are prepared once, as the store's statement
  // cache does.
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(store.dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("open the floor's connection");
  sqlite3_exec(raw, "PRAGMA cache_size = -8000", nullptr, nullptr, nullptr);
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* search = nullptr;
  if (sqlite3_prepare_v2(raw, kPageSQL, -1, &page, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(raw, kSearchSQL, -1, &search, nullptr) != SQLITE_OK)
    fail(std::string("prepare: ") + sqlite3_errmsg(raw));

  // A cursor 90,000 rows deep, found once through the store itself.
  std::string cursor;
  for (int skipped = 0; skipped < 90000; skipped += 100)
    cursor = must(tarn::store::listNotesPage(*store.db, "", cursor, 100), "page").nextCursor;
  const auto deep = must(tarn::store::decodeNoteCursor(cursor), "cursor");

  const Figure pageFig = sideBySide(
      50,
      [&](int) {
        auto p = must(tarn::store::listNotesPage(*store.db, "", cursor, 100), "page");
        if (p.notes.size() != 100) fail("short page");
      },
      [&](int) {
        sqlite3_bind_text(page, 1, deep.updatedAt.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(page, 2, deep.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(page, 3, 101);
        if (drain(page) != 101) fail("short raw page");
      });
  print("page_deep", pageFig);

  const std::string text = "alpha bravo";
  const std::string query = tarn::store::metadataSearchQuery(text);
  const Figure searchFig = sideBySide(
      100,
      [&](int) {
        auto found = must(tarn::store::searchNotes(*store.db, text, 50), "search");
        if (!found || found->empty()) fail("no search results");
      },
      [&](int) {
        sqlite3_bind_text(search, 1, query.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(search, 2, 50);
        if (drain(search) == 0) fail("no raw search results");
      });
  print("search_2terms", searchFig);

  sqlite3_finalize(page);
  sqlite3_finalize(search);
  sqlite3_close(raw);
}

void benchStartupRecovery(Store& store) {
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    App app;
    app.db = store.db.get();
    app.config.notesDir = store.notesDir;
    const auto start = Clock::now();
    must(tarn::server::plaintextJournal(app).recover(), "start-up recovery");
    runs.push_back(msSince(start));
  }
  std::printf("bench startup_recovery %.1f ms\n", median(runs));
}

}  // namespace

int main() {
  {
    Store small(100);
    benchSaves(small, "save_100", "create_100");
  }
  Store large(100000);
  benchSaves(large, "save_100000", "create_100000");
  benchQueries(large);
  benchStartupRecovery(large);
  return 0;
}
