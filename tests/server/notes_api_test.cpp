// The notes API over real HTTP against the real server: create, read, list, page,
// search, batch reads, delete, tags; every refusal's status and code; the vault-mode
// routing; and the journal rules that keep reads from ever pairing a revision with
// older text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/clock.h"
#include "note/files.h"
#include "server/plaintext_write.h"
#include "server/notes_handlers.h"
#include "server/sync_push_support.h"
#include "store/notes.h"
#include "store/journal.h"
#include "server/notes_api_support.h"
#include "support/recording_writer.h"

namespace tarn::server {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;
using testing::deleteNote;
using testing::jsonOf;
using testing::saveNote;
using testing::expectError;

// GoogleTest builds a new fixture for each test, so tests may assert exact note and file counts.
// Besides HTTP, tests reach through server_ to the note files, the cache and the database to set
// up states the API would not produce by itself.
class NotesAPI : public ::testing::Test {
 protected:
  NotesAPI() : client_(testing::signedInClient(server_)) {}

  // Creates a note through the API and returns its JSON.
  Json create(const std::string& title, const std::string& content,
              const std::string& tags = "") {
    // Sends neither id nor base_revision, so the server picks the id and the note starts at
    // revision 1. Tests that save again pass that 1 as their base.
    auto r = saveNote(client_, {{"title", title}, {"content", content}, {"tags", tags}});
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the caller still gets the parsed error body.
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  }

  std::string notePath(const std::string& id) { return server_.notesDir() + "/" + id + ".md"; }

  // Leaves the state a crash between a save's commit and its rename leaves: the
  // index at the next revision with a "replace" row whose stage file holds staged.
  void commitWithoutRename(const std::string& id, const std::string& staged,
                           const std::string& expectedContent) {
    // The stage file comes first because the journal row below records where it is. The note's own
    // file is left untouched throughout.
    auto stage = note::stageFile(server_.notesDir(), staged);
    ASSERT_TRUE(stage.ok());
    auto tx = server_.app().db->begin();
    ASSERT_TRUE(tx.ok());
    // Raises the note's revision and also replaces its title with "t" and its tags with nothing. A
    // later conflict copy is therefore titled after "t", not after the title given to create.
    ASSERT_TRUE(store::upsertNoteTx(*tx, id, "t", id + ".md", "", nowTimestamp()).ok());
    // The hash is taken from expectedContent, not from staged. Equal arguments give a row that
    // recovery can finish; different ones give a row whose stage never matches its hash.
    store::JournalRow op{"op" + id, "replace", id, *stage, "", note::contentHash(expectedContent)};
    ASSERT_TRUE(
        store::insertJournalRowTx(*tx, store::JournalTable::Notes, op, nowTimestamp()).ok());
    // Index and journal row become visible together, while the note file still holds the older
    // text.
    ASSERT_TRUE(tx->commit().ok());
  }

  // Must stay declared before client_: members are constructed in declaration order, and client_
  // is built from a running server_. Destruction runs in reverse, so the client goes first.
  TestServer server_;
  HttpClient client_;
};

TEST_F(NotesAPI, CreateReadUpdateDeleteRoundTrip) {
  // The untidy tags show the normalisation: " b , a,b " is split at commas, trimmed and stripped
  // of the second b, leaving "b,a" in order of first appearance.
  Json created = create("First", "# Hello\n", " b , a,b ");
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(created["revision"], 1);
  EXPECT_EQ(created["filename"], id + ".md");
  EXPECT_EQ(created["tags"], "b,a");
  // A save answers with the note's record but does not echo the text back.
  EXPECT_FALSE(created.contains("content"));
  EXPECT_FALSE(created.contains("pin_order"));

  auto got = client_.get("/api/notes/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(jsonOf(got)["content"], "# Hello\n");
  // Keys in the record's order, content last.
  EXPECT_EQ(got.body.find("{\"id\":"), 0u) << got.body;
  // Checked on the raw body, since comparing parsed values would not show the order in which keys
  // were sent.
  EXPECT_NE(got.body.find("\"revision\":1,\"content\":"), std::string::npos) << got.body;

  auto updated = saveNote(client_, {{"id", id}, {"title", "First"}, {"content", "v2"},
                                    {"base_revision", 1}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(jsonOf(updated)["revision"], 2);
  EXPECT_EQ(jsonOf(client_.get("/api/notes/" + id))["content"], "v2");
  // Reads the file directly, so a correct answer served from the note cache cannot hide a save
  // that never reached the disk.
  std::ifstream file(notePath(id));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "v2");

  auto gone = deleteNote(client_, id, "?base_revision=2");
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_FALSE(std::filesystem::exists(notePath(id)));
  expectError(client_.get("/api/notes/" + id), 404, "note_not_found");

  // Deleting counts as a revision of its own: 1 for the create, 2 for the update, 3 for the
  // delete. Repeating the request with base 2 is thus a conflict with revision 3 rather than a
  // 404.
  auto again = deleteNote(client_, id, "?base_revision=2");
  expectError(again, 409, "note_revision_conflict");
  EXPECT_EQ(jsonOf(again)["current_revision"], 3);
  EXPECT_EQ(jsonOf(again)["note_id"], id);
}

TEST_F(NotesAPI, SaveRefusesBadRequestsWithTheirCodes) {
  // The base_revision cases need a note that exists, at revision 1. It is also the one note that
  // may remain at the end.
  const std::string existing = create("e", "x")["id"];
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // A missing base and a null base are refused alike, while a wrong number is a conflict: 7
  // against revision 1, or 3 for an id that does not exist yet. The last body gives its length, 9,
  // explicitly: four letters, the byte \x01 and "rest".
  const std::vector<Case> cases = {
      {"unknown key", R"({"title":"t","content":"c","colour":"red"})", 400, "invalid_request"},
      {"two values", R"({"title":"t"} {"title":"u"})", 400, "invalid_request"},
      {"wrong type", R"({"title":5})", 400, "invalid_request"},
      {"title over 512 bytes", Json{{"title", std::string(513, 'a')}}.dump(), 400,
       "note_metadata_too_long"},
      {"tags over 4096 bytes", Json{{"tags", std::string(4097, 'a')}}.dump(), 400,
       "note_metadata_too_long"},
      {"id outside the pattern", R"({"id":"a/b","base_revision":0})", 400, "invalid_note_id"},
      {"id of 65 characters", Json{{"id", std::string(65, 'a')}, {"base_revision", 0}}.dump(),
       400, "invalid_note_id"},
      {"existing id without base", Json{{"id", existing}}.dump(), 400, "base_revision_required"},
      {"existing id with null base", Json{{"id", existing}, {"base_revision", nullptr}}.dump(),
       400, "base_revision_required"},
      {"stale base", Json{{"id", existing}, {"base_revision", 7}}.dump(), 409,
       "note_revision_conflict"},
      {"new id with base other than 0", Json{{"base_revision", 3}}.dump(), 409,
       "note_revision_conflict"},
      {"content of the removed encrypted format",
       Json{{"content", std::string("MDN2\x01rest", 9)}}.dump(), 400, "invalid_note_content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(testing::sendJSON(client_, "POST", "/api/notes", c.body), c.status, c.code);
  }
  // Nothing of the refused saves reached the index or the directory.
  EXPECT_EQ(jsonOf(client_.get("/api/notes")).size(), 1u);
  // Counts every directory entry, whatever its name, so a stage file left behind by a refused save
  // would fail the test too.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(server_.notesDir())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(NotesAPI, SizeLimitsAcceptTheirEdgeAndTheBodyLimitRefusesBeyondIt) {
  // Exactly 512 and 4096 bytes pass; the refusal test above covers 513 and 4097.
  auto edge =
      saveNote(client_, {{"title", std::string(512, 't')}, {"tags", std::string(4096, 'g')}});
  EXPECT_EQ(edge.status, 200) << edge.body;
  // The limit applies to the whole request body, not to the content alone. Text of 4 MiB goes over
  // it once the JSON around it is added; 64 bytes less leaves room for the key, quotes and braces.
  auto big = saveNote(client_, {{"content", std::string(4 * 1024 * 1024, 'x')}});
  expectError(big, 400, "invalid_request");
  auto fits = saveNote(client_, {{"content", std::string(4 * 1024 * 1024 - 64, 'x')}});
  EXPECT_EQ(fits.status, 200);
}

TEST_F(NotesAPI, StaleBaseConflictCarriesTheCurrentRevision) {
  const std::string id = create("n", "one")["id"];
  ASSERT_EQ(saveNote(client_, {{"id", id}, {"content", "two"}, {"base_revision", 1}}).status, 200);
  // Based on revision 1 again, although the save before it moved the note to 2. Accepting it would
  // silently overwrite "two".
  auto stale = saveNote(client_, {{"id", id}, {"content", "other"}, {"base_revision", 1}});
  expectError(stale, 409, "note_revision_conflict");
  EXPECT_EQ(jsonOf(stale)["current_revision"], 2);
  EXPECT_EQ(jsonOf(stale)["note_id"], id);
  EXPECT_EQ(jsonOf(client_.get("/api/notes/" + id))["content"], "two");
}

TEST_F(NotesAPI, ClientChosenIDWithBaseZeroCreatesRevisionOneAndADeletedIDStaysTaken) {
  // Base 0 states that the id must not have been used yet, which is how a client creates a note
  // under an id of its own.
  auto made = saveNote(client_, {{"id", "my-note_1"}, {"content", "c"}, {"base_revision", 0}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(jsonOf(made)["revision"], 1);
  ASSERT_EQ(deleteNote(client_, "my-note_1", "?base_revision=1").status, 204);
  // The delete left the id at revision 2, so base 0 no longer matches. A device that missed the
  // deletion cannot bring the note back by creating it again.
  auto recreate = saveNote(client_, {{"id", "my-note_1"}, {"content", "c"}, {"base_revision", 0}});
  expectError(recreate, 409, "note_revision_conflict");
  EXPECT_EQ(jsonOf(recreate)["current_revision"], 2);
}

TEST_F(NotesAPI, DeleteRefusesMissingOrInvalidBaseRevisions) {
  const std::string id = create("n", "c")["id"];
  struct Case {
    const char* query;
    const char* code;
  };
  // An empty value counts as missing, not as malformed. Zero is invalid here although a save
  // accepts it, because a delete needs a revision that exists. The 20-digit number does not fit in
  // 64 bits and must be refused, not wrapped or clamped.
  for (const Case& c : std::vector<Case>{{"", "base_revision_required"},
                                         {"?base_revision=", "base_revision_required"},
                                         {"?base_revision=0", "invalid_note_revision"},
                                         {"?base_revision=-1", "invalid_note_revision"},
                                         {"?base_revision=1.0", "invalid_note_revision"},
                                         {"?base_revision=abc", "invalid_note_revision"},
                                         {"?base_revision=99999999999999999999",
                                          "invalid_note_revision"}}) {
    SCOPED_TRACE(c.query);
    expectError(deleteNote(client_, id, c.query), 400, c.code);
  }
  // An id that never existed gets the same conflict as a stale base, not a 404.
  expectError(deleteNote(client_, "never-was", "?base_revision=1"), 409,
              "note_revision_conflict");
  EXPECT_EQ(client_.get("/api/notes/" + id).status, 200);
}

TEST_F(NotesAPI, ListReturnsEverythingOrKeysetPages) {
  // Of i = 0 to 4, only 1 and 3 are odd, which gives the two notes expected for tag=odd.
  for (int i = 0; i < 5; ++i) create("n" + std::to_string(i), "c", i % 2 ? "odd" : "even");
  // Without a limit the answer is a plain array of all notes and the cursor is not even validated.
  // With a limit it is an object holding "notes" and perhaps "nextCursor".
  auto all = client_.get("/api/notes?cursor=ignored");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(jsonOf(all).size(), 5u);
  EXPECT_EQ(jsonOf(client_.get("/api/notes?tag=odd")).size(), 2u);

  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  // Five notes at two a page come as 2, 2 and 1. The set proves none was skipped, the page count
  // that none took an extra page, and the bound of 10 ends the loop if a cursor never runs out.
  do {
    auto page = client_.get("/api/notes?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.body;
    Json j = jsonOf(page);
    for (const Json& n : j["notes"]) seen.insert(n["id"].get<std::string>());
    cursor = j.value("nextCursor", "");
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(pages, 3);

  // A full page alone does not promise another: with exactly five notes and limit 5, nextCursor
  // must be absent, sparing the client an empty last request.
  auto exact = jsonOf(client_.get("/api/notes?limit=5"));
  EXPECT_EQ(exact["notes"].size(), 5u);
  EXPECT_FALSE(exact.contains("nextCursor"));
}

TEST_F(NotesAPI, ListRefusesBadLimitsAndCursors) {
  // "%205" decodes to a space followed by 5. The limit is not trimmed, unlike a search query.
  for (const char* limit : {"0", "101", "abc", "-1", "1.5", "%205"}) {
    SCOPED_TRACE(limit);
    expectError(client_.get(std::string("/api/notes?limit=") + limit), 400, "invalid_page_limit");
  }
  EXPECT_EQ(client_.get("/api/notes?limit=100").status, 200);
  // An empty page holds an empty array, not null, so clients can iterate without a check.
  EXPECT_EQ(jsonOf(client_.get("/api/notes?limit=100"))["notes"], Json::array());
  expectError(client_.get("/api/notes?limit=10&cursor=***"), 400, "invalid_cursor");
  expectError(client_.get("/api/notes?limit=10&cursor=bm9udWw"), 400, "invalid_cursor");
}

TEST_F(NotesAPI, SearchTrimsLimitsAndDistinguishesBlankFromNoMatch) {
  create("Shopping list", "c", "errands");
  create("Holiday plans", "c", "travel");
  // After trimming, the query has two words, and both must match but not in the same field: "shop"
  // is found in the title and "errand" in the tag.
  auto hit = client_.get("/api/search?q=%20shop%20errand%20");
  ASSERT_EQ(hit.status, 200);
  ASSERT_EQ(jsonOf(hit).size(), 1u);
  EXPECT_EQ(jsonOf(hit)[0]["title"], "Shopping list");
  // Compared as raw text because the difference is the contract: null means the search ran and
  // found nothing, [] means there was nothing to search for.
  EXPECT_EQ(client_.get("/api/search?q=zzz").body, "null\n");
  EXPECT_EQ(client_.get("/api/search?q=%20%20").body, "[]\n");
  EXPECT_EQ(client_.get("/api/search").body, "[]\n");

  const std::string q256(256, 'a');
  // The limit is measured after trimming: 258 characters with the spaces become 256 and pass,
  // while 257 letters do not.
  EXPECT_EQ(client_.get("/api/search?q=%20" + q256 + "%20").status, 200);
  expectError(client_.get("/api/search?q=" + q256 + "a"), 400, "search_query_too_long");
}

TEST_F(NotesAPI, BulkReadsValidateDeduplicateAndReportMissing) {
  const std::string x = create("x", "X")["id"];
  const std::string y = create("y", "Y")["id"];
  EXPECT_EQ(client_.get("/api/sync/notes").body,
            "{\"notes\":[],\"missing\":[],\"unavailable\":[]}\n");

  // The repeated x is returned once, and notes keep the order of the request. The unknown id is
  // listed as missing without failing the batch.
  auto r = client_.get("/api/sync/notes?ids=" + x + "," + x + ",ghost," + y);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = jsonOf(r);
  ASSERT_EQ(j["notes"].size(), 2u);
  EXPECT_EQ(j["notes"][0]["id"], x);
  EXPECT_EQ(j["notes"][0]["content"], "X");
  EXPECT_EQ(j["notes"][1]["id"], y);
  EXPECT_EQ(j["missing"], Json::array({"ghost"}));

  // An empty item is an invalid id wherever it stands, even after a trailing comma; it is not
  // skipped.
  expectError(client_.get("/api/sync/notes?ids=a,,b"), 400, "invalid_note_id");
  expectError(client_.get("/api/sync/notes?ids=a,"), 400, "invalid_note_id");
  expectError(client_.get("/api/sync/notes?ids=a%2Fb"), 400, "invalid_note_id");
  std::string ids25, ids26;
  for (int i = 0; i < 26; ++i) {
    (i < 25 ? ids25 : ids26) += (i ? "," : "") + std::string("n") + std::to_string(i);
  }
  // ids25 holds n0 to n24, the largest batch accepted, and n25 makes it 26. None of these notes
  // exist, which does not matter to the limit.
  ids26 = ids25 + "," + "n25";
  EXPECT_EQ(client_.get("/api/sync/notes?ids=" + ids25).status, 200);
  expectError(client_.get("/api/sync/notes?ids=" + ids26), 400, "too_many_note_ids");
}

TEST_F(NotesAPI, ANoteWhoseFileVanishedIsMissingNotAnError) {
  const std::string id = create("gone", "text")["id"];
  // Creating the note may have left its text in the cache. Clearing it forces the reads below to
  // go to the disk.
  server_.app().noteCache->clear();
  std::filesystem::remove(notePath(id));
  expectError(client_.get("/api/notes/" + id), 404, "note_not_found");
  EXPECT_EQ(jsonOf(client_.get("/api/sync/notes?ids=" + id))["missing"], Json::array({id}));
}

// An unreadable note fails its own read; a batch serves every other note and names
// this one with its row, so that a device can still list it (and delete it).
TEST_F(NotesAPI, AFileThatIsNotPlaintextIsALoadFailureNotContent) {
  const std::string id = create("bad", "text")["id"];
  const std::string good = create("good", "fine")["id"];
  server_.app().noteCache->clear();
  // The literal is split on purpose: a hex escape takes as many hex digits as follow, so
  // "\x01cipher" in one piece would swallow the c.
  std::ofstream(notePath(id), std::ios::trunc) << "MDN2\x01" << "cipher";
  expectError(client_.get("/api/notes/" + id), 500, "load_note_failed");
  auto batch = client_.get("/api/sync/notes?ids=" + id + "," + good);
  ASSERT_EQ(batch.status, 200) << batch.body;
  Json j = jsonOf(batch);
  ASSERT_EQ(j["notes"].size(), 1u);
  EXPECT_EQ(j["notes"][0]["content"], "fine");
  // The file is there but unreadable, so the note must not be reported as missing; a device could
  // take that for a note that is gone.
  EXPECT_EQ(j["missing"], Json::array());
  ASSERT_EQ(j["unavailable"].size(), 1u);
  EXPECT_EQ(j["unavailable"][0]["id"], id);
  EXPECT_EQ(j["unavailable"][0]["code"], "load_note_failed");
  EXPECT_EQ(j["unavailable"][0]["error"], "could not load note");
  EXPECT_EQ(j["unavailable"][0]["note"]["title"], "bad");
  EXPECT_EQ(j["unavailable"][0]["note"]["revision"], 1);
  EXPECT_FALSE(j["unavailable"][0]["note"].contains("content"));
  // It can be deleted like any note.
  EXPECT_EQ(deleteNote(client_, id, "?base_revision=1").status, 204);
}

// A FIFO in a note file's place must not hang the read (which holds noteMu, so every
// later write would hang behind it): it is no note file, and the read fails.
TEST_F(NotesAPI, ANoteFileThatIsAFifoFailsTheReadWithoutBlocking) {
  const std::string id = create("pipe", "text")["id"];
  server_.app().noteCache->clear();
  // mkfifo fails if the name exists, so the regular file has to go first.
  std::filesystem::remove(notePath(id));
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(notePath(id).c_str(), 0600), 0);
  expectError(client_.get("/api/notes/" + id), 500, "load_note_failed");
  // A save needs the same lock, so its success shows that the failed read released it.
  EXPECT_EQ(create("after", "still writable")["title"], "after");
}

TEST_F(NotesAPI, ReadsFinishAPendingReplacementBeforeServingContent) {
  const std::string id = create("n", "old text")["id"];
  // Puts revision 1's text in the cache. The index is then moved on behind the server's back, so a
  // read that trusted the cache would return revision 2 with "old text".
  ASSERT_EQ(jsonOf(client_.get("/api/notes/" + id))["content"], "old text");  // now cached
  commitWithoutRename(id, "new text", "new text");

  Json got = jsonOf(client_.get("/api/notes/" + id));
  EXPECT_EQ(got["revision"], 2);
  EXPECT_EQ(got["content"], "new text");

  commitWithoutRename(id, "newest", "newest");
  // Repeats the check for the batch route, which must finish a pending row as the single read
  // does.
  Json batch = jsonOf(client_.get("/api/sync/notes?ids=" + id));
  ASSERT_EQ(batch["notes"].size(), 1u);
  EXPECT_EQ(batch["notes"][0]["revision"], 3);
  EXPECT_EQ(batch["notes"][0]["content"], "newest");
}

// A note whose journal row cannot complete refuses its own reads and writes (503);
// a batch serves the other notes and names it under "unavailable". The staged bytes do
// not match the recorded hash, so no retry can finish it: the third failure resolves
// it. The note moves on to a new revision holding what its file holds, revision 2 is
// reported lost, and the damaged stage's text is kept as a conflict copy.
TEST_F(NotesAPI, ABlockedNoteRefusesOnlyItselfUntilItsRowIsResolved) {
  const std::string blocked = create("b", "old")["id"];
  const std::string other = create("o", "fine")["id"];
  // The stage holds "damaged" but the row has the hash of "what was meant", so recovery cannot
  // accept the stage however often it tries.
  commitWithoutRename(blocked, "damaged", "what was meant");

  auto read = client_.get("/api/notes/" + blocked);
  expectError(read, 503, "note_file_recovery_blocked");
  EXPECT_EQ(jsonOf(read)["note_id"], blocked);
  auto batch = client_.get("/api/sync/notes?ids=" + other + "," + blocked);
  ASSERT_EQ(batch.status, 200) << batch.body;
  Json j = jsonOf(batch);
  ASSERT_EQ(j["notes"].size(), 1u);
  EXPECT_EQ(j["notes"][0]["id"], other);
  ASSERT_EQ(j["unavailable"].size(), 1u);
  EXPECT_EQ(j["unavailable"][0]["code"], "note_file_recovery_blocked");
  EXPECT_EQ(j["unavailable"][0]["error"], "note file recovery requires attention");
  EXPECT_EQ(j["unavailable"][0]["note"]["revision"], 2);
  // The base matches the current revision 2, so the refusal comes from the pending row and not
  // from a conflict. This save is the first counted failure and the delete below the second; the
  // reads before them count nothing.
  auto save = saveNote(client_, {{"id", blocked}, {"content", "x"}, {"base_revision", 2}});
  expectError(save, 503, "note_file_recovery_blocked");
  expectError(deleteNote(client_, blocked, "?base_revision=2"), 503, "note_file_recovery_blocked");
  EXPECT_EQ(client_.get("/api/notes/" + other).status, 200);

  // The third write's recovery resolves the row.
  EXPECT_EQ(saveNote(client_, {{"id", other}, {"content", "y"}, {"base_revision", 1}}).status, 200);
  EXPECT_EQ(testing::dbInt(*server_.app().db, "SELECT COUNT(*) FROM file_operations"), 0);
  Json healed = jsonOf(client_.get("/api/sync/notes?ids=" + blocked));
  ASSERT_EQ(healed["notes"].size(), 1u) << healed;
  // The steps are 1 for the create, 2 for the lost save and 3 for the resolution. Taking a new
  // number keeps revision 2 from ever standing for the old text.
  EXPECT_EQ(healed["notes"][0]["revision"], 3);
  EXPECT_EQ(healed["notes"][0]["content"], "old");
  EXPECT_EQ(healed["notes"][0]["lost_revisions"], Json::array({2}));
  bool copied = false;
  // The copy has an id of its own, unknown to the test, so it is looked up by title and then read
  // for its content.
  for (const Json& n : jsonOf(client_.get("/api/notes")))
    if (n["title"] == "t (conflict copy)")
      copied = jsonOf(client_.get("/api/notes/" + n["id"].get<std::string>()))["content"] ==
               "damaged";
  EXPECT_TRUE(copied);
  EXPECT_EQ(saveNote(client_, {{"id", blocked}, {"content", "z"}, {"base_revision", 3}}).status,
            200);
}

// A passing disk failure (a directory squatting on the note file's name, removed
// later) must never quarantine a note just because devices kept reading: reads try
// their own notes' rows once and count nothing; only writes and start-up count.
TEST_F(NotesAPI, ReadsNeverCountRecoveryFailures) {
  std::vector<std::string> others;
  for (const char* title : {"a", "b", "c"}) others.push_back(create(title, title)["id"]);
  const std::string stuck = create("s", "v1")["id"];
  std::filesystem::remove(notePath(stuck));
  // A file cannot be renamed over a directory, so the save's last step fails. The child inside
  // also keeps the directory from being removed as an empty one.
  std::filesystem::create_directories(notePath(stuck) + "/squatter");
  // The 500 comes after the commit: the index is already at revision 2 and the journal row stays
  // pending, which is why "v2" can still appear later without another save.
  auto failed = saveNote(client_, {{"id", stuck}, {"content", "v2"}, {"base_revision", 1}});
  expectError(failed, 500, "save_note_failed");

  // SUM over no rows is NULL, turned here into -1. A result of 0 therefore proves that a row is
  // pending with no failures, not that the journal is empty.
  auto failures = [&] {
    return testing::dbInt(*server_.app().db,
                          "SELECT COALESCE(SUM(failure_count), -1) FROM file_operations");
  };
  ASSERT_EQ(failures(), 0);
  const std::string batch = others[0] + "," + others[1] + "," + others[2];
  // Four rounds go past the three failures that would resolve the row, so a read that counted
  // would be caught both here and by the total below.
  for (int i = 0; i < 4; ++i) {
    auto r = client_.get("/api/sync/notes?ids=" + batch);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jsonOf(r)["notes"].size(), 3u);
    expectError(client_.get("/api/notes/" + stuck), 503, "note_file_recovery_blocked");
    Json mixed = jsonOf(client_.get("/api/sync/notes?ids=" + others[0] + "," + stuck));
    EXPECT_EQ(mixed["notes"].size(), 1u);
    EXPECT_EQ(mixed["unavailable"][0]["id"], stuck);
  }
  EXPECT_EQ(failures(), 0);

  // The disk recovers: the next read finishes the row and serves the new text.
  std::filesystem::remove_all(notePath(stuck));
  // A plain read completes the rename once the path is free, and the row is gone afterwards.
  Json got = jsonOf(client_.get("/api/notes/" + stuck));
  EXPECT_EQ(got["revision"], 2);
  EXPECT_EQ(got["content"], "v2");
  EXPECT_EQ(testing::dbInt(*server_.app().db, "SELECT COUNT(*) FROM file_operations"), 0);

  // Writes still count: each write's recovery records one more failure.
  std::filesystem::remove(notePath(stuck));
  std::filesystem::create_directories(notePath(stuck) + "/squatter");
  expectError(saveNote(client_, {{"id", stuck}, {"content", "v3"}, {"base_revision", 2}}), 500,
              "save_note_failed");
  // The failed save itself leaves the count at 0, as seen earlier. This save to a different note
  // runs recovery first, fails on the stuck row and brings the count to 1, yet succeeds for its
  // own note.
  EXPECT_EQ(saveNote(client_, {{"id", others[0]}, {"content", "x"}, {"base_revision", 1}}).status,
            200);
  EXPECT_EQ(failures(), 1);
}

TEST_F(NotesAPI, TagsAreListedDistinctAndEmptyAsAnArray) {
  EXPECT_EQ(client_.get("/api/tags").body, "[]\n");
  create("a", "c", "Work,home");
  create("b", "c", "work,home");
  // Tags differing in case stay separate, but sorting ignores case: in plain byte order "Work"
  // would come before "home".
  EXPECT_EQ(jsonOf(client_.get("/api/tags")), Json::array({"home", "Work", "work"}));
}

TEST_F(NotesAPI, EveryNoteRouteNeedsASession) {
  HttpClient anonymous = server_.client();
  // Note x does not exist, yet its routes must answer 401 and not 404: the session is checked
  // before anything about the note is revealed.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/notes"}, {"GET", "/api/search?q=a"}, {"GET", "/api/notes/x"},
           {"GET", "/api/sync/notes?ids=x"}, {"POST", "/api/notes"},
           {"DELETE", "/api/notes/x?base_revision=1"}, {"GET", "/api/tags"},
           {"GET", "/api/sync"}, {"GET", "/api/events"}}) {
    SCOPED_TRACE(method + " " + target);
    expectError(testing::sendJSON(anonymous, method, target, method == "POST" ? "{}" : ""), 401,
                "authentication_required");
  }
}

// Vault modes as the routing sees them; the row is written directly.
class NotesAPIVault : public NotesAPI {
 protected:
  // Replaces the single row with id 1, so a test can change mode repeatedly. Writing the table
  // directly skips the server's own vault steps, and the requests that follow must pick the mode
  // up from the database.
  void setMode(const std::string& mode) {
    auto conn = server_.app().db->conn();
    ASSERT_TRUE(conn.exec("DELETE FROM vault_config").ok());
    ASSERT_TRUE(conn.exec("INSERT INTO vault_config (id, mode, vault_id, kdf_salt, "
                          "kdf_memory_kib, kdf_iterations, auth_hash, recovery_hash, "
                          "wrapped_key, wrapped_recovery_key, epoch) "
                          "VALUES (1, ?, 'v', 's', 65536, 3, zeroblob(32), zeroblob(32), "
                          "'{}', '{}', 1)",
                          mode)
                    .ok());
  }
};

TEST_F(NotesAPIVault, RoutingFollowsTheVaultMode) {
  const std::string id = create("n", "c")["id"];
  // A valid save with the right base, so only the vault mode can be the reason for its refusal.
  const Json save = {{"id", id}, {"content", "d"}, {"base_revision", 1}};

  // While preparing, reads still work and writes are refused with 423, so the notes do not change
  // during the migration.
  setMode("preparing");
  EXPECT_EQ(client_.get("/api/notes").status, 200);
  EXPECT_EQ(client_.get("/api/notes/" + id).status, 200);
  expectError(saveNote(client_, save), 423, "vault_migration_in_progress");
  expectError(deleteNote(client_, id, "?base_revision=1"), 423, "vault_migration_in_progress");

  setMode("encrypted");
  expectError(client_.get("/api/notes"), 426, "encrypted_client_required");
  // The header's value matters, not just its presence: "true" is refused like a missing header,
  // and "1" is accepted.
  expectError(client_.get("/api/notes", {{"X-Tarn-Vault-Protocol", "true"}}), 426,
              "encrypted_client_required");
  // The encrypted twin lists only vault rows: the plaintext note is not among them.
  auto encrypted = client_.get("/api/notes", {{"X-Tarn-Vault-Protocol", "1"}});
  EXPECT_EQ(encrypted.status, 200);
  EXPECT_EQ(jsonOf(encrypted), Json::array());
  EXPECT_EQ(client_.get("/api/sync", {{"X-Tarn-Vault-Protocol", "1"}}).status, 200);

  setMode("cleaning");
  // Cleaning is stricter than preparing: even a read is refused.
  expectError(client_.get("/api/notes"), 423, "vault_maintenance_in_progress");
}

// The gate under the lock refuses a write the routing let through before the mode
// changed: here, the gate is called directly while the row says "preparing".
TEST_F(NotesAPIVault, TheWriteGateReReadsTheModeUnderTheLock) {
  struct Case {
    const char* mode;
    int status;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{"preparing", 423, "vault_migration_in_progress"},
                                         {"encrypted", 426, "encrypted_client_required"},
                                         {"cleaning", 423, "vault_maintenance_in_progress"}}) {
    SCOPED_TRACE(c.mode);
    setMode(c.mode);
    testing::RecordingWriter w;
    // On false the gate has already written the refusal to the writer, so a caller must return
    // without writing a response of its own.
    EXPECT_FALSE(requirePlaintextWrite(server_.app(), w));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.code(), c.code);
  }
}

}  // namespace
}  // namespace tarn::server
