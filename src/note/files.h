// Durable file primitives for note contents.
//
// Every new file is created exclusively (never over an existing name) with mode 0600,
// written completely, fsynced and closed before anyone may rename it into place. A
// file only becomes durable under its name once its directory has been fsynced, so
// the primitives say exactly which of them flush the directory:
//   StageFile      flushes it (the stage name must survive a crash before the commit
//                  that names it);
//   RemoveAndSync  flushes it after a real removal;
//   WriteFile      does not; callers that need the rename to last call SyncDirectory.
// Failed calls leave no new file behind (best effort: clean-up failures are ignored).
//
// System errors come back as "<op> <path>: <reason>" with ErrorKind::NotFound when
// the file or directory does not exist, so callers can tell that case apart.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::note {

// Prefix of stage files in the notes directory; anything named so is a stage file.
inline constexpr std::string_view kStagePrefix = ".tarn-stage-";
// Prefix of WriteFile's temporary files.
inline constexpr std::string_view kTempPrefix = ".tarn-";

// Joins name under dir (a name starting with "/" still lands under dir), cleans the
// result lexically and makes it absolute. Refuses, with "http: no such file"
// (ErrorKind::InvalidInput), every result that is not dir itself or inside it.
Result<std::string> sanitizePath(std::string_view dir, std::string_view name);

// Atomically replaces the file at path with bytes (temporary file, fsync, rename).
// The directory is not flushed.
Status writeFile(const std::string& path, std::string_view bytes);

// Writes bytes durably to a new ".tarn-stage-<random>" file in dir and flushes dir.
// Returns the stage file's base name; from then on the caller owns the file. A failed
// call removes what it wrote, but that removal may fail too: a caller that sweeps
// stray stage files must then sweep again.
Result<std::string> stageFile(const std::string& dir, std::string_view bytes);

// StageFile without the directory flush, for a writer that stages several files and
// flushes the directory once (SyncDirectory) before any commit names one of them.
Result<std::string> stageFileUnflushed(const std::string& dir, std::string_view bytes);

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string contentHash(std::string_view bytes);

// Whether the file's ContentHash is exactly `expected` (the file is read in full).
// Failing to read it is an error, NotFound when the file is not there.
Result<bool> matchesHash(const std::string& path, std::string_view expected);

// fsyncs the directory so that creations, renames and removals in it are durable.
Status syncDirectory(const std::string& dir);

// Removes dir/name and flushes dir. A file that does not exist counts as removed, and
// then nothing is flushed.
Status removeAndSync(const std::string& dir, std::string_view name);

// Reads a whole regular file (NotFound when it does not exist). Anything else (a
// directory, a FIFO, a device) is an error, found without blocking.
Result<std::string> readFile(const std::string& path);

// "<op> <path>: <reason>" for a failed system call, NotFound for ENOENT.
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace tarn::note
