// The lstat-based tree walker behind backups and archives. Directories are read in
// full and sorted before anything is done with their entries, so a copy proceeds in
// lexical order whatever order the file system lists them in.
#include "vault/private_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fault.h"
#include "note/files.h"

namespace tarn::vault {
namespace {

constexpr size_t kCopyChunk = 32 * 1024;

using note::systemError;

Result<std::vector<std::string>> sortedEntries(const std::string& dir) {
  // O_NOFOLLOW: a directory swapped for a link after its lstat is refused, not listed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemError("open", dir, errno);
  // On success the stream owns the descriptor and closedir closes it; only the failure path below
  // closes it by hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return systemError("open", dir, err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Kept before closedir can change it. After a read error the names gathered so far are dropped,
  // so a caller never takes a partial listing for a full one.
  const int readErrno = errno;
  ::closedir(listing);
  if (readErrno != 0) return systemError("read", dir, readErrno);
  std::sort(names.begin(), names.end());
  return names;
}

// write may take fewer bytes than asked. Of 32768 bytes with 20000 taken, the pointer moves on by
// 20000 and the loop goes round again for the other 12768.
Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    if (faultFails("tree.copy")) return systemError("write", path, ENOSPC);
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return okStatus();
}

// Copies the bytes of one open regular file into a new file at destination.
Status copyFileContents(int in, const std::string& destination) {
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         0600);
  if (out < 0) return systemError("create", destination, errno);
  // Holds the first failure. Later steps run only while it is ok, but the descriptor is closed in
  // every case. A failed copy leaves its partial file at destination.
  Status status;
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(out, 0600) != 0) status = systemError("chmod", destination, errno);
  std::vector<char> buffer(kCopyChunk);
  while (status.ok()) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      status = systemError("read", destination, errno);
      break;
    }
    status = writeAll(out, buffer.data(), static_cast<size_t>(n), destination);
  }
  if (status.ok() && ::fsync(out) != 0) status = systemError("sync", destination, errno);
  const int closed = ::close(out);
  // A close error counts only when nothing failed earlier, so it cannot hide the first cause.
  if (status.ok() && closed != 0) status = systemError("close", destination, errno);
  return status;
}

Status copyRegularFile(const std::string& source, const std::string& destination) {
  // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a FIFO after the lstat
  // is refused or read without hanging, never followed.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return systemError("open", source, errno);
  struct stat st {};
  Status status;
  // Asks the open descriptor, not the path, so the file checked is the very one that is read, even
  // if the name has been replaced since the lstat.
  if (::fstat(in, &st) != 0)
    status = systemError("stat", source, errno);
  else if (!S_ISREG(st.st_mode))
    status = Error("copy " + source + ": not a regular file");
  if (status.ok()) status = copyFileContents(in, destination);
  ::close(in);
  return status;
}

// State shared by all levels of one recursive copy. It holds the rules by reference, so they must
// outlive the walk; copiedOne lets the fault point fire after the first file only.
struct Walk {
  const TreeCopyRules& rules;
  bool copiedOne = false;
};

// Copies the entries of source into destination, which must already exist. relative is the path
// below the top of the tree, empty at the top itself, and serves the messages and the top-level
// test.
Status copyDirectory(Walk& walk, const std::string& source, const std::string& destination,
                     const std::string& relative) {
  auto names = listDirectory(source);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string from = source + "/" + name;
    const std::string to = destination + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return systemError("lstat", from, errno);
    // Applies at the top level only; an entry of the same name further down is copied. It stands
    // before the link check, so a link with this name gets the skippedNotDirectory message, not
    // the symlink refusal.
    if (relative.empty() && !walk.rules.skipTopLevel.empty() && name == walk.rules.skipTopLevel) {
      if (!S_ISDIR(st.st_mode)) return Error(std::string(walk.rules.skippedNotDirectory));
      continue;
    }
    if (S_ISLNK(st.st_mode)) return Error(std::string(walk.rules.symlinkRefusal) + " " + quotedName(rel));
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) return systemError("mkdir", to, errno);
      if (::chmod(to.c_str(), 0700) != 0) return systemError("chmod", to, errno);
      // The recursion flushes the subdirectory before it returns, so children are on disk before
      // the parent is flushed at the end.
      TARN_TRY(copyDirectory(walk, from, to, rel));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Error(std::string(walk.rules.specialRefusal) + " " + quotedName(rel));
    TARN_TRY(copyRegularFile(from, to));
    if (!walk.copiedOne) {
      walk.copiedOne = true;
      faultPoint("tree.after-file");
    }
  }
  return note::syncDirectory(destination);
}

Status removeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path already gone counts as removed, so a removal that was cut short can be run again.
    if (errno == ENOENT) return okStatus();
    return systemError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
    return okStatus();
  }
  auto names = listDirectory(path);
  if (!names.ok()) return names.error();
  // Children go first because rmdir takes only an empty directory. The first failure stops the
  // removal and leaves the remaining entries in place.
  for (const std::string& name : *names) TARN_TRY(removeEntry(path + "/" + name));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  return okStatus();
}

}  // namespace

Result<std::vector<std::string>> listDirectory(const std::string& dir) { return sortedEntries(dir); }

Result<bool> isRealDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return systemError("lstat", path, errno);
  }
  return S_ISDIR(st.st_mode);
}

Result<bool> makePrivateDirectory(const std::string& path) {
  // Creating first and then looking at errno leaves no gap between a check and the creation. A
  // directory that already stood there keeps the mode it has.
  if (::mkdir(path.c_str(), 0700) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) return systemError("chmod", path, errno);
    return true;
  }
  if (errno != EEXIST) return systemError("mkdir", path, errno);
  auto real = isRealDirectory(path);
  if (!real.ok()) return real.error();
  if (!*real) return Error("mkdir " + path + ": not a directory");
  return false;
}

Status copyPrivateTree(const std::string& source, const std::string& destination,
                       const TreeCopyRules& rules) {
  auto real = isRealDirectory(source);
  if (!real.ok()) return real.error();
  if (!*real) return Error("copy " + source + ": not a directory");
  if (::mkdir(destination.c_str(), 0700) != 0) return systemError("mkdir", destination, errno);
  if (::chmod(destination.c_str(), 0700) != 0) return systemError("chmod", destination, errno);
  // A copy that fails partway leaves what it wrote at destination, and the entry for destination
  // in its own parent is not flushed here; both are left to the caller.
  Walk walk{rules};
  return copyDirectory(walk, source, destination, "");
}

Status removeTree(const std::string& path) { return removeEntry(path); }

std::string quotedName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : name) {
    // char may be signed, and a byte from 0x80 up would then be negative and pass for a control
    // byte. As unsigned, such bytes go through unchanged, which keeps UTF-8 names readable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      // The high four bits, then the low four: a tab, 0x09, becomes \x09.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> cleanAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  auto clean = note::sanitizePath("/", path);
  if (!clean.ok()) return std::nullopt;
  return *clean;
}

// With notesDir "/srv/notes" and prefix "notes-", "/srv/notes-old" is accepted. "/srv/x/notes-old"
// fails on its parent, and "/srv/notes-" fails because nothing follows the prefix.
bool validSiblingPath(std::string_view notesDir, std::string_view path, std::string_view prefix) {
  auto dir = cleanAbsolutePath(notesDir);
  auto candidate = cleanAbsolutePath(path);
  if (!dir || !candidate || *dir == "/" || *candidate == "/") return false;
  const auto parentOf = [](const std::string& p) {
    const size_t slash = p.rfind('/');
    // For "/notes" the slash is at 0 and the substring would be empty, so the root is named
    // outright.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
  };
  const std::string name = candidate->substr(candidate->rfind('/') + 1);
  return parentOf(*candidate) == parentOf(*dir) && name.size() > prefix.size() &&
         name.starts_with(prefix);
}

}  // namespace tarn::vault
