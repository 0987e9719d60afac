// Views of a session, their UTF-16 form for the browser, and their JSON.
#include "ai/session/session.h"

#include <algorithm>

#include "ai/text/utf8.h"

namespace tarn::ai {

// Turns a session's state into what the browser gets: viewOf copies the fields, browserView
// recounts the hunk offsets, and toJSON writes the result out. Offsets are byte counts until
// browserView runs, so it must run exactly once before hunks go to the browser; a second pass
// would read UTF-16 units as bytes. Two flags are derived here: canUndo from a non-empty undo log,
// and changed from comparing the two texts, so it turns false again once the draft is back to the
// original.
SessionView viewOf(const Session& s) {
  SessionView view;
  view.configurationID = s.configuration.id;
  if (s.job) view.job = s.job->job;
  view.thinkingControllable = s.configuration.thinkingControllable;
  view.id = s.id;
  view.noteID = s.noteID;
  view.scope = s.scope;
  view.draft = s.draft;
  view.hunks = s.hunks;
  view.answer = s.answer;
  view.version = s.version;
  view.canUndo = !s.undo.empty();
  view.changed = s.draft != s.original;
  return view;
}

SessionView browserView(SessionView view) {
  // Every offset to convert, sorted, so that one walk over the draft serves them all.
  std::vector<size_t*> offsets;
  offsets.reserve(view.hunks.size() * 2);
  for (Hunk& h : view.hunks) {
    offsets.push_back(&h.start);
    offsets.push_back(&h.end);
  }
  // The pointers aim into view.hunks, so that vector must not grow or be reordered until the walk
  // is over.
  std::sort(offsets.begin(), offsets.end(), [](const size_t* a, const size_t* b) { return *a < *b; });

  const std::string_view draft = view.draft;
  size_t at = 0;
  size_t units = 0;
  for (size_t* offset : offsets) {
    // An offset past the end counts as the end. One inside a character comes out as the position
    // after that character, because the walk moves by whole characters.
    const size_t target = std::min(*offset, draft.size());
    while (at < target) {
      const auto rune = decodeRune(draft.substr(at));
      if (!rune) {
        ++units;  // decoded as U+FFFD
        ++at;
        continue;
      }
      // For a draft of a 2-byte character, a 4-byte one and "x", byte offset 2 becomes 1 and byte
      // offset 6 becomes 1 + 2 = 3.
      units += rune->value > 0xFFFF ? 2 : 1;
      at += rune->size;
    }
    *offset = units;
  }
  return view;
}

OrderedJson toJSON(const Job& job) {
  OrderedJson out = {{"id", job.id},
                            {"snapshot_id", job.snapshotID},
                            {"version", job.version},
                            {"status", job.status},
                            {"completed", job.completed},
                            {"total", job.total}};
  if (!job.error.empty()) out["error"] = job.error;
  return out;
}

OrderedJson toJSON(const SessionView& view) {
  OrderedJson hunks = OrderedJson::array();
  for (const Hunk& h : view.hunks) {
    hunks.push_back({{"id", h.id},
                     {"ref", h.ref},
                     {"start", h.start},
                     {"end", h.end},
                     {"before", h.before},
                     {"after", h.after},
                     {"decision", h.decision}});
  }
  OrderedJson out;
  out["configuration_id"] = view.configurationID;
  // The "job" key is left out when the session has no job, just as a job's "error" key is left out
  // when empty.
  if (view.job) out["job"] = toJSON(*view.job);
  out["thinking_controllable"] = view.thinkingControllable;
  out["id"] = view.id;
  out["note_id"] = view.noteID;
  out["scope"] = view.scope;
  out["draft"] = view.draft;
  out["hunks"] = std::move(hunks);
  out["answer"] = view.answer;
  out["version"] = view.version;
  out["can_undo"] = view.canUndo;
  out["changed"] = view.changed;
  return out;
}

}  // namespace tarn::ai
