// Private copies and removals of directory trees: the migration backup of the notes
// directory and the archive of an encrypted vault's ciphertext.
//
// Nothing here follows a symbolic link. Every entry is examined with lstat; a link in
// a tree being copied is refused (a link could carry the copy, or later the removal,
// outside the tree), and a link in a tree being removed is unlinked as the entry it
// is, never entered. The standard library's recursive copy and removal both follow
// links in some cases, which is why they are not used.
//
// Copies are private and durable: directories 0700, files created exclusively with
// 0600 and filled in 32 KiB chunks, each file fsynced before it is closed and each
// directory fsynced once its entries are written.
//
// Tests inject a full disk with faultFails("tree.copy") (ENOSPC at a file's write)
// and kill the process after the first copied file with faultPoint("tree.after-file").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::vault {

// How a copy words its refusals and which top-level entry it leaves out.
struct TreeCopyRules {
  // A top-level directory left out of the copy ("" for none); when it exists and is
  // not a real directory the copy fails with skippedNotDirectory.
  std::string_view skipTopLevel;
  std::string_view skippedNotDirectory;
  // Prefixes of the refusals; the entry's relative path follows, quoted.
  std::string_view symlinkRefusal;  // "cannot back up symlink"
  std::string_view specialRefusal;  // "cannot back up non-regular file"
};

inline constexpr TreeCopyRules kBackupCopyRules{".tarn-vault",
                                                "vault storage path is not a directory",
                                                "cannot back up symlink",
                                                "cannot back up non-regular file"};
inline constexpr TreeCopyRules kArchiveCopyRules{"", "", "cannot archive symlink",
                                                 "cannot archive non-regular vault file"};

// Creates destination (mode 0700, failing when it exists) and copies the tree under
// source into it in lexical order. source itself must be a real directory.
Status copyPrivateTree(const std::string& source, const std::string& destination,
                       const TreeCopyRules& rules);

// Removes path and everything under it without following any link; a missing path is
// no error. The parent directory is not flushed.
Status removeTree(const std::string& path);

// mkdir with mode 0700 (exactly: chmod after the umask). True when it was created,
// false when a real directory already stood there; anything else there is an error.
Result<bool> makePrivateDirectory(const std::string& path);

// The names in dir (without "." and ".."), sorted.
Result<std::vector<std::string>> listDirectory(const std::string& dir);

// Whether path is a real directory (a link to one is not). False when absent.
Result<bool> isRealDirectory(const std::string& path);

// name in double quotes, with quotes, backslashes and control bytes escaped, for
// messages that name a file.
std::string quotedName(std::string_view name);

// The lexically cleaned absolute form of an absolute path; nothing for a relative one.
std::optional<std::string> cleanAbsolutePath(std::string_view path);

// Whether path (absolute) names a directory beside notesDir whose name begins with
// prefix and has something after it: its cleaned parent equals notesDir's cleaned
// parent. Anything else (a relative path, "..", a deeper or a shallower place) is
// refused before a tree under it could be removed.
bool validSiblingPath(std::string_view notesDir, std::string_view path, std::string_view prefix);

}  // namespace tarn::vault
