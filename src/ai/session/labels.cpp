// Label issue, archiving and the budget of kept texts.
#include "ai/session/labels.h"

namespace tarn::ai {

std::string LabelRegistry::allocate(int root) {
  std::string label;
  ProposalRecord record;
  if (root == 0) {
    ++nextRoot_;
    label = "@" + std::to_string(nextRoot_);
    record.root = nextRoot_;
  } else {
    // The pointer leads into records_, so it is used up before push_back below, which may move the
    // records. With lastRevision 1 on "@5", root 5 yields "@5.2" and leaves 2 there.
    ProposalRecord* family = find("@" + std::to_string(root));
    const int revision = family ? ++family->lastRevision : 1;
    label = "@" + std::to_string(root) + "." + std::to_string(revision);
    record.root = root;
  }
  // The index holds positions, which stay right because records are only appended.
  index_.emplace(label, records_.size());
  records_.push_back(std::move(record));
  return label;
}

const ProposalRecord* LabelRegistry::find(std::string_view label) const {
  const auto it = index_.find(label);
  return it == index_.end() ? nullptr : &records_[it->second];
}

ProposalRecord* LabelRegistry::find(std::string_view label) {
  const auto it = index_.find(label);
  return it == index_.end() ? nullptr : &records_[it->second];
}

std::optional<int> LabelRegistry::rootOf(std::string_view label) const {
  const ProposalRecord* record = find(label);
  if (!record) return std::nullopt;
  return record->root;
}

void LabelRegistry::setStatus(std::string_view label, std::string_view status) {
  if (ProposalRecord* record = find(label)) record->status = status;
}

void LabelRegistry::archive(const std::vector<Hunk>& hunks) {
  for (const Hunk& h : hunks) {
    const auto it = index_.find(h.ref);
    if (it == index_.end()) continue;
    ProposalRecord& record = records_[it->second];
    record.status = h.pending() ? std::string(kLabelSuperseded) : h.decision;
    // The status is refreshed on every pass, but texts already kept are neither counted nor queued
    // twice.
    if (record.available) continue;
    const size_t size = h.before.size() + h.after.size();
    // Queueing a pair larger than the whole budget would push out every other text and then
    // itself.
    if (size > kMaxKeptLabelBytes) continue;
    record.before = h.before;
    record.after = h.after;
    record.available = true;
    keptBytes_ += size;
    kept_.push_back(it->second);
  }
  // Three pairs of 200000 bytes make 600000, over 524288, so the oldest goes and 400000 remain.
  // Sizes are subtracted before the strings are cleared.
  while (keptBytes_ > kMaxKeptLabelBytes && !kept_.empty()) {
    ProposalRecord& oldest = records_[kept_.front()];
    kept_.pop_front();
    keptBytes_ -= oldest.before.size() + oldest.after.size();
    oldest.before.clear();
    oldest.before.shrink_to_fit();
    oldest.after.clear();
    oldest.after.shrink_to_fit();
    oldest.available = false;
  }
}

}  // namespace tarn::ai
