// The suggestion labels of a session: every published suggestion gets one ("@5" for
// an original, "@5.1", "@5.2" for its revisions) that the user may name in a later
// prompt. A label's record outlives its hunk: its status stays known for the life of
// the session, while its texts are kept only within a fixed memory budget (oldest
// dropped first).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/hunk.h"

namespace tarn::ai {

inline constexpr std::string_view kLabelPending = "pending";
inline constexpr std::string_view kLabelSuperseded = "superseded";
inline constexpr std::string_view kLabelWithdrawn = "withdrawn";
inline constexpr std::string_view kLabelUndone = "undone";

inline constexpr size_t kMaxLabels = 10240;
inline constexpr size_t kMaxKeptLabelBytes = 524288;

struct ProposalRecord {
  std::string status{kLabelPending};
  std::string before;
  std::string after;
  bool available = false;  // its texts are still kept
  int root = 0;            // the root number of its family
  int lastRevision = 0;    // roots only: highest .k handed out so far
};

class LabelRegistry {
 public:
  size_t issued() const { return records_.size(); }
  // A new label: a new root with 0, else the next revision in the family of `root`.
  std::string allocate(int root);
  // The record of a label, if it was issued.
  const ProposalRecord* find(std::string_view label) const;
  ProposalRecord* find(std::string_view label);
  // The root number of an issued label (5 for "@5.2").
  std::optional<int> rootOf(std::string_view label) const;

  // Records the final status of hunks leaving the review list (their decision, or
  // superseded when still pending) and keeps their texts while the budget allows.
  void archive(const std::vector<Hunk>& hunks);
  void setStatus(std::string_view label, std::string_view status);

 private:
  std::vector<ProposalRecord> records_;
  std::map<std::string, size_t, std::less<>> index_;
  int nextRoot_ = 0;
  std::deque<size_t> kept_;  // records whose texts are kept, oldest first
  size_t keptBytes_ = 0;
};

}  // namespace tarn::ai
