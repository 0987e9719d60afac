// The notes API and the event stream of the real binary over loopback, on a store of
// 100,000 notes, each beside its floor measured in the same run on the same disk:
//
//   bench api_page_deep      MS ms ratio R  GET /api/notes?limit=100 with a cursor 90,000
//                                           rows deep (keep-alive connection), beside the
//                                           same SQL through the SQLite C API
//   bench api_search_2terms  MS ms ratio R  GET /api/search with two terms, beside the
//                                           best SQL for the result (the rowid join,
//                                           without the store's check of the note ID)
//   bench api_save           MS ms ratio R  POST /api/notes updating a note (2 KiB),
//                                           beside the durable-save floor: create+write+
//                                           fsync a file, fsync the directory, append+
//                                           fsync a log, rename, fsync the directory
//   bench sse_fanout_after_reply MS ms      with 100 open event streams: median time from
//                                           a save's reply to the last stream's "change"
//                                           (negative: the events came first)
//   bench sse_fanout_after_send  MS ms      the same from sending the save
//   bench sse_100_streams_rss    KIB KiB    the server's resident memory meanwhile
// R = measured time / floor time (lower is better; 1.0 is the floor).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/migrations.h"
#include "store/notes.h"
#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"
#include "bench_server.h"
#include "bench_util.h"
#include "durable_save_floor.h"
#include "keep_alive.h"
#include "side_by_side.h"

namespace {

using Clock = BenchClock;
using namespace std::chrono_literals;

constexpr int kNotes = 100000;
constexpr int kStreams = 100;


double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string body(int i) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  while (text.size() < 2048) text += kWords[(i + text.size()) % kWordCount] + std::string(" ");
  text.resize(2048);
  return text;
}

std::string noteID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// Rows written in bulk as the save path writes them, and one 2 KiB file per note.
void generate(const std::string& dbPath, const std::string& notesDir) {
  std::filesystem::create_directory(notesDir);
  auto db = must(tarn::store::DB::open(dbPath), "open database");
  must(tarn::store::initDB(*db, ""), "init database");
  {
    auto tx = must(db->begin(), "begin");
    for (int i = 0; i < kNotes; ++i) {
      const std::string id = noteID(i);
      const std::string title = std::string(kWords[i % kWordCount]) + " " +
                                kWords[(i / kWordCount) % kWordCount] + " note " +
                                std::to_string(i);
      const std::string tags = "tag" + std::to_string(i % 50) + ",misc";
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, 1 + i % 28,
                    i % 24, (i / 24) % 60, (i / 1440) % 60);
      must(tx.exec("INSERT INTO notes (id, title, filename, tags, created_at, updated_at)"
                   " VALUES (?, ?, ?, ?, ?, ?)",
                   id, title, id + ".md", tags, ts, ts),
           "insert note");
      const int64_t rowid = tx.lastInsertRowID();
      must(tx.exec("INSERT INTO note_metadata_fts (rowid, note_id, title, tags)"
                   " VALUES (?, ?, ?, ?)",
                   rowid, id, title, tags),
           "insert search row");
      must(tx.exec("INSERT INTO note_tags (note_id, tag) VALUES (?, ?), (?, 'misc')", id,
                   "tag" + std::to_string(i % 50), id),
           "insert tags");
      must(tx.exec("INSERT INTO sync_changes (note_id, revision, changed_at) VALUES (?, 1, ?)", id,
                   ts),
           "insert change");
    }
    must(tx.commit(), "commit");
  }
  must(db->conn().execScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  db->close();
  for (int i = 0; i < kNotes; ++i) {
    const std::string path = notesDir + "/" + noteID(i) + ".md";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string text = body(i);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      fail("write note file");
    ::close(fd);
  }
  ::sync();
}

using SaveFloor = DurableSaveFloor;

// The best SQL for a page and for a search, run through the C API on a connection of
// our own: the row value lets the (updated_at DESC, id DESC) index seek to the page.
const char* const kPageSQL =
    "SELECT n.id, n.title, n.filename, n.tags, n.pinned, n.pin_order, n.created_at, "
    "n.updated_at, n.revision FROM notes n WHERE (n.updated_at, n.id) < (?, ?) "
    "ORDER BY n.updated_at DESC, n.id DESC LIMIT ?";
const char* const kSearchSQL =
    "SELECT n.id, n.title, n.filename, n.tags, n.pinned, n.pin_order, n.created_at, "
    "n.updated_at, n.revision FROM note_metadata_fts JOIN notes n ON n.rowid = "
    "note_metadata_fts.rowid WHERE note_metadata_fts MATCH ? ORDER BY "
    "bm25(note_metadata_fts), n.updated_at DESC LIMIT ?";

void benchQueries(int port, const std::string& cookie, const std::string& dbPath) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("open floor connection");
  sqlite3_exec(raw, "PRAGMA cache_size = -8000", nullptr, nullptr, nullptr);
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* search = nullptr;
  sqlite3_stmt* deepRow = nullptr;
  if (sqlite3_prepare_v2(raw, kPageSQL, -1, &page, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(raw, kSearchSQL, -1, &search, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(raw,
                         "SELECT updated_at, id FROM notes ORDER BY updated_at DESC, id DESC "
                         "LIMIT 1 OFFSET 89999",
                         -1, &deepRow, nullptr) != SQLITE_OK)
    fail(std::string("prepare: ") + sqlite3_errmsg(raw));
  if (sqlite3_step(deepRow) != SQLITE_ROW) fail("no deep row");
  const std::string deepAt = reinterpret_cast<const char*>(sqlite3_column_text(deepRow, 0));
  const std::string deepID = reinterpret_cast<const char*>(sqlite3_column_text(deepRow, 1));
  sqlite3_finalize(deepRow);
  const std::string cursor = tarn::store::encodeNoteCursor(deepAt, deepID);

  KeepAlive client(port, cookie);
  std::string reply;
  const Figure pageFig = sideBySide(
      7, 20,
      [&](int) {
        if (client.request("GET", "/api/notes?limit=100&cursor=" + cursor, "", reply) != 200)
          fail("page: " + reply);
      },
      [&](int) {
        sqlite3_bind_text(page, 1, deepAt.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(page, 2, deepID.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(page, 3, 101);
        if (drainRows(page, 9) != 101) fail("short raw page");
      });
  if (nlohmann::json::parse(reply)["notes"].size() != 100) fail("short page");
  printFigure("api_page_deep", pageFig);

  const std::string query = tarn::store::metadataSearchQuery("alpha bravo");
  const Figure searchFig = sideBySide(
      7, 20,
      [&](int) {
        if (client.request("GET", "/api/search?q=alpha%20bravo", "", reply) != 200)
          fail("search: " + reply);
      },
      [&](int) {
        sqlite3_bind_text(search, 1, query.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(search, 2, 50);
        if (drainRows(search, 9) == 0) fail("no raw search results");
      });
  if (nlohmann::json::parse(reply).empty()) fail("no search results");
  printFigure("api_search_2terms", searchFig);

  sqlite3_finalize(page);
  sqlite3_finalize(search);
  sqlite3_close(raw);
}

void benchSaves(int port, const std::string& cookie, const std::string& notesDir) {
  KeepAlive client(port, cookie);
  SaveFloor floor(notesDir);
  std::vector<int64_t> revision(100, 1);
  std::string reply;
  const Figure save = sideBySide(
      12, 20,
      [&](int k) {
        const int slot = (k * 7919) % 100;
        const nlohmann::json req = {{"id", noteID(slot * 1000)},
                                    {"title", "edited"},
                                    {"tags", "misc"},
                                    {"content", body(k)},
                                    {"base_revision", revision[slot]}};
        if (client.request("POST", "/api/notes", req.dump(), reply) != 200) fail("save: " + reply);
        revision[slot] = nlohmann::json::parse(reply)["revision"];
      },
      [&](int k) { floor.save("floor-" + std::to_string((k * 7919) % 100) + ".md", body(k)); });
  printFigure("api_save", save);
}

// 100 raw event streams read by one polling thread, which notes when each stream's
// next "change" event arrives.
class Streams {
 public:
  Streams(int port, const std::string& cookie) {
    for (int i = 0; i < kStreams; ++i) {
      const int fd = connectLoopback(port);
      const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                              "\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) fail("stream request");
      fds_.push_back(fd);
    }
    tails_.resize(kStreams);
    arrived_.assign(kStreams, Clock::time_point{});
    reader_ = std::thread([this] { run(); });
    // Every stream has its opening once its first heartbeat came.
    waitUntil([&] {
      return seenHeartbeat_.size() == static_cast<size_t>(kStreams) &&
             std::all_of(seenHeartbeat_.begin(), seenHeartbeat_.end(), [](bool b) { return b; });
    });
  }
  ~Streams() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
  }

  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    arrived_.assign(kStreams, Clock::time_point{});
  }
  // The arrival of the last stream's change since reset().
  Clock::time_point lastArrival() {
    Clock::time_point last{};
    waitUntil([&] {
      last = Clock::time_point{};
      for (auto t : arrived_) {
        if (t == Clock::time_point{}) return false;
        last = std::max(last, t);
      }
      return true;
    });
    return last;
  }

 private:
  template <typename Pred>
  void waitUntil(Pred pred) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (pred()) return;
      }
      if (Clock::now() > deadline) fail("streams did not deliver in time");
      std::this_thread::sleep_for(100us);
    }
  }

  void run() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seenHeartbeat_.assign(kStreams, false);
    }
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    char chunk[16384];
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      const auto now = Clock::now();
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(polls[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0) fail("stream ended");
        std::string& tail = tails_[i];
        tail.append(chunk, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        if (tail.find("event: heartbeat") != std::string::npos) seenHeartbeat_[i] = true;
        if (tail.find("event: change") != std::string::npos) arrived_[i] = now;
        // Keep only enough to find a marker split across two reads.
        if (tail.size() > 32) tail.erase(0, tail.size() - 32);
        if (tail.find("event: change") != std::string::npos) tail.clear();
      }
    }
  }

  std::vector<int> fds_;
  std::vector<std::string> tails_;
  std::mutex mu_;
  std::vector<Clock::time_point> arrived_;
  std::vector<bool> seenHeartbeat_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void benchFanout(int port, const std::string& cookie, pid_t server) {
  Streams streams(port, cookie);
  KeepAlive client(port, cookie);
  std::vector<double> afterReply, afterSend;
  std::string reply;
  int64_t revision = 1;
  const std::string id = noteID(7);
  for (int round = 0; round < 60; ++round) {
    streams.reset();
    const nlohmann::json req = {
        {"id", id}, {"title", "fan-out"}, {"content", body(round)}, {"base_revision", revision}};
    const auto sent = Clock::now();
    if (client.request("POST", "/api/notes", req.dump(), reply) != 200) fail("save: " + reply);
    const auto replied = Clock::now();
    revision = nlohmann::json::parse(reply)["revision"];
    const auto last = streams.lastArrival();
    afterReply.push_back(ms(last - replied));
    afterSend.push_back(ms(last - sent));
    std::this_thread::sleep_for(5ms);
  }
  std::printf("bench sse_fanout_after_reply %.3f ms\n", median(afterReply));
  std::printf("bench sse_fanout_after_send %.3f ms\n", median(afterSend));
  std::printf("bench sse_100_streams_rss %ld KiB\n", rssKiB(server));
  std::fflush(stdout);
}

}  // namespace

int main() {
  tarn::testing::TempDir dir;
  const std::string notesDir = dir.file("notes");
  const std::string dbPath = dir.file("tarn.db");
  generate(dbPath, notesDir);

  BenchServer tarn(notesDir, dbPath);
  const int port = tarn.port();
  const std::string cookie = signIn(port);

  benchQueries(port, cookie, dbPath);
  benchSaves(port, cookie, notesDir);
  benchFanout(port, cookie, tarn.pid());
  tarn.process().signal(SIGTERM);
  tarn.process().wait();
  return 0;
}
