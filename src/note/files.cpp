// Durable file primitives: path guard, exclusive creation, fsync, rename, removal.
//
// Invariants: a file this code creates is opened with O_CREAT|O_EXCL and mode 0600,
// fchmod-ed to exactly 0600 (the umask may only have removed bits), written in full
// and fsynced before it is closed, renamed or reported as done. Every failed create
// removes what it made before returning.
#include "note/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/fault.h"

namespace tarn::note {
namespace {

constexpr std::string_view kNoSuchFile = "http: no such file";

// Lexical clean of an absolute path: no empty, "." or ".." components remain, and
// ".." at the root stays at the root.
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

Result<std::string> absoluteDir(std::string_view dir) {
  if (!dir.empty() && dir[0] == '/') return cleanAbsolute(dir);
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return systemError("getwd", ".", errno);
  return cleanAbsolute(std::string(buf.data()) + "/" + std::string(dir));
}

std::string baseDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

struct CreatedFile {
  int fd = -1;
  std::string name;  // base name
  std::string path;  // dir + "/" + name
};

// Creates dir/<prefix><random> exclusively, retrying on the rare name collision.
Result<CreatedFile> createExclusive(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomBytes(8);
    if (!suffix.ok()) return suffix.error();
    CreatedFile file;
    file.name = std::string(prefix) + hexEncode(*suffix);
    file.path = dir + "/" + file.name;
    file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd >= 0) return file;
    if (errno != EEXIST) return systemError("open", file.path, errno);
  }
  return Error("create " + dir + "/" + std::string(prefix) + "*: too many name collisions");
}

// Sets 0600, writes, fsyncs and closes. The descriptor is closed on every way out.
Status fillAndClose(CreatedFile& file, std::string_view bytes) {
  Status status;
  if (::fchmod(file.fd, 0600) != 0) status = systemError("chmod", file.path, errno);
  if (status.ok()) status = writeAll(file.fd, bytes, file.path);
  if (status.ok() && ::fsync(file.fd) != 0) status = systemError("sync", file.path, errno);
  const int closeResult = ::close(file.fd);
  const int closeErrno = errno;
  file.fd = -1;
  if (status.ok() && closeResult != 0) status = systemError("close", file.path, closeErrno);
  return status;
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string message = std::string(op) + " " + std::string(path) + ": " + reason;
  return Error(std::move(message), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Result<std::string> sanitizePath(std::string_view dir, std::string_view name) {
  // A NUL byte would cut the path short at the system call, after the check.
  if (name.find('\0') != std::string_view::npos || dir.find('\0') != std::string_view::npos)
    return Error(std::string(kNoSuchFile), ErrorKind::InvalidInput);
  auto root = absoluteDir(dir);
  if (!root.ok()) return root.error();
  const std::string joined = cleanAbsolute(*root + "/" + std::string(name));
  if (joined == *root) return joined;
  const std::string inside = *root == "/" ? "/" : *root + "/";
  if (joined.compare(0, inside.size(), inside) != 0)
    return Error(std::string(kNoSuchFile), ErrorKind::InvalidInput);
  return joined;
}

Status writeFile(const std::string& path, std::string_view bytes) {
  auto created = createExclusive(baseDir(path), kTempPrefix);
  if (!created.ok()) return created.error();
  CreatedFile file = std::move(*created);
  Status status = fillAndClose(file, bytes);
  if (status.ok() && ::rename(file.path.c_str(), path.c_str()) != 0)
    status = systemError("rename", file.path + " " + path, errno);
  // After a successful rename the temporary name is gone and this fails harmlessly.
  if (!status.ok()) ::unlink(file.path.c_str());
  return status;
}

Result<std::string> stageFile(const std::string& dir, std::string_view bytes) {
  auto created = createExclusive(dir, kStagePrefix);
  if (!created.ok()) return created.error();
  CreatedFile file = std::move(*created);
  Status status = fillAndClose(file, bytes);
  if (status.ok())
    status = faultFails("stage.flush") ? systemError("sync", dir, EIO) : syncDirectory(dir);
  if (!status.ok()) {
    // Its failure leaves an orphan: callers make the next recovery sweep for it.
    if (!faultFails("stage.cleanup")) (void)removeAndSync(dir, file.name);
    return status.error();
  }
  return file.name;
}

Result<std::string> stageFileUnflushed(const std::string& dir, std::string_view bytes) {
  auto created = createExclusive(dir, kStagePrefix);
  if (!created.ok()) return created.error();
  CreatedFile file = std::move(*created);
  Status status = fillAndClose(file, bytes);
  if (!status.ok()) {
    (void)::unlink(file.path.c_str());
    return status.error();
  }
  return file.name;
}

std::string contentHash(std::string_view bytes) { return sha256Hex(bytes); }

Result<bool> matchesHash(const std::string& path, std::string_view expected) {
  auto content = readFile(path);
  if (!content.ok()) return content.error();
  return contentHash(*content) == expected;
}

Status syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("open", dir, errno);
  const int syncResult = ::fsync(fd);
  const int syncErrno = errno;
  const int closeResult = ::close(fd);
  if (syncResult != 0) return systemError("sync", dir, syncErrno);
  if (closeResult != 0) return systemError("close", dir, errno);
  return okStatus();
}

Status removeAndSync(const std::string& dir, std::string_view name) {
  const std::string path = dir + "/" + std::string(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return okStatus();
    return systemError("remove", path, errno);
  }
  return syncDirectory(dir);
}

Result<std::string> readFile(const std::string& path) {
  // Without blocking: a FIFO in a note's place must not hang the reader (which holds
  // noteMu) waiting for a writer that never comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return systemError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return systemError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": not a regular file");
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarn::note
