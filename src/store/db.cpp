// The connection, its statement cache, and the lease discipline declared in db.h.
#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn::store {

namespace {

// The error a failed sqlite call left on the connection.
Error sqliteError(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the latest failed call on the connection, so the error must be built
  // before another call runs there. Without a connection, only the general text for rc is
  // available.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(DB* db, sqlite3_stmt* stmt, bool cached, Error prepareError, std::string sql)
    : db_(db), stmt_(stmt), cached_(cached), error_(std::move(prepareError)), sql_(std::move(sql)) {
  // A null handle makes the Stmt failed from birth: binds become no-ops and the first next()
  // returns the prepare error.
  failed_ = stmt_ == nullptr;
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      cached_(other.cached_),
      error_(std::move(other.error_)),
      failed_(other.failed_),
      sql_(std::move(other.sql_)) {
  // Only one of the two objects may give back or finalize the handle; with a null one the
  // moved-from destructor returns at once.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (cached_) {
    // A statement left on a row, as after one(), keeps its read open until it is reset. Clearing
    // the bindings keeps this user's values from reaching the next user of the cached statement.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    db_->giveBack(sql_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Error Stmt::stepError(int rc) const {
  Error e = sqliteError(db_->db_, rc);
  // Extended result codes are on, so the base code sits in the low byte. A UNIQUE violation
  // arrives as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  if (rc == SQLITE_CONSTRAINT || (rc & 0xff) == SQLITE_CONSTRAINT)
    return Error(e.message(), ErrorKind::InvalidInput);
  return e;
}

// The first failed bind sticks: later binds are skipped and next() returns that error, so a
// statement never runs with a parameter silently left NULL by a failed bind.
#define TARN_BIND(call)                                     \
  do {                                                      \
    if (failed_ || !stmt_) return;                          \
    int rc_ = (call);                                       \
    if (rc_ != SQLITE_OK) {                                 \
      error_ = Error("bind: " + std::string(sqlite3_errstr(rc_))); \
      failed_ = true;                                       \
    }                                                       \
  } while (0)

void Stmt::bindOne(int index, std::nullptr_t) { TARN_BIND(sqlite3_bind_null(stmt_, index)); }
void Stmt::bindOne(int index, int value) { TARN_BIND(sqlite3_bind_int64(stmt_, index, value)); }
void Stmt::bindOne(int index, long value) { TARN_BIND(sqlite3_bind_int64(stmt_, index, value)); }
void Stmt::bindOne(int index, long long value) {
  TARN_BIND(sqlite3_bind_int64(stmt_, index, value));
}
// Widening to 64 bits keeps large values positive: 4294967295 is stored as such, not as -1.
void Stmt::bindOne(int index, unsigned value) {
  TARN_BIND(sqlite3_bind_int64(stmt_, index, value));
}
void Stmt::bindOne(int index, bool value) { TARN_BIND(sqlite3_bind_int64(stmt_, index, value ? 1 : 0)); }
void Stmt::bindOne(int index, double value) { TARN_BIND(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point at a
// temporary that is gone before the first step.
void Stmt::bindOne(int index, std::string_view value) {
  TARN_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
}
void Stmt::bindOne(int index, Blob value) {
  TARN_BIND(sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(),
                                SQLITE_TRANSIENT));
}
#undef TARN_BIND

Result<bool> Stmt::next() {
  if (failed_) return error_;
  // The count moves once per step, not per statement: a writing statement that returns two rows
  // and is run to its end adds three.
  if (!sqlite3_stmt_readonly(stmt_)) db_->writeGeneration_.fetch_add(1, std::memory_order_acq_rel);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // By default SQLite restarts a finished statement when it is stepped again, so a caller must
  // stop at the first false or the statement runs twice.
  if (rc == SQLITE_DONE) return false;
  failed_ = true;
  error_ = stepError(rc);
  return error_;
}

Status Stmt::exec() {
  for (;;) {
    auto row = next();
    if (!row.ok()) return row.error();
    if (!*row) return okStatus();
  }
}

Status Stmt::each(const std::function<void(const Stmt&)>& fn) {
  for (;;) {
    auto row = next();
    if (!row.ok()) return row.error();
    if (!*row) return okStatus();
    // fn runs while the lease is still held, so it must not ask the DB for another one. The column
    // values it reads belong to the current row.
    fn(*this);
  }
}

Result<bool> Stmt::one(const std::function<void(const Stmt&)>& fn) {
  auto row = next();
  if (!row.ok()) return row.error();
  if (!*row) return false;
  fn(*this);
  return true;
}

int64_t Stmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }
// The text call comes first because it may convert the value, and the byte count must describe the
// converted form. Using the count keeps embedded zero bytes. NULL and empty text both come back
// empty; isNull() tells them apart.
std::string Stmt::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
// SQLite returns a null pointer for a zero-length BLOB too, so it reads the same as NULL here.
std::string Stmt::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
bool Stmt::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- Conn ----

Conn::Conn(DB* db) : db_(db) { db_->lock(); }
Conn::Conn(Conn&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
// The lock is a std::mutex, so a lease has to end on the thread that took it.
Conn::~Conn() {
  if (db_) db_->unlock();
}

Stmt Conn::prepare(std::string_view sql) {
  bool cached = false;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = db_->takeCached(sql, cached, rc);
  Error err;
  // Blank or comment-only SQL prepares with SQLITE_OK and no statement. The connection holds no
  // error then, so this case needs its own message.
  if (!stmt) err = rc == SQLITE_OK ? Error("empty statement") : sqliteError(db_->db_, rc);
  return Stmt(db_, stmt, cached, err, std::string(sql));
}

Status Conn::execScript(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  db_->writeGeneration_.fetch_add(1, std::memory_order_acq_rel);  // a script may write
  int rc = sqlite3_exec(db_->db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error(m);
  }
  return okStatus();
}

int64_t Conn::changes() const { return sqlite3_changes64(db_->db_); }
int64_t Conn::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_->db_); }
bool Conn::inTransaction() const { return !sqlite3_get_autocommit(db_->db_); }

// ---- Tx ----

Tx::Tx(DB* db) : Conn(db) {}
// Moving the base part clears only other.db_, so other.open_ can still be read afterwards.
Tx::Tx(Tx&& other) noexcept : Conn(std::move(other)), open_(other.open_) { other.open_ = false; }
// This runs before ~Conn, so the rollback happens while the lease still holds the lock.
Tx::~Tx() {
  if (db_ && open_) rollback();
}

Status Tx::commit() {
  if (!open_) return Error("transaction is not open");
  int rc = sqlite3_exec(db_->db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // The message is taken before rollback(), whose own statement would replace it. After a failed
    // commit the Tx is closed, and a second commit() reports that it is not open.
    Error e = sqliteError(db_->db_, rc);
    rollback();
    return e;
  }
  open_ = false;
  return okStatus();
}

void Tx::rollback() {
  if (!open_) return;
  open_ = false;
  // A failed COMMIT may already have ended the transaction; the error is moot then.
  if (!sqlite3_get_autocommit(db_->db_))
    sqlite3_exec(db_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- DB ----

DB::~DB() { close(); }

Result<std::unique_ptr<DB>> DB::open(const std::string& path) {
  // Create the file ourselves so that it is 0600 from the first moment: it holds
  // session hashes and endpoint keys. SQLite gives the -wal and -shm files the same
  // mode as the database file.
  if (path != ":memory:" && !path.empty() && path.rfind("file:", 0) != 0) {
    // Without O_EXCL an existing file is simply opened and keeps its mode; 0600 applies only to a
    // new one.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::string("open ") + path + ": " + std::strerror(errno));
    ::close(fd);
  }
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  // With NOMUTEX SQLite does not serialize use of the connection itself; mu_ does, so statements
  // must run under a lease.
  int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_URI,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It supplies the message here, and
    // the DB destructor closes it.
    Error e = sqliteError(db->db_, rc);
    return e;
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, 5000);
  const char* pragmas =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "PRAGMA cache_size=-8000;"
      "PRAGMA foreign_keys=ON;";
  char* msg = nullptr;
  rc = sqlite3_exec(db->db_, pragmas, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error(m);
  }
  return db;
}

void DB::lock() {
  if (owner_ == std::this_thread::get_id()) {
    std::fputs("store: a database lease was requested while this thread already holds one\n",
               stderr);
    std::abort();
  }
  mu_.lock();
  owner_ = std::this_thread::get_id();
}

void DB::unlock() {
  // The owner is cleared while the mutex is still held; done afterwards, it could erase the id of
  // the next holder.
  owner_ = std::thread::id();
  mu_.unlock();
}

Conn DB::conn() { return Conn(this); }

Result<Tx> DB::begin() {
  Tx tx(this);
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc).wrap("begin");
  // Set only once BEGIN has succeeded, so on failure the Tx destructor just releases the lease.
  tx.open_ = true;
  return tx;
}

// The key is the exact SQL text, and entries stay until close(). If the cached statement is in
// use, as when a query is nested inside itself, the caller gets an extra uncached one that its
// Stmt finalizes.
sqlite3_stmt* DB::takeCached(std::string_view sql, bool& cached, int& rc) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    cached = true;
    return it->second.stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const bool cacheable = it == cache_.end();
  rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                          cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return nullptr;
  if (cacheable && stmt) {
    cache_.emplace(std::string(sql), CachedStmt{stmt, true});
    cached = true;
  }
  return stmt;
}

void DB::giveBack(const std::string& sql, sqlite3_stmt* stmt) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && it->second.stmt == stmt) it->second.inUse = false;
}

// Takes mu_ directly, so the calling thread must not hold a lease. Cached statements are finalized
// first, because sqlite3_close_v2 keeps a connection alive while statements remain. A second call
// finds db_ null and does nothing.
void DB::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return;
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void DB::traceStatements(std::function<void(std::string_view sql)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  trace_ = std::move(fn);
  if (!trace_) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    return;
  }
  // The callback gets this as its context and runs inside a statement's step, under the lease, so
  // the traced function must not use the DB.
  sqlite3_trace_v2(
      db_, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* sql) {
        const char* text = static_cast<const char*>(sql);
        // Lines starting "--" name triggers run by a statement, not statements.
        if (text != nullptr && std::string_view(text).rfind("--", 0) != 0)
          static_cast<DB*>(context)->trace_(text);
        return 0;
      },
      this);
}

}  // namespace tarn::store
