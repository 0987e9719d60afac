// A migrated in-memory database and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "store/db.h"
#include "store/migrations.h"
#include "support/manual_clock.h"

namespace tarn::auth::testing {

using tarn::testing::ManualClock;

class AuthDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::open(":memory:");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    auto migrated = store::initDB(*db_, "");
    ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  }

  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto conn = db_->conn();
    auto row = conn.prepare(sql).one([&](const store::Stmt& s) { n = s.int64(0); });
    EXPECT_TRUE(row.ok() && *row) << sql;
    return n;
  }

  std::string text(const std::string& sql) {
    std::string out;
    auto conn = db_->conn();
    auto row = conn.prepare(sql).one([&](const store::Stmt& s) { out = s.text(0); });
    EXPECT_TRUE(row.ok() && *row) << sql;
    return out;
  }

  // 2026-03-01T12:00:00Z: a whole second, so stored timestamps equal the clock.
  ManualClock clock_{SystemTime(std::chrono::seconds(1772366400))};
  std::unique_ptr<store::DB> db_;
};

}  // namespace tarn::auth::testing
