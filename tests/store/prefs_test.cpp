// The stored preference row: reading over defaults, the legacy start view, saving
// with the optimistic revision.
#include <gtest/gtest.h>

#include "store/migrations.h"
#include "store/prefs.h"
#include "store_fixture.h"

namespace tarn::store {
namespace {

using testing::execOrFail;
using testing::ScratchDir;

// Checks the single preference row from a new database through reading, older stored shapes and
// saving. Each test starts with an initialised scratch database whose row is at revision 1. Some
// tests write raw JSON straight into the row to control what getPrefs must decode, while the save
// test goes through savePrefs and reads the outcome back.
class PrefsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::openDB(dir_.file("tarn.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(initDB(*db_, dir_.file("tarn.db")).ok());
  }
  // Replaces only the JSON text, so the row's revision stays as it was.
  void storeText(const std::string& data) {
    Conn conn = db_->conn();
    ASSERT_TRUE(conn.exec("UPDATE prefs SET data = ? WHERE id = 1", data).ok());
  }

  // Declared before db_ so that it is destroyed after it: the database closes while its directory
  // object still exists.
  ScratchDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(PrefsStoreTest, FreshRowReadsAsDefaultsAtRevisionOne) {
  auto prefs = getPrefs(*db_);
  ASSERT_TRUE(prefs.ok()) << prefs.error().message();
  preference::Preferences expected = preference::defaults();
  expected.revision = 1;
  EXPECT_EQ(*prefs, expected);
}

TEST_F(PrefsStoreTest, LegacyHidePreviewMapsOntoStartView) {
  struct Case {
    const char* data;
    const char* startView;
  };
  // A non-empty startView wins over hidePreview, and an empty one counts as absent, so the last
  // case falls back to "split".
  for (const Case& c : {Case{R"({"hidePreview":true})", "editor"},
                        Case{R"({"hidePreview":false})", "split"},
                        Case{R"({"hidePreview":false,"startView":"zen"})", "zen"},
                        Case{R"({"hidePreview":false,"startView":""})", "split"}}) {
    storeText(c.data);
    auto prefs = getPrefs(*db_);
    ASSERT_TRUE(prefs.ok()) << c.data;
    EXPECT_EQ(prefs->startView, c.startView) << c.data;
  }
}

TEST_F(PrefsStoreTest, UndecodableTextIsAReadError) {
  storeText(R"({"autoSave":"yes"})");
  auto prefs = getPrefs(*db_);
  ASSERT_FALSE(prefs.ok());
  // rfind with position 0 tests for a prefix, leaving the decoder's own wording after it free to
  // change.
  EXPECT_EQ(prefs.error().message().rfind("decode preferences: ", 0), 0u);

  storeText(R"({"hidePreview":"yes"})");
  prefs = getPrefs(*db_);
  ASSERT_FALSE(prefs.ok());
  EXPECT_EQ(prefs.error().message().rfind("decode legacy preferences: ", 0), 0u);
}

TEST_F(PrefsStoreTest, SaveRaisesTheRevisionAndChecksTheExpectedOne) {
  auto prefs = getPrefs(*db_);
  ASSERT_TRUE(prefs.ok());
  prefs->theme = "dark";
  // The patch travels with the object but must not reach the stored text, as the checks after the
  // reload confirm.
  prefs->syncPatch["theme"] = R"("dark")";
  ASSERT_TRUE(savePrefs(*db_, *prefs, 1).ok());
  // savePrefs writes the new revision back into the object it was given, so a caller can save
  // again without rereading.
  EXPECT_EQ(prefs->revision, 2);

  // A second save against the same revision loses and changes nothing.
  preference::Preferences stale = preference::defaults();
  stale.theme = "light";
  Status lost = savePrefs(*db_, stale, 1);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().is(ErrorKind::RevisionConflict));

  auto stored = getPrefs(*db_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->theme, "dark");
  EXPECT_EQ(stored->revision, 2);
  EXPECT_TRUE(stored->syncPatch.empty());
  EXPECT_EQ(testing::queryTexts(*db_, "SELECT data FROM prefs")[0].find("_sync"),
            std::string::npos);

  // Without an expected revision the save always applies.
  ASSERT_TRUE(savePrefs(*db_, stale, std::nullopt).ok());
  // The new number follows the stored revision, 2, and not the caller's copy, which began as plain
  // defaults.
  EXPECT_EQ(stale.revision, 3);
}

}  // namespace
}  // namespace tarn::store
