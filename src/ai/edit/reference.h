// A suggestion label named in a prompt, resolved: what the model is told about it
// and where it lies in the draft.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpx/json.h"

namespace tarn::ai {

struct Reference {
  std::string ref;     // "@5", "@5.1"
  std::string status;  // pending, accepted, rejected, outdated, superseded, withdrawn, undone
  std::string before;
  std::string after;
  bool available = false;    // its texts are still kept
  bool editableHere = false;
  size_t start = 0;  // its range in the draft, when positioned
  size_t end = 0;
  bool positioned = false;  // a pending hunk of the current review
};

// {"ref", "status", "before"*, "after"*, "details_available", "editable_here"}.
OrderedJson referenceJSON(const Reference& reference);

// Whether the model may revise the reference in the range [a, b] of a text of
// `length` bytes.
bool editableIn(const Reference& reference, size_t a, size_t b, size_t length);

}  // namespace tarn::ai
