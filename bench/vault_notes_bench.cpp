// Encrypted notes through the real binary over loopback (and start-up recovery in
// process), each beside its floor measured in the same run on the same disk:
//
//   bench vault_save           MS ms ratio R  POST /api/notes updating an encrypted note
//                                             with a 2 KiB body envelope; floor: the
//                                             durable-save floor of notes_bench (stage,
//                                             fsync, directory fsync, log append and
//                                             fsync, rename, directory fsync)
//   bench vault_push_100_saves MS ms ratio R  one encrypted POST /api/sync/push of 100
//                                             "note.save" operations of 2 KiB bodies;
//                                             floor: 100 x the durable-save floor
//   bench vault_list_500       MS ms ratio R  GET /api/notes?limit=500 over 10,000
//                                             encrypted rows; floor: the same SQL (501
//                                             rows through the updated_at index) run
//                                             directly through the SQLite C API
//   bench vault_recovery_1000  MS ms ratio R  the start-up recovery of 1,000 pending
//                                             "replace" rows (hash check, rename,
//                                             directory fsync, row deletion); floor:
//                                             the bare file steps (read, rename,
//                                             directory fsync) for the same files
// R = measured time / floor time (lower is better; 1.0 is the floor).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "bench_server.h"
#include "bench_util.h"
#include "durable_save_floor.h"
#include "keep_alive.h"
#include "side_by_side.h"
#include "note/files.h"
#include "server/app.h"
#include "server/journals.h"
#include "store/db.h"
#include "store/migrations.h"
#include "store/journal.h"
#include "support/http_client.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = BenchClock;

constexpr int kRows = 10000;
const std::string kAuthProof(32, 'A');
const std::string kVaultHeader = "X-Tarn-Vault-Protocol: 1\r\n";


std::string envelope(char fill, size_t textBytes) {
  return R"({"v":1,"nonce":")" + tarn::base64URLEncode(std::string(12, fill)) +
         R"(","ciphertext":")" + tarn::base64URLEncode(std::string(textBytes * 3 / 4, fill)) +
         "\"}";
}

std::string noteID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

std::string bodyFile(int i) { return ".tarn-vault/epoch-1/" + noteID(i) + ".md.enc"; }

void writeVaultRow(tarn::store::DB& db) {
  auto conn = db.conn();
  must(conn.exec("INSERT OR REPLACE INTO vault_config (id, mode, vault_id, kdf_salt,"
                 " kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, wrapped_key,"
                 " wrapped_recovery_key, epoch) VALUES (1, 'encrypted', ?, ?, 19456, 2, ?, ?, ?,"
                 " ?, 1)",
                 tarn::base64URLEncode(std::string(16, 'v')),
                 tarn::base64URLEncode(std::string(16, 's')),
                 tarn::store::Blob{tarn::sha256(kAuthProof)},
                 tarn::store::Blob{tarn::sha256(std::string(32, 'R'))}, envelope('k', 64),
                 envelope('r', 64)),
       "write vault row");
}

// 10,000 encrypted rows with ~300-byte summaries, written in bulk, and a 2 KiB body
// file for each of the first 100 (the ones the saves and pushes update).
void generate(const std::string& dbPath, const std::string& notesDir) {
  std::filesystem::create_directories(notesDir + "/.tarn-vault/epoch-1");
  auto db = must(tarn::store::DB::open(dbPath), "open database");
  must(tarn::store::initDB(*db, ""), "init database");
  writeVaultRow(*db);
  {
    auto tx = must(db->begin(), "begin");
    for (int i = 0; i < kRows; ++i) {
      char at[32];
      std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, 1 + i % 28,
                    i % 24, (i / 24) % 60, (i / 1440) % 60);
      must(tx.exec("INSERT INTO vault_notes (id, summary, filename, pinned, pin_order,"
                   " created_at, updated_at, revision, epoch) VALUES (?, ?, ?, 0, 0, ?, ?, 1, 1)",
                   noteID(i), envelope('s', 300), bodyFile(i), at, at),
           "insert vault note");
      must(tx.exec("INSERT INTO sync_changes (note_id, revision, changed_at) VALUES (?, 1, ?)",
                   noteID(i), at),
           "insert change");
    }
    must(tx.commit(), "commit");
  }
  db->close();
  for (int i = 0; i < 100; ++i)
    must(tarn::note::writeFile(notesDir + "/" + bodyFile(i), envelope('b', 2048)), "body file");
  ::sync();
}

std::string signInWithProof(int port) {
  tarn::testing::HttpClient client(port);
  auto r = client.post("/api/login",
                       nlohmann::json{{"proof", tarn::base64URLEncode(kAuthProof)}}.dump(),
                       {{"Content-Type", "application/json"}});
  std::string cookie = sessionCookie(r);
  if (r.status != 200 || cookie.empty()) fail("sign in: " + std::to_string(r.status) + " " + r.body);
  return cookie;
}

std::string saveBody(int slot, int64_t base, int k) {
  return R"({"id":")" + noteID(slot) + R"(","base_revision":)" + std::to_string(base) +
         R"(,"epoch":1,"summary":)" + envelope('s', 300) + R"(,"body":)" +
         envelope(static_cast<char>('a' + k % 26), 2048) + "}";
}

void benchSaves(int port, const std::string& cookie, const std::string& notesDir,
                std::vector<int64_t>& revision) {
  KeepAlive client(port, cookie, kVaultHeader);
  DurableSaveFloor floor(notesDir + "/.tarn-vault/epoch-1");
  std::string reply;
  const Figure save = sideBySide(
      12, 20,
      [&](int k) {
        const int slot = (k * 37) % 100;
        if (client.request("POST", "/api/notes", saveBody(slot, revision[slot], k), reply) != 200)
          fail("save: " + reply);
        revision[slot] = nlohmann::json::parse(reply)["revision"];
      },
      [&](int k) {
        floor.save("floor-" + std::to_string((k * 37) % 100), envelope('f', 2048));
      });
  printFigure("vault_save", save);
}

void benchPushes(int port, const std::string& cookie, const std::string& notesDir,
                 std::vector<int64_t>& revision) {
  KeepAlive client(port, cookie, kVaultHeader);
  DurableSaveFloor floor(notesDir + "/.tarn-vault/epoch-1");
  int64_t sequence = 0;
  std::string reply;
  std::vector<double> pushes, floors;
  for (int batch = 0; batch < 10; ++batch) {
    std::string request = R"({"device_id":"bench-device","operations":[)";
    for (int i = 0; i < 100; ++i) {
      ++sequence;
      request += std::string(i ? "," : "") + R"({"client_sequence":)" + std::to_string(sequence) +
                 R"(,"op_id":"op-)" + std::to_string(sequence) +
                 R"(","type":"note.save","note_id":")" + noteID(i) + R"(","base_revision":)" +
                 std::to_string(revision[i]) + R"(,"epoch":1,"summary":)" + envelope('s', 300) +
                 R"(,"body":)" + envelope(static_cast<char>('a' + batch), 2048) + "}";
    }
    request += "]}";

    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) floor.save("floor-" + std::to_string(i), envelope('f', 2048));
    floors.push_back(msSince(start));

    start = Clock::now();
    if (client.request("POST", "/api/sync/push", request, reply) != 200 ||
        reply.find("\"conflict\"") != std::string::npos)
      fail("push: " + reply.substr(0, 300));
    pushes.push_back(msSince(start));
    for (int i = 0; i < 100; ++i) ++revision[i];
  }
  printFigure("vault_push_100_saves", {median(pushes), median(floors)});
}

const char* const kListSQL =
    "SELECT id, summary, filename, pinned, pin_order, created_at, updated_at, revision, epoch"
    " FROM vault_notes ORDER BY updated_at DESC, id DESC LIMIT ?";

// The page must come straight off the index: a sort of all rows would make every page
// cost in proportion to the vault.
void requireIndexedPlan(sqlite3* db) {
  sqlite3_stmt* plan = nullptr;
  if (sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + kListSQL).c_str(), -1, &plan,
                         nullptr) != SQLITE_OK)
    fail("prepare plan");
  sqlite3_bind_int64(plan, 1, 501);
  std::string detail;
  while (sqlite3_step(plan) == SQLITE_ROW)
    detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)) + std::string("; ");
  sqlite3_finalize(plan);
  if (detail.find("idx_vault_notes_updated") == std::string::npos ||
      detail.find("TEMP B-TREE") != std::string::npos)
    fail("listing plan does not use the index: " + detail);
}

void benchList(int port, const std::string& cookie, const std::string& dbPath) {
  sqlite3* raw = nullptr;
  sqlite3_stmt* page = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(raw, kListSQL, -1, &page, nullptr) != SQLITE_OK)
    fail("open floor connection");
  requireIndexedPlan(raw);
  KeepAlive client(port, cookie, kVaultHeader);
  std::string reply;
  const Figure list = sideBySide(
      7, 20,
      [&](int) {
        if (client.request("GET", "/api/notes?limit=500", "", reply) != 200) fail("list: " + reply);
      },
      [&](int) {
        sqlite3_bind_int64(page, 1, 501);
        if (drainRows(page, 9) != 501) fail("short raw page");
      });
  if (nlohmann::json::parse(reply)["notes"].size() != 500) fail("short page");
  printFigure("vault_list_500", list);
  sqlite3_finalize(page);
  sqlite3_close(raw);
}

// 1,000 saves cut short after their commit: a durable stage file and a "replace" row
// each, as a crash leaves them for the next start-up.
class PendingRows {
 public:
  PendingRows(tarn::store::DB& db, std::string notesDir) : db_(db), notesDir_(std::move(notesDir)) {}

  void prepare() {
    auto tx = must(db_.begin(), "begin");
    must(tx.exec("DELETE FROM vault_file_operations"), "clear journal");
    stages_.clear();
    for (int i = 0; i < 1000; ++i) {
      const std::string content = envelope(static_cast<char>('a' + round_ % 26), 2048);
      const std::string stage = ".tarn-vault/epoch-1/.tarn-stage-bench-" + std::to_string(i);
      must(tarn::note::writeFile(notesDir_ + "/" + stage, content), "stage file");
      tarn::store::JournalRow op;
      op.id = "row-" + std::to_string(i);
      op.action = "replace";
      op.noteID = noteID(i);
      op.stageName = stage;
      op.targetName = bodyFile(i);
      op.expectedHash = tarn::note::contentHash(content);
      must(tarn::store::insertJournalRowTx(tx, tarn::store::JournalTable::Vault, op,
                                           "2025-01-01T00:00:00Z"),
           "row");
      stages_.push_back(stage);
    }
    must(tx.commit(), "commit");
    ++round_;
    ::sync();
  }

  // The bare file steps of every row: read the stage, rename it, flush the directory.
  void floor() {
    const std::string dir = notesDir_ + "/.tarn-vault/epoch-1";
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (size_t i = 0; i < stages_.size(); ++i) {
      const std::string stage = notesDir_ + "/" + stages_[i];
      if (!tarn::note::readFile(stage).ok() ||
          ::rename(stage.c_str(), (notesDir_ + "/" + bodyFile(static_cast<int>(i))).c_str()) != 0 ||
          ::fsync(dirFd) != 0)
        fail("floor step");
    }
    ::close(dirFd);
  }

 private:
  tarn::store::DB& db_;
  std::string notesDir_;
  std::vector<std::string> stages_;
  int round_ = 0;
};

void benchRecovery(const std::string& dbPath, const std::string& notesDir) {
  auto db = must(tarn::store::DB::open(dbPath), "open database");
  tarn::server::App app;
  app.db = db.get();
  app.config.notesDir = notesDir;
  PendingRows rows(*db, notesDir);
  // Both sides pay ~1,000 directory flushes a round: three rounds each are enough.
  const Figure recovery = sideBySide(
      3, 1,
      [&](int) {
        std::lock_guard<std::mutex> lock(app.noteMu);
        tarn::journal::Journal journal = tarn::server::vaultJournal(app);
        journal.stageMayRemain();  // as at start-up
        must(journal.recover(), "recover");
      },
      [&](int) { rows.floor(); }, [&] { rows.prepare(); });
  auto conn = db->conn();
  int64_t left = -1;
  must(conn.prepare("SELECT COUNT(*) FROM vault_file_operations")
           .one([&](const tarn::store::Stmt& s) { left = s.int64(0); }),
       "count rows");
  if (left != 0) fail("recovery left " + std::to_string(left) + " rows");
  printFigure("vault_recovery_1000", recovery);
}

}  // namespace

int main() {
  tarn::testing::TempDir dir;
  const std::string notesDir = dir.file("notes");
  const std::string dbPath = dir.file("tarn.db");
  generate(dbPath, notesDir);
  {
    tarn::testing::TarnProcess tarn({{"TARN_DIR", notesDir},
                                     {"TARN_DB", dbPath},
                                     {"PORT", "0"},
                                     {"TARN_NO_BROWSER", "1"}});
    auto port = tarn.waitForPort(std::chrono::seconds(60));
    if (!port) fail("tarn did not start: " + tarn.output());
    const std::string cookie = signInWithProof(*port);
    std::vector<int64_t> revision(100, 1);
    benchList(*port, cookie, dbPath);
    benchSaves(*port, cookie, notesDir, revision);
    benchPushes(*port, cookie, notesDir, revision);
    tarn.signal(SIGTERM);
    tarn.wait();
  }
  benchRecovery(dbPath, notesDir);
  return 0;
}
