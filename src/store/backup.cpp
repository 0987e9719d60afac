// Pre-migration backups: a consistent copy of the database written with VACUUM INTO
// beside the database file before the first pending migration runs.
//
// The copy is made through the live connection (no other connection exists), so it
// sees exactly the committed state the migrations will start from. The file is
// created by us with mode 0600 before SQLite writes into it, so the copy is never
// readable by others, whatever the umask; SQLite does not flush a VACUUM INTO target,
// so the file and its directory are flushed here before any migration commits.
#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace tarn::store {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeptBackups = 3;

Error osError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// "20260131T090500.123456789Z": UTC with nanoseconds, so that two backups taken in
// the same second still get distinct names.
std::string backupTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%09ldZ", date, static_cast<long>(now.tv_nsec));
  return full;
}

std::string backupPrefix(const std::string& baseName) { return baseName + ".pre-migration-v"; }

// True when the database holds nothing but the bookkeeping tables: a new file that
// has nothing worth copying.
Result<bool> holdsData(DB& db) {
  Conn conn = db.conn();
  int64_t tables = 0;
  auto row = conn.prepare(
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                     "name NOT IN ('schema_migrations', 'sqlite_sequence')")
                 .one([&](const Stmt& r) { tables = r.int64(0); });
  if (!row.ok()) return row.error();
  return tables > 0;
}

Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return osError("sync", path, err);
  return okStatus();
}

// Creates the empty target with mode 0600 and lets SQLite fill it (VACUUM INTO accepts
// an existing empty file). A failed copy is removed: a partial file would otherwise
// count as one of the kept backups and push out a good one.
Status writeConsistentCopy(DB& db, const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return osError("create", target, errno);
  ::close(fd);
  Status copied = [&] {
    Conn conn = db.conn();
    return conn.exec("VACUUM INTO ?", target);
  }();
  if (!copied.ok()) ::unlink(target.c_str());
  return copied;
}

}  // namespace

Status writeDatabaseCopy(DB& db, const std::string& target) {
  TARN_TRY(writeConsistentCopy(db, target));
  if (::chmod(target.c_str(), 0600) != 0) return osError("chmod", target, errno);
  return syncPath(target, O_RDONLY);
}

namespace {

struct BackupFile {
  std::string path;
  std::string name;
  timespec mtime{};
};

bool newerFirst(const BackupFile& a, const BackupFile& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return a.name > b.name;
}

Result<std::vector<BackupFile>> listBackups(const std::string& dir, const std::string& baseName) {
  const std::string prefix = backupPrefix(baseName);
  std::vector<BackupFile> backups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("read dir " + dir + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 3, 3, ".db") != 0)
      continue;
    const std::string path = it->path().string();
    struct stat st {};
    // lstat: a symbolic link is an entry of its own, never the thing it points to.
    if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) continue;
    backups.push_back({path, name, st.st_mtim});
  }
  if (ec) return Error("read dir " + dir + ": " + ec.message());
  return backups;
}

}  // namespace

Result<std::vector<std::string>> listMigrationBackups(const std::string& dbPath) {
  const fs::path source(dbPath);
  const fs::path parent = source.parent_path();
  auto backups = listBackups(parent.empty() ? std::string(".") : parent.string(),
                             source.filename().string());
  if (!backups.ok()) return backups.error();
  std::vector<std::string> paths;
  for (const BackupFile& b : *backups) paths.push_back(b.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

Status pruneMigrationBackups(const std::string& dir, const std::string& baseName) {
  auto backups = listBackups(dir, baseName);
  if (!backups.ok()) return backups.error();
  std::sort(backups->begin(), backups->end(), newerFirst);
  for (size_t i = kKeptBackups; i < backups->size(); ++i) {
    const std::string& path = (*backups)[i].path;
    if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  }
  return okStatus();
}

Result<std::string> backupBeforeMigration(DB& db, const std::string& dbPath,
                                          int firstPendingVersion) {
  if (dbPath.empty() || dbPath == ":memory:") return std::string();
  auto data = holdsData(db);
  if (!data.ok()) return data.error().wrap("inspect database");
  if (!*data) return std::string();

  const fs::path source(dbPath);
  const std::string baseName = source.filename().string();
  const fs::path parent = source.parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  const std::string name = backupPrefix(baseName) + std::to_string(firstPendingVersion) + "-" +
                           backupTimestamp() + ".db";
  const std::string target = parent.empty() ? name : (parent / name).string();

  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0) return osError("stat", dbPath, errno);

  Status copied = writeConsistentCopy(db, target);
  if (!copied.ok())
    return copied.error().wrap("create consistent backup (requires roughly " +
                               std::to_string(static_cast<long long>(st.st_size)) +
                               " additional bytes of disk space)");
  if (::chmod(target.c_str(), 0600) != 0) return osError("chmod", target, errno);
  TARN_TRY_WRAP(syncPath(target, O_RDONLY), "flush backup");
  TARN_TRY_WRAP(syncPath(dir, O_RDONLY | O_DIRECTORY), "flush backup directory");
  TARN_TRY_WRAP(pruneMigrationBackups(dir, baseName), "prune migration backups");
  return target;
}

}  // namespace tarn::store
