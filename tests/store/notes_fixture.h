// A migrated database in a scratch directory, and shorthands for writing notes through
// the store's own transactions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/migrations.h"
#include "store/notes.h"
#include "store_fixture.h"

namespace tarn::store::testing {

class NotesDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = openDB(dir_.file("tarn.db"));
    ASSERT_TRUE(db_);
    Status st = initDB(*db_, "");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  DB& db() { return *db_; }

  // Saves a note in its own transaction; returns its new revision.
  int64_t save(const std::string& id, const std::string& title, const std::string& tags,
               const std::string& timestamp = "2025-03-01T09:30:00Z") {
    auto tx = db_->begin();
    EXPECT_TRUE(tx.ok());
    auto revision = upsertNoteTx(*tx, id, title, id + ".md", tags, timestamp);
    EXPECT_TRUE(revision.ok()) << revision.error().message();
    EXPECT_TRUE(tx->commit().ok());
    return revision.ok() ? *revision : -1;
  }

  int64_t remove(const std::string& id, const std::string& timestamp = "2025-03-02T00:00:00Z") {
    auto tx = db_->begin();
    EXPECT_TRUE(tx.ok());
    auto revision = deleteNoteTx(*tx, id, timestamp);
    EXPECT_TRUE(revision.ok()) << revision.error().message();
    EXPECT_TRUE(tx->commit().ok());
    return revision.ok() ? *revision : -1;
  }

  int64_t count(const std::string& sql) { return queryInt(*db_, sql); }

  ScratchDir dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace tarn::store::testing
