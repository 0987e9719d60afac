// What the two journals differ in: where a row's files lie and how a row is checked
// before any file is touched, which table keeps the rows, the words of their
// failures, and how a row that can never complete is resolved.
//
//   plaintext  the note's file "<ID>.md" in the notes directory; the stage a bare
//              ".tarn-stage-" name beside it; the hash checked when the row has one.
//   vault      the row names its target, which must be the note's own body file
//              ".tarn-vault/epoch-<n>/<ID>.md.enc"; the stage must lie in the same
//              generation directory; the hash is always there and always checked.
//
// A row is checked against its policy before anything happens, so a row written by
// anything else can neither rename nor remove any other file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "journal/journal.h"
#include "store/journal.h"

namespace tarn::journal {

// The errors of a replacement, which each journal words its own way.
struct ReplaceTexts {
  const char* stageMismatch;   // the staged bytes are not the expected ones
  const char* missing;         // no stage and no readable target (": cause" appended)
  const char* targetMismatch;  // no stage, and the target holds other bytes
};

struct Policy {
  store::JournalTable table;
  std::string_view label;  // in log lines: "file operation", "encrypted file operation"
  ReplaceTexts replaceTexts;
  const char* unknownAction;
  // Crash points and injected disk failures of the durability tests ("" for none).
  struct FaultNames {
    const char* afterRename;
    const char* afterRemove;
    const char* afterSync;
    const char* failStage;
    const char* failRename;
    const char* failSync;
  } faults;
  // Flushes the target's directory even when an earlier attempt already did the step
  // (its flush may not have happened).
  bool flushAlways;

  // The row's files, checked (a refusal is ErrorKind::Damaged).
  Result<RowPaths> (*paths)(std::string_view notesDir, const store::JournalRow& row);
  // The directories, relative to the notes directory, that hold this mode's working
  // files ("" is the notes directory itself).
  Result<std::vector<std::string>> (*workingDirectories)(std::string_view notesDir);
  // The rule for a row that can never complete (resolve.h). Runs inside the journal's
  // own lock discipline (noteMu held), after the row was quarantined.
  Status (*resolve)(Journal& journal, const store::JournalRow& row);
};

extern const Policy kPlaintextPolicy;
extern const Policy kVaultPolicy;

inline constexpr std::string_view kVaultDirName = ".tarn-vault";
inline constexpr std::string_view kVaultBodySuffix = ".md.enc";

// ".tarn-vault/epoch-<n>/<ID>.md.enc", relative to the notes directory.
std::string vaultFilename(std::string_view noteID, int64_t epoch);

// ".tarn-vault/epoch-<n>", relative to the notes directory.
std::string vaultGenerationName(int64_t epoch);

// The generation directory of the epoch, created (0700, its parent flushed) when
// missing. Refuses a ".tarn-vault" or generation directory that is anything but a real
// directory.
Result<std::string> ensureVaultGeneration(std::string_view notesDir, int64_t epoch);

// The epoch a ".tarn-vault/epoch-<n>/..." path lies in, if it does.
std::optional<int64_t> vaultEpochOf(std::string_view relativePath);

// The directory part of a relative path ("" for a bare name), and its last element.
inline std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}
inline std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a file name is one of the server's working files: a stage (".tarn-stage-"
// and anything) or a temporary file of note::WriteFile (".tarn-" and 16 hexadecimal
// digits). Only these are ever swept; nothing else named ".tarn-" is touched.
bool isWorkingFileName(std::string_view name);

}  // namespace tarn::journal
