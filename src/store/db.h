// The one SQLite connection of the process and a small RAII layer over it.
//
// Every statement of the process goes through a single connection, one at a time: a
// Conn is a lease on that connection (it holds the lock for its whole life), and a Tx
// is a lease with an open transaction that rolls back on every way out unless it was
// committed. Code that holds a Tx issues all its statements through that Tx; asking
// the DB for another lease on the same thread would wait for itself, so it aborts
// instead with a message naming the mistake.
//
// Values always travel as bound parameters; no SQL text is ever built from input.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"

// The SQLite types stay opaque here: only db.cpp talks to the library.
struct sqlite3;
struct sqlite3_stmt;

namespace tarn::store {

// Wraps bytes that bind as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

class DB;

// A prepared statement borrowed from the connection's statement cache; reset and
// cleared when it goes out of scope. Preparation errors surface at the first step.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  template <typename... Args>
  Stmt& bind(const Args&... args) {
    int index = 1;
    (bindOne(index++, args), ...);
    return *this;
  }

  // Steps once: true when a row is available, false when the statement is done.
  Result<bool> next();
  // Runs to completion, ignoring any rows.
  Status exec();
  // Calls fn for every row.
  Status each(const std::function<void(const Stmt&)>& fn);
  // Calls fn for the first row, if any; returns whether there was one.
  Result<bool> one(const std::function<void(const Stmt&)>& fn);

  int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;
  bool isNull(int column) const;

 private:
  friend class Conn;
  Stmt(DB* db, sqlite3_stmt* stmt, bool cached, Error prepareError, std::string sql);

  void bindOne(int index, std::nullptr_t);
  void bindOne(int index, int value);
  void bindOne(int index, long value);
  void bindOne(int index, long long value);
  void bindOne(int index, unsigned value);
  void bindOne(int index, bool value);
  void bindOne(int index, double value);
  void bindOne(int index, std::string_view value);
  void bindOne(int index, const std::string& value) { bindOne(index, std::string_view(value)); }
  void bindOne(int index, const char* value) { bindOne(index, std::string_view(value)); }
  void bindOne(int index, Blob value);
  template <typename T>
  void bindOne(int index, const std::optional<T>& value) {
    if (value)
      bindOne(index, *value);
    else
      bindOne(index, nullptr);
  }
  Error stepError(int rc) const;

  DB* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  Error error_;
  bool failed_ = false;
  std::string sql_;
};

// A lease on the connection. Movable, not copyable; releases the lock when destroyed.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  virtual ~Conn();

  Stmt prepare(std::string_view sql);

  // Shorthands for a statement that returns no rows of interest.
  template <typename... Args>
  Status exec(std::string_view sql, const Args&... args) {
    return prepare(sql).bind(args...).exec();
  }
  // Runs a script of several statements without parameters (migrations).
  Status execScript(std::string_view sql);

  int64_t changes() const;
  int64_t lastInsertRowID() const;
  // Whether a transaction is open on the connection (this lease's or a script's).
  bool inTransaction() const;

 protected:
  friend class DB;
  explicit Conn(DB* db);
  DB* db_ = nullptr;
};

// A lease with an open transaction (BEGIN IMMEDIATE). Destroying it without a
// successful commit rolls back.
class Tx : public Conn {
 public:
  Tx(Tx&& other) noexcept;
  ~Tx() override;
  Status commit();
  void rollback();

 private:
  friend class DB;
  explicit Tx(DB* db);
  bool open_ = false;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating with mode 0600 if needed) the database with WAL, busy timeout
  // 5000 ms, synchronous FULL, an 8000 KiB cache and foreign keys on.
  static Result<std::unique_ptr<DB>> open(const std::string& path);

  Conn conn();
  Result<Tx> begin();
  const std::string& path() const { return path_; }

  // Closes the connection; waits for the current lease to end first.
  void close();

  // Moves before every statement that may write runs (committed in the end or not),
  // and never waits: a copy of rows kept in memory is current while this has not
  // moved since the copy was read.
  uint64_t writeGeneration() const { return writeGeneration_.load(std::memory_order_acquire); }

  // Calls fn with the text of every statement the connection runs from now on, as
  // written (parameters not expanded); an empty function stops it. For the tests
  // that check the query plans of the real statements.
  void traceStatements(std::function<void(std::string_view sql)> fn);

 private:
  friend class Conn;
  friend class Tx;
  friend class Stmt;
  DB() = default;
  void lock();
  void unlock();
  sqlite3_stmt* takeCached(std::string_view sql, bool& cached, int& rc);
  void giveBack(const std::string& sql, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::mutex mu_;
  std::thread::id owner_;
  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  std::unordered_map<std::string, CachedStmt> cache_;
  std::function<void(std::string_view)> trace_;
  std::atomic<uint64_t> writeGeneration_{0};
};

}  // namespace tarn::store
