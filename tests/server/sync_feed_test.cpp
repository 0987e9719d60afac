// The change feed over HTTP: paging, the reset signal after pruning, parameter
// validation, the instance identity, and one snapshot per page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/notes_api_support.h"
#include "store/changes.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::TestServer;
using testing::jsonOf;

// Starts a fresh server for each test and reads its change feed as a signed-in client. Most tests
// insert rows straight into sync_changes, so they choose the exact sequences, then fetch a page
// through a helper that expects status 200 and parses the body. Tests of refusals or exact bytes
// call the client themselves, one test makes its rows through the note API, and the pruning test
// reads through the store while a second thread deletes.
class SyncFeed : public ::testing::Test {
 protected:
  SyncFeed() : client_(testing::signedInClient(server_)) {}

  // Appends change rows with the given sequences (ascending), directly.
  void addChanges(int64_t from, int64_t to) {
    // One transaction makes the rows appear together. A failed ASSERT leaves only this helper, so
    // the calling test still runs on.
    auto tx = server_.app().db->begin();
    ASSERT_TRUE(tx.ok());
    for (int64_t s = from; s <= to; ++s) {
      // Every tenth row is a deletion: 9 is stored as live, 10 as deleted.
      ASSERT_TRUE(tx->exec("INSERT INTO sync_changes (sequence, note_id, revision, deleted, "
                           "changed_at) VALUES (?, ?, 1, ?, '2025-03-01T09:30:00Z')",
                           s, "n" + std::to_string(s), s % 10 == 0)
                      .ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  Json feed(const std::string& query) {
    auto r = client_.get("/api/sync" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  }

  std::vector<int64_t> sequences(const Json& page) {
    std::vector<int64_t> out;
    for (const Json& c : page["changes"]) out.push_back(c["sequence"]);
    return out;
  }

  // Must stay declared before client_, whose initializer signs in against this server.
  TestServer server_;
  HttpClient client_;
};

TEST_F(SyncFeed, PagesThroughTheFeedAndReportsTheInstance) {
  addChanges(1, 250);
  Json first = feed("?since=0&limit=100");
  ASSERT_EQ(first["changes"].size(), 100u);
  EXPECT_EQ(first["changes"][0]["sequence"], 1);
  EXPECT_EQ(first["nextSequence"], 100);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_FALSE(first.contains("resetRequired"));
  EXPECT_EQ(first["instance_id"], server_.app().instanceID);
  EXPECT_EQ(first["instance_id"].get<std::string>().size(), 32u);

  // Without a limit the default of 100 applies, and only 50 rows remain after 200.
  Json tail = feed("?since=200");
  EXPECT_EQ(sequences(tail).front(), 201);
  EXPECT_EQ(sequences(tail).back(), 250);
  EXPECT_EQ(tail["hasMore"], false);
  EXPECT_EQ(tail["nextSequence"], 250);

  // Rows 151 to 250 fill the page exactly, so a full page alone must not be taken to mean that
  // more follow.
  Json exact = feed("?since=150&limit=100");
  EXPECT_EQ(exact["changes"].size(), 100u);
  EXPECT_EQ(exact["hasMore"], false);

  EXPECT_EQ(feed("")["changes"].size(), 100u);  // default limit
  // Empty values count as absent parameters, not as malformed ones.
  EXPECT_EQ(feed("?since=&limit=")["changes"].size(), 100u);
  EXPECT_EQ(feed("?limit=500")["changes"].size(), 250u);
}

TEST_F(SyncFeed, ChangeRowsCarryTheirFieldsInOrder) {
  addChanges(9, 10);
  // The raw text is compared, so key order and the final newline count too.
  auto r = client_.get("/api/sync?since=8");
  EXPECT_EQ(r.body,
            "{\"changes\":[{\"sequence\":9,\"note_id\":\"n9\",\"revision\":1,\"deleted\":false,"
            "\"changed_at\":\"2025-03-01T09:30:00Z\"},{\"sequence\":10,\"note_id\":\"n10\","
            "\"revision\":1,\"deleted\":true,\"changed_at\":\"2025-03-01T09:30:00Z\"}],"
            "\"nextSequence\":10,\"hasMore\":false,\"instance_id\":\"" +
                server_.app().instanceID + "\"}\n");
}

TEST_F(SyncFeed, ACallerBehindThePrunedHistoryMustReset) {
  addChanges(5001, 5010);
  // The oldest row is 5001, so a caller at 5000 has missed nothing, while one at 4999 would need
  // the vanished 5000.
  Json served = feed("?since=5000");
  EXPECT_EQ(sequences(served).front(), 5001);
  EXPECT_FALSE(served.contains("resetRequired"));

  Json reset = feed("?since=4999");
  EXPECT_EQ(reset["changes"], Json::array());
  EXPECT_EQ(reset["resetRequired"], true);
  // The reset still hands out the newest sequence, from which the caller can go on.
  EXPECT_EQ(reset["nextSequence"], 5010);
  EXPECT_EQ(reset["hasMore"], false);
}

TEST_F(SyncFeed, AnEmptyFeedOrASinceBeyondTheEndEchoesSince) {
  Json empty = feed("?since=42");
  EXPECT_EQ(empty["changes"], Json::array());
  EXPECT_EQ(empty["nextSequence"], 42);
  EXPECT_FALSE(empty.contains("resetRequired"));
  addChanges(1, 3);
  // The cursor is not pulled back to 3, the last existing row.
  EXPECT_EQ(feed("?since=99")["nextSequence"], 99);
}

TEST_F(SyncFeed, RefusesMalformedParameters) {
  // The last value does not fit in 64 bits and must be refused, not wrapped.
  for (const char* q : {"?since=-1", "?since=abc", "?since=1.5", "?since=99999999999999999999"}) {
    SCOPED_TRACE(q);
    auto r = client_.get(std::string("/api/sync") + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(jsonOf(r)["code"], "invalid_sync_sequence");
  }
  for (const char* q : {"?limit=0", "?limit=501", "?limit=x", "?limit=-5"}) {
    SCOPED_TRACE(q);
    auto r = client_.get(std::string("/api/sync") + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(jsonOf(r)["code"], "invalid_page_limit");
  }
}

TEST_F(SyncFeed, NoteWritesAppearInTheFeed) {
  auto saved = testing::saveNote(client_, {{"content", "a"}});
  const std::string id = jsonOf(saved)["id"];
  // Creation made revision 1, so the deletion names it as base and becomes revision 2, with a feed
  // row of its own.
  ASSERT_EQ(testing::deleteNote(client_, id, "?base_revision=1").status, 204);
  Json page = feed("?since=0");
  ASSERT_EQ(page["changes"].size(), 2u);
  EXPECT_EQ(page["changes"][0]["note_id"], id);
  EXPECT_EQ(page["changes"][0]["deleted"], false);
  EXPECT_EQ(page["changes"][1]["revision"], 2);
  EXPECT_EQ(page["changes"][1]["deleted"], true);
}

// Pruning that commits while pages are read never makes a page skip a change
// without saying "resetRequired": each page is one snapshot of bounds and rows.
TEST_F(SyncFeed, PruningDuringReadsNeverSkipsSilently) {
  addChanges(1, 2000);
  std::atomic<bool> done{false};
  std::thread pruner([&] {
    // The last cut is 1898, so later rows always survive. A failed attempt is harmless because the
    // next, larger cut covers the same rows.
    for (int64_t cut = 1; cut <= 1900 && !done; cut += 7) {
      auto tx = server_.app().db->begin();
      if (!tx.ok()) continue;
      (void)tx->exec("DELETE FROM sync_changes WHERE sequence <= ?", cut);
      (void)tx->commit();
    }
  });
  for (int round = 0; round < 200; ++round) {
    const int64_t since = round * 5;
    auto page = store::listSyncChanges(*server_.app().db, since, 50);
    ASSERT_TRUE(page.ok());
    if (page->resetRequired || page->changes.empty()) continue;
    // Served rows must start right after since: nothing in between was skipped.
    EXPECT_EQ(page->changes.front().sequence, since + 1) << "since " << since;
  }
  // Ends the pruner early; it must be joined before the fixture destroys the server it uses.
  done = true;
  pruner.join();
}

}  // namespace
}  // namespace tarn::server
