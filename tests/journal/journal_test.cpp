// The note journal: saves and deletes, crashes at every step between their durable
// writes (a forked writer killed with SIGKILL at a fault point, then recovery as at
// start-up), failure counting, quarantine and the resolution of rows that can never
// complete, the sweep of working files, the write gate and the content cache's
// freshness.
#include "journal/plaintext_notes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "httpx/json.h"
#include "note/cache.h"
#include "journal/journal.h"
#include "note/files.h"
#include "server/app.h"
#include "server/journals.h"
#include "store/migrations.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;

// The plaintext note writes of an App, through its journal and content cache.
Result<store::Note> saveNote(App& app, std::string_view id, std::string_view title,
                             std::string_view tags, std::string_view content,
                             std::optional<int64_t> base) {
  return journal::saveNoteWithFileOperation(plaintextJournal(app), app.noteCache.get(), id, title,
                                            tags, content, base);
}
Status deleteNote(App& app, std::string_view id, std::optional<int64_t> base) {
  return journal::deleteNoteWithFileOperation(plaintextJournal(app), app.noteCache.get(), id,
                                              base);
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    notesDir_ = dir_.file("notes");
    fs::create_directory(notesDir_);
    dbPath_ = dir_.file("tarn.db");
    open();
  }

  // A fresh connection and App over the same files: what a restarted server sees.
  void open() {
    app_.reset();
    db_.reset();
    auto opened = store::DB::open(dbPath_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
    Status st = store::initDB(*db_, "");
    ASSERT_TRUE(st.ok()) << st.error().message();
    app_ = std::make_unique<App>();
    app_->db = db_.get();
    app_->config.notesDir = notesDir_;
    app_->noteCache = std::make_shared<note::Cache>();
  }

  void close() {
    app_.reset();
    db_.reset();
  }

  App& app() { return *app_; }
  Status recover() { return plaintextJournal(app()).recover(); }
  note::Cache& cache() { return *app_->noteCache; }

  int64_t save(const std::string& id, const std::string& content, std::optional<int64_t> base) {
    auto saved = saveNote(app(), id, "Title " + id, " b, a ,b", content, base);
    EXPECT_TRUE(saved.ok()) << saved.error().message();
    return saved.ok() ? saved->revision : -1;
  }

  // Runs a writer in a child process, over its own connection, with the fault point
  // armed; true when it died of SIGKILL (the point was reached).
  bool crashAt(const std::string& point, const std::function<void(App&)>& write) {
    close();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TARN_FAULT_POINT", point.c_str(), 1);
      auto childDB = store::DB::open(dbPath_);
      if (!childDB.ok()) ::_exit(2);
      App child;
      child.db = childDB->get();
      child.config.notesDir = notesDir_;
      child.noteCache = std::make_shared<note::Cache>();
      write(child);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    open();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::optional<std::string> noteFile(const std::string& id) {
    auto content = note::readFile(notesDir_ + "/" + id + ".md");
    if (!content.ok()) return std::nullopt;
    return *content;
  }

  std::vector<std::string> stageFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(notesDir_)) {
      const std::string name = e.path().filename();
      if (name.rfind(".tarn-stage-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  int64_t queryInt(const std::string& sql, std::string_view arg = "") {
    auto conn = db_->conn();
    int64_t value = -1;
    auto stmt = conn.prepare(sql);
    if (!arg.empty()) stmt.bind(arg);
    EXPECT_TRUE(stmt.one([&](const store::Stmt& s) { value = s.int64(0); }).ok());
    return value;
  }

  int64_t journalRows() { return queryInt("SELECT COUNT(*) FROM file_operations"); }

  struct Row {
    int64_t failures = -1;
    bool quarantined = false;
    std::string lastError;
  };
  Row row(const std::string& id) {
    auto conn = db_->conn();
    Row r;
    EXPECT_TRUE(conn.prepare("SELECT failure_count, quarantined, last_error FROM file_operations"
                             " WHERE id = ?")
                    .bind(id)
                    .one([&](const store::Stmt& s) {
                      r.failures = s.int64(0);
                      r.quarantined = s.int64(1) != 0;
                      r.lastError = s.text(2);
                    })
                    .ok());
    return r;
  }

  void addRow(const std::string& id, const std::string& action, const std::string& noteID,
              const std::string& stage, const std::string& hash) {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    store::JournalRow row{id, action, noteID, stage, "", hash};
    ASSERT_TRUE(plaintextJournal(app()).record(*tx, row).ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(notesDir_ + "/" + name, std::ios::binary) << content;
  }

  tarn::testing::TempDir dir_;
  std::string notesDir_;
  std::string dbPath_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<App> app_;
};

TEST_F(Journal, SaveWritesTheFileTheRowAndTheCache) {
  const mode_t oldMask = ::umask(022);
  auto saved = saveNote(app(), "n", "Hello", " b, a ,b", "# v1\n", 0);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->revision, 1);
  EXPECT_EQ(saved->tags, "b,a");
  EXPECT_EQ(saved->filename, "n.md");
  EXPECT_EQ(noteFile("n"), "# v1\n");
  struct stat st {};
  ASSERT_EQ(::stat((notesDir_ + "/n.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(oldMask);
  EXPECT_EQ(*cache().get("n"), "# v1\n");

  EXPECT_EQ(save("n", "# v2\n", 1), 2);
  EXPECT_EQ(noteFile("n"), "# v2\n");
  EXPECT_EQ(*cache().get("n"), "# v2\n");
  EXPECT_EQ(journalRows(), 0);
  EXPECT_TRUE(stageFiles().empty());

  // Without a base revision (the caller's choice) the save still advances.
  EXPECT_EQ(save("n", "# v3\n", std::nullopt), 3);
}

TEST_F(Journal, AConflictChangesNothing) {
  save("n", "v1", 0);
  auto stale = saveNote(app(), "n", "t", "", "v2", 0);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().is(ErrorKind::RevisionConflict));
  auto fresh = saveNote(app(), "never", "t", "", "v", 3);
  EXPECT_TRUE(fresh.error().is(ErrorKind::RevisionConflict));
  Status del = deleteNote(app(), "n", 7);
  EXPECT_TRUE(del.error().is(ErrorKind::RevisionConflict));

  EXPECT_EQ(noteFile("n"), "v1");
  EXPECT_FALSE(noteFile("never"));
  EXPECT_EQ(queryInt("SELECT revision FROM notes WHERE id = ?", "n"), 1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM sync_changes"), 1);
  EXPECT_EQ(journalRows(), 0);
  EXPECT_TRUE(stageFiles().empty());
}

TEST_F(Journal, DeleteRemovesFileRowAndCacheAndLeavesATombstone) {
  save("n", "v1", 0);
  ASSERT_TRUE(deleteNote(app(), "n", 1).ok());
  EXPECT_FALSE(noteFile("n"));
  EXPECT_EQ(cache().get("n"), nullptr);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(queryInt("SELECT MAX(revision) FROM sync_changes WHERE deleted = 1"), 2);
  EXPECT_EQ(journalRows(), 0);

  // Again: the tombstone makes it a conflict; without a base it is simply missing.
  EXPECT_TRUE(deleteNote(app(), "n", 1).error().is(ErrorKind::RevisionConflict));
  EXPECT_TRUE(
      deleteNote(app(), "n", std::nullopt).error().is(ErrorKind::NotFound));
}

struct CrashCase {
  std::string point;
  bool isDelete;
  bool committed;
  int64_t rowsAtCrash;   // journal rows the crash leaves
  size_t stagesAtCrash;  // stage files the crash leaves
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.point; }

class JournalCrash : public Journal, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(JournalCrash, RecoveryMakesFilesAgreeWithTheDatabase) {
  const CrashCase& c = GetParam();
  save("n", "version one", 0);
  const bool killed = crashAt(c.point, [&](App& child) {
    if (c.isDelete)
      (void)deleteNote(child, "n", 1);
    else
      (void)saveNote(child, "n", "t", "", "version two", 1);
  });
  ASSERT_TRUE(killed) << "fault point " << c.point << " was not reached";
  EXPECT_EQ(journalRows(), c.rowsAtCrash);
  EXPECT_EQ(stageFiles().size(), c.stagesAtCrash);

  // The restarted server's recovery.
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(journalRows(), 0);
  EXPECT_TRUE(stageFiles().empty());
  const int64_t revision = queryInt("SELECT COALESCE(MAX(revision), 0) FROM sync_changes");
  if (c.isDelete && c.committed) {
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM notes"), 0);
    EXPECT_FALSE(noteFile("n"));
    EXPECT_EQ(revision, 2);
    return;
  }
  const bool changed = !c.isDelete && c.committed;
  EXPECT_EQ(queryInt("SELECT revision FROM notes WHERE id = ?", "n"), changed ? 2 : 1);
  EXPECT_EQ(noteFile("n"), changed ? "version two" : "version one");
  // Nothing is left blocked: the next write goes through.
  EXPECT_EQ(save("n", "version three", changed ? 2 : 1), changed ? 3 : 2);
  EXPECT_EQ(noteFile("n"), "version three");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, JournalCrash,
                         ::testing::Values(CrashCase{"save.after-stage", false, false, 0, 1},
                                           CrashCase{"save.after-commit", false, true, 1, 1},
                                           CrashCase{"journal.after-rename", false, true, 1, 0},
                                           CrashCase{"save.after-complete", false, true, 0, 0},
                                           CrashCase{"delete.after-commit", true, true, 1, 0},
                                           CrashCase{"journal.after-remove", true, true, 1, 0},
                                           CrashCase{"delete.after-complete", true, true, 0, 0}),
                         [](const auto& info) {
                           std::string name = info.param.point;
                           for (char& ch : name)
                             if (ch == '.' || ch == '-') ch = '_';
                           return name;
                         });

struct FailureCase {
  std::string name;
  std::string action;
  std::string noteID;
  std::string stage;       // row's stage name
  std::string stageBody;   // written under `stage` when non-empty
  std::string targetBody;  // written as the note file when non-empty
  bool withHash;           // expected hash = hash of "wanted"
  std::string error;       // last_error, or its prefix when it ends in ": "
};

// Rows that no retry can ever complete (ErrorKind::Damaged) are counted twice like
// any failure, and resolved at the third: here no note row exists for them, so the
// rows simply go, and every note they name is writable again.
TEST_F(Journal, RowsThatCanNeverCompleteGoAtTheirThirdFailure) {
  const std::string stage = ".tarn-stage-0123";
  const std::vector<FailureCase> cases = {
      {"damaged stage", "replace", "a", stage, "damaged", "", true,
       "staged replacement hash does not match"},
      {"target differs", "replace", "b", stage + "b", "", "other", true,
       "staged replacement target hash does not match"},
      {"target missing too", "replace", "c", stage + "c", "", "", true,
       "staged replacement is missing: "},
      {"no hash to check", "replace", "d", stage + "d", "", "", false,
       "staged replacement is missing and has no expected hash"},
      {"directory in stage name", "replace", "e", stage + "/../x", "", "", true,
       "invalid staged file name"},
      {"no stage prefix", "replace", "f", "stage-0123", "", "", true, "invalid staged file name"},
      {"bad note id", "replace", "../g", stage, "", "", true, "invalid file operation note id"},
      {"unknown action", "rename", "h", "", "", "", false, "unknown file operation"},
  };
  for (const FailureCase& c : cases) {
    if (!c.stageBody.empty()) writeFile(c.stage, c.stageBody);
    if (!c.targetBody.empty()) writeFile(c.noteID + ".md", c.targetBody);
    addRow("row-" + c.name, c.action, c.noteID, c.stage,
           c.withHash ? note::contentHash("wanted") : "");
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(recover().ok());
    for (const FailureCase& c : cases) {
      const Row r = row("row-" + c.name);
      EXPECT_EQ(r.failures, attempt) << c.name;
      EXPECT_FALSE(r.quarantined) << c.name;
      if (c.error.ends_with(": ")) {
        EXPECT_EQ(r.lastError.rfind(c.error, 0), 0u) << c.name << ": " << r.lastError;
        EXPECT_NE(r.lastError.find("no such file"), std::string::npos) << r.lastError;
      } else {
        EXPECT_EQ(r.lastError, c.error) << c.name;
      }
    }
    EXPECT_TRUE(*plaintextJournal(app()).blocked("a"));
  }
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(journalRows(), 0);
  EXPECT_FALSE(*plaintextJournal(app()).blocked("a"));
  EXPECT_EQ(noteFile("b"), "other");  // a file no row may write is left as it is
}

// A crash after a save's commit, and then the disk damaged its stage file: the text of
// revision 2 exists nowhere on the server. At the third failure the note moves on to
// revision 3 holding what its file holds, revision 2 is reported lost (the device that
// saved it still has its text), and the damaged stage's words become a conflict copy.
// A note whose very first file was lost this way gets an empty file. A crash inside
// the resolution leaves it to the next start-up, with the same outcome.
TEST_F(Journal, ADamagedRowIsResolvedWithoutLosingWhatIsLeft) {
  struct Case {
    const char* name;
    bool existed;       // revision 1 was written before the crash
    const char* crash;  // a crash point inside the resolution, or ""
  } cases[] = {{"an edit", true, ""},
               {"a new note", false, ""},
               {"an edit, killed after staging", true, "resolve.after-stage"},
               {"a new note, killed after the commit", false, "resolve.after-commit"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "note" + std::to_string(round++);
    if (c.existed) save(id, "version one", 0);
    const int64_t base = c.existed ? 1 : 0;
    ASSERT_TRUE(crashAt("save.after-commit", [&](App& child) {
      (void)saveNote(child, id, "My note", "home", "version two", base);
    }));
    ASSERT_EQ(stageFiles().size(), 1u);
    writeFile(stageFiles()[0], "version tw\xff damaged");
    if (*c.crash) {
      ASSERT_TRUE(crashAt(c.crash, [&](App& child) {
        for (int attempt = 1; attempt <= 3; ++attempt) (void)plaintextJournal(child).recover();
      }));
      // What the restarted server does: recovery, then every quarantined row again.
      ASSERT_TRUE(recover().ok());
      ASSERT_TRUE(plaintextJournal(app()).retryQuarantined(std::chrono::system_clock::now(), true).ok());
    } else {
      for (int attempt = 1; attempt <= 3; ++attempt) ASSERT_TRUE(recover().ok());
    }

    EXPECT_EQ(journalRows(), 0);
    EXPECT_TRUE(stageFiles().empty());
    const int64_t lost = base + 1;
    EXPECT_EQ(queryInt("SELECT revision FROM notes WHERE id = ?", id), lost + 1);
    EXPECT_EQ(queryInt("SELECT revision FROM lost_note_revisions WHERE note_id = ?", id), lost);
    EXPECT_EQ(noteFile(id), c.existed ? "version one" : "");
    std::vector<std::string> copies;
    {
      auto conn = db_->conn();
      EXPECT_TRUE(conn.prepare("SELECT id FROM notes WHERE title = 'My note (conflict copy)'"
                               " AND tags = 'home'")
                      .each([&](const store::Stmt& s) { copies.push_back(s.text(0)); })
                      .ok());
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(noteFile(copies[0]), "version tw\xEF\xBF\xBD damaged");
      ASSERT_TRUE(conn.exec("DELETE FROM notes WHERE id = ?", copies[0]).ok());
    }
    // The note takes writes again at its new revision.
    EXPECT_EQ(save(id, "version four", lost + 1), lost + 2);
  }
}

TEST_F(Journal, CompletedRowsNeedNoFileWork) {
  // A replace whose rename already happened, and a delete whose file is gone.
  writeFile("done.md", "wanted");
  addRow("r1", "replace", "done", ".tarn-stage-gone", note::contentHash("wanted"));
  addRow("r2", "delete", "gone", "", "");
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(journalRows(), 0);
  EXPECT_EQ(noteFile("done"), "wanted");
}

TEST_F(Journal, TheSweepRemovesOnlyUnnamedWorkingFiles) {
  writeFile(".tarn-stage-named", "kept for its row");
  writeFile(".tarn-stage-stray", "left by a write that never committed");
  writeFile(".tarn-0123456789abcdef", "a WriteFile temporary left by a crash");
  writeFile(".tarn-temp", "not a name the server makes");
  writeFile(".tarn-stage", "no suffix: not a stage file");
  fs::create_directory(notesDir_ + "/.tarn-stage-dir");
  // A directory squatting on the note file's name: the row fails until it goes.
  fs::create_directories(notesDir_ + "/n.md/blocker");
  addRow("q", "replace", "n", ".tarn-stage-named", note::contentHash("kept for its row"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(recover().ok());
  ASSERT_TRUE(row("q").quarantined);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(notesDir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tarn-stage", ".tarn-stage-dir", ".tarn-stage-named",
                                            ".tarn-temp", "n.md"}));
}

// The sweep lists the whole directory, so it runs at start-up and again only after
// this process failed to remove a stage file of its own.
TEST_F(Journal, TheSweepRunsAtStartAndWhenAStageFileMayRemain) {
  ASSERT_TRUE(recover().ok());
  EXPECT_FALSE(app().plaintextJournalState.sweepDue.load());
  writeFile(".tarn-stage-later", "x");
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(stageFiles().size(), 1u);
  plaintextJournal(app()).stageMayRemain();
  ASSERT_TRUE(recover().ok());
  EXPECT_TRUE(stageFiles().empty());
}

// A save whose staging fails and whose clean-up of the partial stage file fails too
// leaves an orphan: the next write's recovery must sweep for it.
TEST_F(Journal, AnOrphanWhoseCleanupFailedIsSweptByTheNextWrite) {
  ASSERT_TRUE(recover().ok());
  ASSERT_FALSE(app().plaintextJournalState.sweepDue.load());
  ::setenv("TARN_FAULT_FAIL", "stage.flush,stage.cleanup", 1);
  auto failed = saveNote(app(), "n", "t", "", "text", 0);
  ::unsetenv("TARN_FAULT_FAIL");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(stageFiles().size(), 1u);
  EXPECT_EQ(journalRows(), 0);

  testing::RecordingWriter w;
  journal::Journal journal = plaintextJournal(app());
  ASSERT_TRUE(prepareNoteWrite(w, journal, "m"));
  EXPECT_TRUE(stageFiles().empty());
  save("m", "fine", 0);
  EXPECT_TRUE(stageFiles().empty());
}

TEST_F(Journal, PrepareRefusesOnlyTheBlockedNote) {
  writeFile(".tarn-stage-x", "x");
  fs::create_directories(notesDir_ + "/stuck.md/blocker");
  addRow("q", "replace", "stuck", ".tarn-stage-x", note::contentHash("x"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(recover().ok());

  testing::RecordingWriter blocked;
  journal::Journal journal = plaintextJournal(app());
  EXPECT_FALSE(prepareNoteWrite(blocked, journal, "stuck"));
  EXPECT_EQ(blocked.status(), 503);
  auto body = json::parse(blocked.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["code"], "note_file_recovery_blocked");
  EXPECT_EQ((*body)["error"], "note file recovery requires attention");
  EXPECT_EQ((*body)["note_id"], "stuck");

  testing::RecordingWriter other;
  EXPECT_TRUE(prepareNoteWrite(other, journal, "fine"));
  EXPECT_FALSE(other.headerWritten());
}

TEST_F(Journal, TheCacheNeverServesTextOlderThanTheFile) {
  save("n", "v1", 0);
  // A directory in the note file's place makes the rename fail after the commit.
  fs::remove(notesDir_ + "/n.md");
  fs::create_directories(notesDir_ + "/n.md/blocker");
  auto failed = saveNote(app(), "n", "t", "", "v2", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(queryInt("SELECT revision FROM notes WHERE id = ?", "n"), 2);
  EXPECT_EQ(cache().get("n"), nullptr);
  EXPECT_EQ(journalRows(), 1);

  // A reader caches what it finds meanwhile; a failed recovery drops it again...
  cache().set("n", "v1");
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(cache().get("n"), nullptr);

  // ...and so does the recovery that finally completes the row.
  fs::remove_all(notesDir_ + "/n.md");
  cache().set("n", "v1");
  ASSERT_TRUE(recover().ok());
  EXPECT_EQ(journalRows(), 0);
  EXPECT_EQ(cache().get("n"), nullptr);
  EXPECT_EQ(noteFile("n"), "v2");
}

}  // namespace
}  // namespace tarn::server
