// Durability of note saves and deletes in the real `tarn` process: killed with
// SIGKILL at every step between the durable writes of a save and of a delete (the
// fault points of the journal), and at random moments under a stream of saves; after
// each restart every acknowledged save is on disk with exactly its content, the
// database and the files agree, the journal is empty and no stage file is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "httpx/json.h"
#include "note/files.h"
#include "server/notes_api_support.h"
#include "store/db.h"
#include "support/tarn_process.h"
#include "support/temp_dir.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;
using tarn::testing::HttpClient;
using tarn::testing::HttpResponse;

constexpr const char* kPassword = "correct horse battery staple";

// One server process over a fixed directory, started again after every kill.
class Server {
 public:
  explicit Server(const tarn::testing::TempDir& dir) : dir_(dir) {}
  ~Server() { stop(); }

  void start(const std::string& faultPoint = "") {
    std::map<std::string, std::string> env{{"TARN_DIR", dir_.file("notes")},
                                           {"TARN_DB", dir_.file("tarn.db")},
                                           {"TARN_PASSWORD", kPassword},
                                           {"PORT", "0"}};
    if (!faultPoint.empty()) env["TARN_FAULT_POINT"] = faultPoint;
    process_ =
        std::make_unique<tarn::testing::TarnProcess>(env, std::vector<std::string>{"--no-browser"});
    auto port = process_->waitForPort();
    ASSERT_TRUE(port) << process_->output();
    client_ = std::make_unique<HttpClient>(*port);
    auto r = client_->post("/api/login", Json{{"password", kPassword}}.dump(),
                           {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    client_->cookies = "session=" + tarn::testing::cookieFrom(r, "session");
  }

  // Waits for a process that is expected to kill itself; its exit status.
  std::optional<int> waitForDeath() { return process_->wait(std::chrono::seconds(10)); }

  void kill9() {
    if (process_ && process_->running()) process_->kill9();
    if (process_) process_->wait();
  }

  void stop() {
    if (!process_) return;
    kill9();
    process_.reset();
  }

  const HttpClient& client() const { return *client_; }
  tarn::testing::TarnProcess& process() { return *process_; }

 private:
  const tarn::testing::TempDir& dir_;
  std::unique_ptr<tarn::testing::TarnProcess> process_;
  std::unique_ptr<HttpClient> client_;
};

HttpResponse save(const HttpClient& c, const std::string& id, const std::string& content,
                  int64_t base) {
  return tarn::testing::saveNote(c, {{"id", id},
                                     {"title", "T " + id},
                                     {"tags", "x"},
                                     {"content", content},
                                     {"base_revision", base}});
}

struct Acknowledged {
  std::string content;
  int64_t revision = 0;
};

// What a restarted server must show: every listed note with its content and
// revision through the API and on disk, no other note file, an empty journal and no
// stage file. Stops the server before reading the database directly.
void expectConsistent(Server& server, const tarn::testing::TempDir& dir,
                      const std::map<std::string, Acknowledged>& expected) {
  for (const auto& [id, want] : expected) {
    auto r = server.client().get("/api/notes/" + id);
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    auto body = tarn::testing::jsonOf(r);
    EXPECT_EQ(body["content"], want.content) << id;
    EXPECT_EQ(body["revision"], want.revision) << id;
  }
  server.stop();

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.file("notes"))) {
    const std::string name = e.path().filename();
    EXPECT_NE(name.rfind(".tarn-stage-", 0), 0u) << "stage file left: " << name;
    if (name.size() > 3 && name.ends_with(".md")) files.insert(name.substr(0, name.size() - 3));
  }
  auto db = store::DB::open(dir.file("tarn.db"));
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->conn();
  std::set<std::string> rows;
  ASSERT_TRUE(conn.prepare("SELECT id FROM notes")
                  .each([&](const store::Stmt& s) { rows.insert(s.text(0)); })
                  .ok());
  EXPECT_EQ(rows, files) << "note rows and note files disagree";
  std::set<std::string> wantIDs;
  for (const auto& [id, want] : expected) wantIDs.insert(id);
  EXPECT_EQ(rows, wantIDs);
  for (const auto& [id, want] : expected) {
    auto onDisk = note::readFile(dir.file("notes/" + id + ".md"));
    ASSERT_TRUE(onDisk.ok()) << id;
    EXPECT_EQ(*onDisk, want.content) << id;
  }
  int64_t journal = -1;
  ASSERT_TRUE(conn.prepare("SELECT COUNT(*) FROM file_operations")
                  .one([&](const store::Stmt& s) { journal = s.int64(0); })
                  .ok());
  EXPECT_EQ(journal, 0);
}

struct CrashPoint {
  std::string point;
  bool isDelete;
  bool committed;  // the write's transaction committed before the kill
};

TEST(NotesCrash, KilledAtEveryStepOfASaveOrDeleteRecoversOnRestart) {
  const std::vector<CrashPoint> points = {
      {"save.after-stage", false, false},    {"save.after-commit", false, true},
      {"journal.after-rename", false, true}, {"save.after-complete", false, true},
      {"delete.after-commit", true, true},   {"journal.after-remove", true, true},
      {"delete.after-complete", true, true},
  };
  int runs = 0;
  for (const CrashPoint& p : points) {
    SCOPED_TRACE(p.point);
    tarn::testing::TempDir dir;
    Server server(dir);
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_EQ(save(server.client(), "victim", "acknowledged one", 0).status, 200);
    ASSERT_EQ(save(server.client(), "bystander", "never touched", 0).status, 200);
    server.kill9();  // an idle kill loses nothing acknowledged either
    ++runs;

    ASSERT_NO_FATAL_FAILURE(server.start(p.point));
    HttpResponse cut =
        p.isDelete ? tarn::testing::deleteNote(server.client(), "victim", "?base_revision=1")
                   : save(server.client(), "victim", "never acknowledged", 1);
    EXPECT_NE(cut.status, 200) << "the write was acknowledged before its crash point";
    auto status = server.waitForDeath();
    ASSERT_TRUE(status) << "the server did not die at " << p.point;
    EXPECT_EQ(*status, -SIGKILL);
    EXPECT_NE(server.process().output().find("fault point reached: " + p.point), std::string::npos);
    ++runs;

    ASSERT_NO_FATAL_FAILURE(server.start());
    ++runs;
    std::map<std::string, Acknowledged> expected{{"bystander", {"never touched", 1}}};
    if (!p.isDelete)
      expected["victim"] =
          p.committed ? Acknowledged{"never acknowledged", 2} : Acknowledged{"acknowledged one", 1};
    else if (!p.committed)
      expected["victim"] = {"acknowledged one", 1};
    if (p.isDelete && p.committed) {
      auto gone = server.client().get("/api/notes/victim");
      EXPECT_EQ(gone.status, 404);
    }
    // The note is writable again (nothing was left blocked).
    if (expected.count("victim")) {
      const int64_t next = expected["victim"].revision + 1;
      ASSERT_EQ(save(server.client(), "victim", "after restart", next - 1).status, 200);
      expected["victim"] = {"after restart", next};
    }
    expectConsistent(server, dir, expected);
  }
  std::printf("notes crash: %zu crash points, %d server runs\n", points.size(), runs);
}

// Saves from a single writer, killed at random moments: every acknowledged save
// survives; the one in flight at the kill is either fully there or not at all.
TEST(NotesCrash, RandomKillsDuringSavesLoseNoAcknowledgedSave) {
  constexpr int kRounds = 12;
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  tarn::testing::TempDir dir;
  Server server(dir);
  std::mt19937 rng(4242);
  std::map<std::string, Acknowledged> acked;
  int kills = 0;
  int saves = 0;
  // After a kill, the save that was in flight either committed (one revision more,
  // its own content) or left no trace; every acknowledged save must be there.
  auto reconcile = [&] {
    for (const std::string& id : ids) {
      auto r = server.client().get("/api/notes/" + id);
      if (!acked.count(id)) {
        if (r.status == 200) {
          auto body = tarn::testing::jsonOf(r);
          EXPECT_EQ(body["revision"], 1) << id;
          acked[id] = {body["content"].get<std::string>(), 1};
        }
        continue;
      }
      ASSERT_EQ(r.status, 200) << id;
      auto body = tarn::testing::jsonOf(r);
      const int64_t revision = body["revision"].get<int64_t>();
      const std::string content = body["content"].get<std::string>();
      if (revision == acked[id].revision) {
        EXPECT_EQ(content, acked[id].content) << id << " lost or changed its acknowledged save";
      } else {
        EXPECT_EQ(revision, acked[id].revision + 1) << id;
        EXPECT_EQ(content.rfind(id + " round ", 0), 0u) << id;
        acked[id] = {content, revision};
      }
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(server.start());
    reconcile();

    const pid_t pid = server.process().pid();
    const auto delay = std::chrono::milliseconds(20 + rng() % 180);
    std::atomic<bool> stop{false};
    std::thread killer([&] {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(pid, SIGKILL);
    });
    for (int i = 0; i < 10000; ++i) {
      const std::string& id = ids[static_cast<size_t>(i) % ids.size()];
      const int64_t base = acked.count(id) ? acked[id].revision : 0;
      const std::string content = id + " round " + std::to_string(round) + " save " +
                                  std::to_string(i) + "\n" + std::string(rng() % 4096, 'x');
      auto r = save(server.client(), id, content, base);
      if (r.status != 200) break;  // killed
      acked[id] = {content, base + 1};
      ++saves;
    }
    stop = true;
    killer.join();
    if (server.process().wait(std::chrono::seconds(5))) ++kills;
    server.stop();
  }
  ASSERT_NO_FATAL_FAILURE(server.start());
  reconcile();
  expectConsistent(server, dir, acked);
  std::printf("notes crash: %d random kills, %d acknowledged saves checked\n", kills, saves);
}

}  // namespace
}  // namespace tarn::server
