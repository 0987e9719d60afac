// What journals of different modes differ in: where a row's files lie and how a row is
// checked before any file is touched, which table keeps the rows, the words of their
// failures, and how a row that can never complete is resolved.
//
//   plaintext  (kPlaintextPolicy, here) the note's file "<ID>.md" in the notes
//              directory; the stage a bare ".tarn-stage-" name beside it; the hash
//              checked when the row has one.
//   vault      (vault/storage.h) the row names its target, the note's own body file
//              in one epoch's generation directory, and its stage beside it.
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
  // The words a note this journal still blocks is refused with.
  const char* blockedMessage;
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

// A failure no retry can mend (a row naming files it may not touch, bytes that are not
// the expected ones): ErrorKind::Damaged.
inline Error damaged(std::string_view text) { return Error(std::string(text), ErrorKind::Damaged); }

// name inside notesDir; a path leading outside it is a damage of the row naming it.
Result<std::string> pathInside(std::string_view notesDir, std::string_view name);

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
// and anything) or a temporary file of note::writeFile (".tarn-" and 16 hexadecimal
// digits). Only these are ever swept; nothing else named ".tarn-" is touched.
bool isWorkingFileName(std::string_view name);

}  // namespace tarn::journal
