// Sync costs through the real binary over loopback, beside their floors on the same
// disk in the same run.
//
//   bench push_100_saves         MS ms ratio R  one POST /api/sync/push of 100 "note.save"
//                                               operations of 2 KiB each (existing notes);
//                                               floor: 100 x the durable save floor of
//                                               notes_bench (stage, fsync, directory
//                                               fsync, log append and fsync, rename,
//                                               directory fsync)
//   bench push_100_saves_pruning MS ms ratio R  the same once the operation record is full:
//                                               100,000 records (90,000 compacted) and
//                                               the payload budget exceeded, so every
//                                               apply prunes; ratio against the same
//                                               floor
//   bench first_sync_10000       RATE notes/s ratio R
//                                               a new device pulls 10,000 notes: feed pages
//                                               of 500 (GET /api/sync), contents in batches
//                                               of 25 (GET /api/sync/notes); floor: the
//                                               same feed rows, note rows and files read
//                                               directly (SQLite C API, plain reads) and
//                                               encoded as the same JSON
// R = measured time / floor time (lower is better; 1.0 is the floor); for the rate,
// floor rate / measured rate.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "httpx/json.h"
#include "store/db.h"
#include "store/migrations.h"
#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "bench_server.h"
#include "bench_util.h"
#include "durable_save_floor.h"
#include "keep_alive.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::Json;
using tarn::testing::HttpClient;
using tarn::testing::HttpResponse;

const std::string kCompacted = R"({"compacted":true})";


double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string body(int i, int version) {
  std::string text = "# Note " + std::to_string(i) + " v" + std::to_string(version) + "\n\n";
  while (text.size() < 2048) text += "lorem ipsum dolor sit amet " + std::to_string(i) + " ";
  text.resize(2048);
  return text;
}

std::string noteID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

using Floor = DurableSaveFloor;

// A notes directory and database, optionally pre-filled, served by the release
// binary.
class Server {
 public:
  Server() {
    notesDir_ = dir_.file("notes");
    dbPath_ = dir_.file("tarn.db");
    std::filesystem::create_directory(notesDir_);
    db_ = must(tarn::store::DB::open(dbPath_), "open database");
    must(tarn::store::initDB(*db_, ""), "init database");
  }

  tarn::store::DB& db() { return *db_; }
  const std::string& notesDir() const { return notesDir_; }
  const std::string& dbPath() const { return dbPath_; }

  // Notes 0..n-1 at revision 1, each with a 2 KiB file, written directly.
  void addNotes(int n) {
    {
      auto tx = must(db_->begin(), "begin");
      for (int i = 0; i < n; ++i) {
        const std::string id = noteID(i);
        const std::string title = "Note " + std::to_string(i);
        must(tx.exec("INSERT INTO notes (id, title, filename, tags, created_at, updated_at)"
                     " VALUES (?, ?, ?, 'misc', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                     id, title, id + ".md"),
             "insert note");
        must(tx.exec("INSERT INTO note_metadata_fts (rowid, note_id, title, tags)"
                     " VALUES (?, ?, ?, 'misc')",
                     tx.lastInsertRowID(), id, title),
             "insert search row");
        must(tx.exec("INSERT INTO note_tags (note_id, tag) VALUES (?, 'misc')", id), "tags");
        must(tx.exec("INSERT INTO sync_changes (note_id, revision, changed_at)"
                     " VALUES (?, 1, '2025-01-01T00:00:00Z')",
                     id),
             "insert change");
      }
      must(tx.commit(), "commit");
    }
    for (int i = 0; i < n; ++i) {
      const std::string path = notesDir_ + "/" + noteID(i) + ".md";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const std::string text = body(i, 1);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write note file");
      ::close(fd);
    }
  }

  // A full operation record: `count` records of another device, the oldest
  // `compacted` of them already compacted, the others with payloads of `payloadBytes`
  // each; the totals recounted as the migration does.
  void fillOperationRecord(int count, int compacted, int payloadBytes) {
    auto tx = must(db_->begin(), "begin");
    const std::string full = R"({"client_sequence":1,"op_id":"x","type":"note.save","content":")" +
                             std::string(static_cast<size_t>(payloadBytes) - 66, 'p') + "\"}";
    for (int i = 1; i <= count; ++i) {
      const std::string& payload = i <= compacted ? kCompacted : full;
      char at[32];
      std::snprintf(at, sizeof at, "2025-01-%02dT%02d:%02d:%02dZ", 1 + i / 86400, (i / 3600) % 24,
                    (i / 60) % 60, i % 60);
      must(tx.exec("INSERT INTO sync_operations (device_id, client_sequence, op_id, op_type,"
                   " result, operation, applied_at) VALUES ('old-device', ?, ?, 'note.save', ?,"
                   " ?, ?)",
                   i, "op" + std::to_string(i),
                   R"({"client_sequence":)" + std::to_string(i) + R"(,"op_id":"op)" +
                       std::to_string(i) + R"(","status":"applied","revision":2})",
                   payload, at),
           "insert record");
    }
    must(tarn::store::migrateRepairSyncOperationStats(tx), "recount");
    must(tx.commit(), "commit");
  }

  void start() {
    db_->close();
    process_ = std::make_unique<BenchServer>(notesDir_, dbPath_, std::chrono::seconds(120));
    port_ = process_->port();
    client_ = std::make_unique<HttpClient>(port_);
    client_->cookies = signIn(port_);
  }

  const HttpClient& client() const { return *client_; }
  int port() const { return port_; }

 private:
  tarn::testing::TempDir dir_;
  std::string notesDir_, dbPath_;
  std::unique_ptr<tarn::store::DB> db_;
  std::unique_ptr<BenchServer> process_;
  std::unique_ptr<HttpClient> client_;
  int port_ = 0;
};

// Pushes `batches` pushes of 100 saves of notes 0..99 (each one revision on) and
// reports the median push beside the median of 100 floor saves, alternating.
void benchPushes(Server& server, const char* name, int batches, int64_t& sequence,
                 int64_t& revision) {
  // In the notes directory itself, as notes_bench does: both sides pay for the same
  // directory.
  Floor floor(server.notesDir());
  std::vector<double> pushes, floors;
  for (int b = 0; b < batches; ++b) {
    Json ops = Json::array();
    for (int i = 0; i < 100; ++i) {
      ops.push_back(Json{{"client_sequence", ++sequence},
                         {"op_id", "op-" + std::to_string(sequence)},
                         {"type", "note.save"},
                         {"note_id", noteID(i)},
                         {"base_revision", revision},
                         {"title", "Note " + std::to_string(i)},
                         {"content", body(i, static_cast<int>(revision) + 1)}});
    }
    const std::string request = Json{{"device_id", "bench-device"}, {"operations", ops}}.dump();

    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) floor.save(".floor-" + std::to_string(i), body(i, b));
    floors.push_back(msSince(start));

    start = Clock::now();
    HttpResponse r =
        server.client().post("/api/sync/push", request, {{"Content-Type", "application/json"}});
    pushes.push_back(msSince(start));
    if (r.status != 200 || r.body.find("\"conflict\"") != std::string::npos)
      fail(std::string(name) + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    ++revision;
  }
  const double push = median(pushes);
  const double floorMs = median(floors);
  std::printf("bench %s %.1f ms ratio %.2f\n", name, push, push / floorMs);
  std::fflush(stdout);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// The first sync as the browser runs it, over one keep-alive connection: returns the
// notes received. Only the feed pages are parsed (for their IDs); the contents are
// counted, so the client costs little beside the server.
int firstSyncOverHTTP(int port, const std::string& cookie) {
  KeepAlive client(port, cookie);
  std::string body;
  int64_t since = 0;
  int received = 0;
  for (;;) {
    if (client.request("GET", "/api/sync?since=" + std::to_string(since) + "&limit=500", "",
                       body) != 200)
      fail("feed: " + body);
    const Json feed = Json::parse(body);
    std::vector<std::string> ids;
    for (const Json& c : feed["changes"])
      if (!c["deleted"].get<bool>()) ids.push_back(c["note_id"]);
    for (size_t i = 0; i < ids.size(); i += 25) {
      std::string query;
      for (size_t k = i; k < ids.size() && k < i + 25; ++k) query += (k > i ? "," : "") + ids[k];
      if (client.request("GET", "/api/sync/notes?ids=" + query, "", body) != 200)
        fail("bulk read: " + body);
      received += static_cast<int>(occurrences(body, "\"content\":"));
    }
    since = feed["nextSequence"];
    if (!feed["hasMore"].get<bool>()) break;
  }
  return received;
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

std::string readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  std::string out;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The floor of the first sync: the same feed pages, note rows and files, read straight
// from SQLite and the disk on a connection of its own, and encoded as the same JSON
// texts. Returns the notes encoded.
int firstSyncFloor(const std::string& dbPath, const std::string& notesDir) {
  using Ordered = tarn::OrderedJson;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("open database for the floor");
  sqlite3_stmt* feed = nullptr;
  sqlite3_stmt* note = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT sequence, note_id, revision, deleted, changed_at FROM "
                         "sync_changes WHERE sequence > ? ORDER BY sequence LIMIT 501",
                         -1, &feed, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT id, title, filename, tags, pinned, pin_order, created_at, "
                         "updated_at, revision FROM notes WHERE id = ?",
                         -1, &note, nullptr) != SQLITE_OK)
    fail(std::string("prepare: ") + sqlite3_errmsg(db));
  int64_t since = 0;
  int encoded = 0;
  size_t bytes = 0;
  for (bool more = true; more;) {
    sqlite3_bind_int64(feed, 1, since);
    Ordered changes = Ordered::array();
    std::vector<std::string> ids;
    int rows = 0;
    while (sqlite3_step(feed) == SQLITE_ROW) {
      if (++rows > 500) break;
      Ordered c;
      c["sequence"] = sqlite3_column_int64(feed, 0);
      c["note_id"] = columnText(feed, 1);
      c["revision"] = sqlite3_column_int64(feed, 2);
      c["deleted"] = sqlite3_column_int64(feed, 3) != 0;
      c["changed_at"] = columnText(feed, 4);
      if (!c["deleted"].get<bool>()) ids.push_back(c["note_id"]);
      since = c["sequence"];
      changes.push_back(std::move(c));
    }
    more = rows > 500;
    sqlite3_reset(feed);
    Ordered page;
    page["changes"] = std::move(changes);
    page["nextSequence"] = since;
    page["hasMore"] = more;
    bytes += page.dump().size();
    for (size_t i = 0; i < ids.size(); i += 25) {
      Ordered batch;
      batch["notes"] = Ordered::array();
      for (size_t k = i; k < ids.size() && k < i + 25; ++k) {
        sqlite3_bind_text(note, 1, ids[k].c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(note) == SQLITE_ROW) {
          Ordered n;
          n["id"] = columnText(note, 0);
          n["title"] = columnText(note, 1);
          n["filename"] = columnText(note, 2);
          n["tags"] = columnText(note, 3);
          n["pinned"] = sqlite3_column_int64(note, 4) != 0;
          if (const int64_t order = sqlite3_column_int64(note, 5); order != 0) n["pin_order"] = order;
          n["created_at"] = columnText(note, 6);
          n["updated_at"] = columnText(note, 7);
          n["revision"] = sqlite3_column_int64(note, 8);
          n["content"] = readWhole(notesDir + "/" + columnText(note, 2));
          batch["notes"].push_back(std::move(n));
          ++encoded;
        }
        sqlite3_reset(note);
      }
      batch["missing"] = Ordered::array();
      bytes += batch.dump().size();
    }
  }
  sqlite3_finalize(feed);
  sqlite3_finalize(note);
  sqlite3_close(db);
  if (bytes == 0) fail("the floor encoded nothing");
  return encoded;
}

// Alternates the floor and the real first sync three times each (both then read the
// same warm files) and compares the median rates.
void benchFirstSync(Server& server, int expected) {
  std::vector<double> measured, floors;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    if (firstSyncFloor(server.dbPath(), server.notesDir()) != expected) fail("floor count");
    floors.push_back(expected / (msSince(start) / 1000.0));
    start = Clock::now();
    const int received = firstSyncOverHTTP(server.port(), server.client().cookies);
    measured.push_back(expected / (msSince(start) / 1000.0));
    if (received != expected) fail("first sync received " + std::to_string(received));
  }
  const double rate = median(measured);
  const double floorRate = median(floors);
  std::printf("bench first_sync_10000 %.0f notes/s ratio %.2f\n", rate, floorRate / rate);
  std::fflush(stdout);
}

}  // namespace

int main() {
  {
    Server server;
    server.addNotes(10000);
    server.start();
    benchFirstSync(server, 10000);
    int64_t sequence = 0;
    int64_t revision = 1;
    benchPushes(server, "push_100_saves", 15, sequence, revision);
  }
  {
    Server server;
    server.addNotes(100);
    // 100,000 records, the oldest 90,000 compacted and 10,000 of 3,400 bytes: over the
    // 32 MiB payload budget and at the retention, so every apply deletes the oldest
    // record and compaction steps must find payloads behind 90,000 compacted ones.
    server.fillOperationRecord(100000, 90000, 3400);
    server.start();
    int64_t sequence = 0;
    int64_t revision = 1;
    benchPushes(server, "push_100_saves_pruning", 15, sequence, revision);
  }
  return 0;
}
