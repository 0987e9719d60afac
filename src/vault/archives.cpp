// Archive names and the sweep of expired archives.
#include "vault/archives.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "note/files.h"
#include "base/crypto.h"
#include "base/log.h"
#include "store/backup.h"
#include "store/vault_reset.h"
#include "vault/private_tree.h"
#include "vault/storage.h"

namespace tarn::vault {

std::string archiveName(int64_t createdAt, std::string_view random) {
  return std::string(kArchivePrefix) + std::to_string(createdAt) + "-" + std::string(random);
}

// Takes the text between the prefix and the next dash, or up to the end when there is none:
// "archive-5-ab" and "archive-5" both give 5. The random part is not checked.
std::optional<int64_t> archiveCreatedAt(std::string_view name) {
  if (!name.starts_with(kArchivePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kArchivePrefix.size());
  const size_t dash = rest.find('-');
  std::string_view time = rest.substr(0, dash);
  // from_chars takes no "+"; a leading sign is part of a signed decimal all the same.
  if (time.starts_with('+')) time.remove_prefix(1);
  if (time.empty() || time.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with end short of
  // the text, and a number beyond 64 bits comes back as an error code. Either way the name yields
  // no time and the sweep leaves it alone.
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  return value;
}

bool archiveExpired(int64_t createdAt, int64_t now) {
  // In 128 bits: a T far in the past or future must not wrap around.
  const __int128 age = static_cast<__int128>(now) - createdAt;
  // The limit is 2592000 seconds: an archive made at 0 stays at 2591999 and goes at 2592000. A
  // creation time in the future gives a negative age and is kept.
  return age >= kArchiveRetentionSeconds;
}

Status removeExpiredArchives(const std::string& archivesDir, int64_t now) {
  struct stat st {};
  // lstat does not follow links, so a link standing in for the archives directory fails the check
  // below instead of sending the sweep elsewhere.
  if (::lstat(archivesDir.c_str(), &st) != 0) {
    if (errno == ENOENT) return okStatus();
    return note::systemError("lstat", archivesDir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error("vault archive directory is invalid");
  DIR* listing = ::opendir(archivesDir.c_str());
  if (listing == nullptr) return note::systemError("open", archivesDir, errno);
  // Names are copied out first and removed after the listing is closed, so the directory does not
  // change under readdir.
  std::vector<std::string> expired;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const auto createdAt = archiveCreatedAt(name);
    if (createdAt && archiveExpired(*createdAt, now)) expired.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : expired) {
    const std::string path = archivesDir + "/" + name;
    auto real = isRealDirectory(path);
    if (!real.ok()) return real.error();
    if (!*real) continue;  // a plain file or a link named like an archive stays
    // The first failure ends the sweep; the names after it wait for the next call.
    TARN_TRY(removeTree(path));
  }
  return okStatus();
}

namespace {

std::string archivesDir(const Storage& storage) {
  return storage.notesDir + "/" + std::string(kArchivesDirName);
}

Status fillArchive(const Storage& storage, const std::string& archive) {
  const std::string database = archive + "/vault.db";
  Status copied = store::writeDatabaseCopy(storage.db, database);
  if (!copied.ok()) return copied.error().wrap("snapshot vault database");
  // Works on the copy, so the sessions of the live database are untouched.
  TARN_TRY(store::removeAuthenticationState(database));
  if (::chmod(database.c_str(), 0600) != 0) return note::systemError("chmod", database, errno);
  TARN_TRY(copyVaultCiphertextTree(storage.notesDir + "/" + std::string(kVaultDirName),
                                   archive + "/notes/" + std::string(kVaultDirName)));
  // The archive's own entries are flushed before the directory that names the archive.
  TARN_TRY(note::syncDirectory(archive));
  return note::syncDirectory(archivesDir(storage));
}

}  // namespace

Status copyVaultCiphertextTree(const std::string& source, const std::string& destination) {
  const size_t slash = destination.rfind('/');
  // No parent is made for a bare name or a path directly under "/".
  if (slash != std::string::npos && slash > 0) {
    auto parent = makePrivateDirectory(destination.substr(0, slash));
    if (!parent.ok()) return parent.error();
  }
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno != ENOENT) return note::systemError("lstat", source, errno);
    auto made = makePrivateDirectory(destination);
    return made.ok() ? okStatus() : Status(made.error());
  }
  if (!S_ISDIR(st.st_mode)) return Error("encrypted vault files are unavailable for quarantine");
  return copyPrivateTree(source, destination, kArchiveCopyRules);
}

Result<std::string> archiveEncryptedVault(const Storage& storage, int64_t now) {
  auto random = randID();
  if (!random.ok()) return random.error();
  const std::string dir = archivesDir(storage);
  auto made = makePrivateDirectory(dir);
  if (!made.ok()) return Error("vault archive directory is invalid");
  if (*made) TARN_TRY(note::syncDirectory(storage.notesDir));
  const std::string archive = dir + "/" + archiveName(now, *random);
  // mkdir fails on a name that already exists, so the clean-up below can only remove a directory
  // this call made.
  if (::mkdir(archive.c_str(), 0700) != 0) return note::systemError("mkdir", archive, errno);
  Status filled = fillArchive(storage, archive);
  if (!filled.ok()) {
    // A failed removal is only logged: the caller gets the error that stopped the archive.
    if (Status removed = removeTree(archive); !removed.ok())
      logLine("remove partial vault archive: " + removed.error().message());
    return filled.error();
  }
  return archive;
}

Status cleanupVaultArchives(const Storage& storage, int64_t now) {
  return removeExpiredArchives(archivesDir(storage), now);
}

}  // namespace tarn::vault
