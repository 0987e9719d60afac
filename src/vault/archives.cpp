// Archive names and the sweep of expired archives.
#include "vault/archives.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "note/files.h"
#include "vault/private_tree.h"

namespace tarn::vault {

std::string archiveName(int64_t createdAt, std::string_view random) {
  return std::string(kArchivePrefix) + std::to_string(createdAt) + "-" + std::string(random);
}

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
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  return value;
}

bool archiveExpired(int64_t createdAt, int64_t now) {
  // In 128 bits: a T far in the past or future must not wrap around.
  const __int128 age = static_cast<__int128>(now) - createdAt;
  return age >= kArchiveRetentionSeconds;
}

Status removeExpiredArchives(const std::string& archivesDir, int64_t now) {
  struct stat st {};
  if (::lstat(archivesDir.c_str(), &st) != 0) {
    if (errno == ENOENT) return okStatus();
    return note::SystemError("lstat", archivesDir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error("vault archive directory is invalid");
  DIR* listing = ::opendir(archivesDir.c_str());
  if (listing == nullptr) return note::SystemError("open", archivesDir, errno);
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
    TARN_TRY(removeTree(path));
  }
  return okStatus();
}

}  // namespace tarn::vault
