// Suggestions on a session without HTTP or a model: synchronous turns begun and
// finished with hand-made replies, labels and their statuses, references in prompts,
// revisions and withdrawals, review verbs, limits, and a seeded run of random review
// operations that must keep the hunk list sound.
#include <gtest/gtest.h>

#include <random>

#include "ai/edit/answers.h"
#include "ai/edit/blocks.h"
#include "ai/edit/change_hunks.h"
#include "ai/turn/review.h"
#include "ai/turn/suggestions.h"
#include "ai/turn/sync_turn.h"

namespace tarn::ai {
namespace {

constexpr const char* kTurnOwner = "owner";
// Three paragraphs: blocks at 0, 7 and 13.
constexpr std::string_view kThree = "alpha\n\nbeta\n\ngamma\n";

class Suggestions : public ::testing::Test {
 protected:
  Suggestions() : manager_(options()) {}
  // Static because the constructor calls it to build manager_, before the members exist.
  static ManagerOptions options() {
    ManagerOptions o;
    o.provider.debugFromEnvironment = false;
    o.sweepEvery = std::chrono::milliseconds(0);
    return o;
  }
  void open(std::string_view text = kThree) {
    Configuration c;
    c.id = "cfg";
    auto view = manager_.create(kTurnOwner, "note", "note", text, c);
    ASSERT_TRUE(view.ok());
    sid_ = view->id;
  }
  // Fetched afresh on each call, because block, turn and review need the version of that moment.
  // The result is dereferenced unchecked, so a session must be open.
  SessionView view() { return *manager_.metadata(sid_, kTurnOwner); }
  // The ID of the current block starting at `offset`.
  std::string block(size_t offset) {
    // With version 3 and offset 7 the ID is b3_7. The version is part of it, so an ID has to be
    // built after the last operation that changed the version, not kept from one step to the next.
    return "b" + std::to_string(view().version) + "_" + std::to_string(offset);
  }

  // One synchronous turn answered by a reply with these changes.
  Result<SessionView> turn(std::string_view prompt, std::vector<BlockChange> changes,
                           std::string answer = "") {
    // The order is beginTurn, validatePendingReply, finishTurn. A refused reply still goes through
    // finishTurn, with the error in place of the reply, since a turn left open keeps the session
    // busy and later turns and reviews would be refused.
    auto started = beginTurn(manager_, sid_, kTurnOwner, prompt, view().version, std::nullopt);
    if (!started.ok()) return started.error();
    Reply reply;
    reply.answer = std::move(answer);
    reply.changes = std::move(changes);
    reply.raw = "{}";
    if (Status valid = validatePendingReply(manager_, sid_, kTurnOwner, reply, nullptr); !valid.ok()) {
      auto finished = finishTurn(manager_, sid_, kTurnOwner, reply.raw, valid.error(), nullptr);
      // finishTurn was given an error and must return one. A success is turned into an error of
      // its own, so a swallowed refusal cannot pass for a good turn.
      return finished.ok() ? Result<SessionView>(Error("finished despite the error")) : finished;
    }
    return finishTurn(manager_, sid_, kTurnOwner, reply.raw, std::nullopt, &reply);
  }
  Result<SessionView> review(std::string_view verb, std::string_view hunkID = "") {
    // The member hides the free function of the same name, hence the prefix. It sends the current
    // version, so a test of stale versions has to call the free function itself.
    return ai::review(manager_, sid_, kTurnOwner, verb, hunkID, view().version);
  }
  // Three suggestions, one per paragraph.
  SessionView threeSuggestions() {
    auto v = turn("shout", {{block(0), "alpha", "ALPHA!"}, {block(7), "beta", "B"}, {block(13), "gamma", "GAMMA"}});
    EXPECT_TRUE(v.ok()) << v.error().message();
    return *v;
  }
  std::vector<Reference> references(std::string_view prompt) {
    // Starts as an error, so a session that cannot be entered fails the check below instead of
    // looking like a prompt without labels.
    Result<std::vector<Reference>> out = Error("no session");
    (void)manager_.withSession(sid_, kTurnOwner, [&](Session& s) {
      out = requestedReferences(s, prompt);
      return okStatus();
    });
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : std::vector<Reference>{};
  }
  std::string referenceError(std::string_view prompt) {
    std::string message;
    (void)manager_.withSession(sid_, kTurnOwner, [&](Session& s) {
      auto out = requestedReferences(s, prompt);
      message = out.ok() ? "" : out.error().message();
      return okStatus();
    });
    return message;
  }

  Manager manager_;
  std::string sid_;
};

std::vector<std::string> refsOf(const SessionView& v) {
  std::vector<std::string> out;
  for (const Hunk& h : v.hunks) out.push_back(h.ref);
  return out;
}

TEST_F(Suggestions, LabelsAndTheirStatusesAfterALaterAnswer) {
  open();
  auto first = turn("two", {{block(0), "alpha", "Alpha"}, {block(7), "beta", "Beta"}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(refsOf(*first), (std::vector<std::string>{"@1", "@2"}));
  EXPECT_EQ(first->answer, kChangesReady);
  ASSERT_TRUE(review("accept", first->hunks[0].id).ok());

  // Alpha is as long as alpha, so the third paragraph still starts at 13. The new answer replaces
  // the review list: @2, never decided, becomes superseded, and numbering goes on at @3, so the
  // old labels keep their meaning.
  auto second = turn("one more", {{block(13), "gamma", "Gamma"}}, "Capitalised.");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(refsOf(*second), (std::vector<std::string>{"@3"}));
  EXPECT_EQ(second->answer, "Capitalised.");
  const auto refs = references("compare @1 and @2 with @3.");
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].status, "accepted");
  EXPECT_EQ(refs[1].status, "superseded");
  EXPECT_EQ(refs[1].after, "Beta");
  EXPECT_EQ(refs[2].status, "pending");
  EXPECT_TRUE(refs[2].positioned);

  // A reply without changes keeps the review list and answers with its text.
  auto quiet = turn("anything else?", {}, "No.");
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(refsOf(*quiet), (std::vector<std::string>{"@3"}));
  EXPECT_EQ(quiet->answer, "No.");
}

TEST_F(Suggestions, LabelsInPrompts) {
  open();
  threeSuggestions();
  struct Case {
    const char* prompt;
    std::vector<std::string> labels;
  };
  // A label counts when no word character or second @ stands before it and no letter follows its
  // number; the é shows that this goes beyond ASCII. A closing full stop is not taken for the
  // start of a revision number, and a repeated label is reported once.
  const Case cases[] = {
      {"write to me@1.example", {}},
      {"fix @2.", {"@2"}},
      {"(@1) and @3, and @1 again", {"@1", "@3"}},
      {"@1x or x@1 or _@1 or @@1 or é@1", {}},
      {"just @ or @. here", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::vector<std::string> got;
    for (const Reference& r : references(c.prompt)) got.push_back(r.ref);
    EXPECT_EQ(got, c.labels);
  }
  EXPECT_EQ(referenceError("what about @9?"),
            "unknown change reference @9; use a label shown in this conversation");

  // The labels run from @101 to @164, none of them given out. With 64 the lookup fails on the
  // first; with 65 the limit answers instead, so the count is checked before the labels are looked
  // up.
  std::string many;
  for (int i = 1; i <= 64; ++i) many += " @" + std::to_string(i + 100);
  EXPECT_EQ(referenceError(many), "unknown change reference @101; use a label shown in this conversation");
  EXPECT_EQ(referenceError(many + " @999"), kMsgTooManyReferences);
}

TEST_F(Suggestions, RevisionsTakeTheNextNumberOfTheirFamily) {
  open();
  threeSuggestions();
  // The change is anchored in the suggestion, not in the draft: its `before` is B, the text @2
  // proposes. The new hunk still starts at 7 and has beta as its original text, so accepting it
  // replaces the draft's own words.
  auto revised = turn("make @2 lower-case", {{"@2", "B", "b"}});
  ASSERT_TRUE(revised.ok()) << revised.error().message();
  EXPECT_EQ(refsOf(*revised), (std::vector<std::string>{"@1", "@2.1", "@3"}));
  EXPECT_EQ(revised->hunks[1].start, 7u);
  EXPECT_EQ(revised->hunks[1].before, "beta");
  EXPECT_EQ(revised->hunks[1].after, "b");
  EXPECT_EQ(revised->answer, kChangesReady);

  auto again = turn("and @2.1 longer", {{"@2.1", "b", "bb"}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(refsOf(*again), (std::vector<std::string>{"@1", "@2.2", "@3"}));

  // Back to the original text: withdrawn, without a new hunk.
  auto withdrawn = turn("drop @2.2", {{"@2.2", "bb", "beta"}});
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error().message();
  EXPECT_EQ(refsOf(*withdrawn), (std::vector<std::string>{"@1", "@3"}));
  EXPECT_EQ(withdrawn->answer, kSuggestionsUpdated);
  // Each label of the family keeps its own fate: @2.2 was withdrawn, while @2.1 had already been
  // replaced by its revision.
  EXPECT_EQ(references("@2.2")[0].status, "withdrawn");
  EXPECT_EQ(references("@2.1")[0].status, "superseded");
}

TEST_F(Suggestions, RefusedRevisionsEndTheTurnAndChangeNothing) {
  open();
  const SessionView before = threeSuggestions();
  struct Case {
    const char* name;
    const char* prompt;
    std::vector<BlockChange> changes;
    std::string error;
  };
  // Naming @2 in the prompt makes this a revision of @2. The reply may then not mix in plain
  // edits, revise a label the prompt did not name, or quote text the suggestion lacks. In the
  // first case the change to @2 is fine by itself, yet it is not applied either.
  const Case cases[] = {
      {"plain edit while revising", "fix @2", {{"@2", "B", "b"}, {"PLAIN", "x", "y"}},
       std::string(kMsgEditedInsteadOfRevising)},
      {"revising an unnamed label", "fix @2", {{"@1", "ALPHA!", "a"}}, std::string(kMsgRevisedNotPending)},
      {"missing anchor in the suggestion", "fix @2", {{"@2", "nope", "b"}}, std::string(kAnchorMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = turn(c.prompt, c.changes);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.error);
    const SessionView after = view();
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(refsOf(after), refsOf(before));
    EXPECT_EQ(after.draft, before.draft);
  }
  // The turn is over: the session is no longer busy.
  EXPECT_TRUE(review("reject", before.hunks[0].id).ok());
}

TEST_F(Suggestions, EditsBuiltOnAStaleLabelAreRefused) {
  open();
  const SessionView three = threeSuggestions();
  ASSERT_TRUE(review("accept", three.hunks[1].id).ok());
  ASSERT_TRUE(review("undo").ok());  // @2 undone, the review list archived
  // beta is back in the draft and the block ID is current, so the edit itself could be anchored.
  // It is refused because the prompt names a label that was undone.
  auto out = turn("redo @2 on beta", {{block(7), "beta", "BETA"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "@2 was undone; refer to a current change");
  // Asking about it is fine.
  auto asked = turn("why @2?", {}, "Because.");
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  EXPECT_EQ(asked->answer, "Because.");
}

TEST_F(Suggestions, AcceptShiftsLaterHunksAndUndoRestoresExactly) {
  open();
  const SessionView three = threeSuggestions();
  auto accepted = review("accept", three.hunks[1].id);  // "beta" -> "B": 3 bytes shorter
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->draft, "alpha\n\nB\n\ngamma\n");
  // What lies before the accepted hunk stays put, here 0 to 5. The accepted one now ends at 7 + 1
  // = 8, and the third moves from 13 to 10 by the 3 bytes lost.
  EXPECT_EQ(accepted->hunks[0].start, 0u);
  EXPECT_EQ(accepted->hunks[0].end, 5u);
  EXPECT_EQ(accepted->hunks[1].end, 8u);
  EXPECT_EQ(accepted->hunks[2].start, 10u);
  EXPECT_EQ(accepted->draft.substr(accepted->hunks[2].start, 5), "gamma");
  EXPECT_TRUE(accepted->canUndo);

  auto undone = review("undo");
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->draft, kThree);
  // Undo empties the review list instead of making @2 pending again, so @1, which was never
  // decided, ends as superseded.
  EXPECT_TRUE(undone->hunks.empty());
  EXPECT_FALSE(undone->canUndo);
  EXPECT_EQ(references("@2")[0].status, "undone");
  EXPECT_EQ(references("@1")[0].status, "superseded");
  EXPECT_EQ(review("undo").error().message(), kMsgNothingToUndo);
}

TEST_F(Suggestions, AcceptAllThenUndoIsOneStep) {
  open();
  threeSuggestions();
  auto all = review("accept_all");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->draft, "ALPHA!\n\nB\n\nGAMMA\n");
  // finalize succeeds once no hunk is pending, and it does not use up the undo step. After the
  // undo nothing accepted remains, so the same verb is refused.
  EXPECT_TRUE(review("finalize").ok());
  auto undone = review("undo");
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->draft, kThree);
  EXPECT_EQ(review("finalize").error().message(), kMsgNothingToAccept);
}

TEST_F(Suggestions, ReviewRefusals) {
  open();
  const SessionView three = threeSuggestions();
  EXPECT_EQ(review("finalize").error().message(), kMsgReviewEveryHunk);
  EXPECT_EQ(review("approve", three.hunks[0].id).error().message(), kMsgInvalidReviewAction);
  EXPECT_EQ(review("accept", "no-such-hunk").error().message(), kMsgNotPending);
  EXPECT_EQ(ai::review(manager_, sid_, kTurnOwner, "accept", three.hunks[0].id, three.version - 1).error().message(),
            kMsgDraftChanged);
  ASSERT_TRUE(review("reject", three.hunks[0].id).ok());
  EXPECT_EQ(review("accept", three.hunks[0].id).error().message(), kMsgNotPending);

  // An edit outside the assistant over "beta" makes its hunk outdated: it can still be
  // rejected, never accepted.
  auto rebased = manager_.rebaseContext(sid_, kTurnOwner, view().version, "alpha\n\nBETA!\n\ngamma\n");
  ASSERT_TRUE(rebased.ok());
  // The rejected first hunk stays in the list, so the outdated one is still at index 1, and it can
  // be addressed by the ID it had before the edit.
  ASSERT_EQ(rebased->hunks[1].decision, kDecisionOutdated);
  EXPECT_EQ(review("accept", three.hunks[1].id).error().message(), kMsgNotPending);
  auto rejected = review("reject", three.hunks[1].id);
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->hunks[1].decision, kDecisionRejected);
}

TEST_F(Suggestions, TurnLimits) {
  open();
  const int64_t v = view().version;
  const std::string longest(16384, 'p');
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<bool> thinking;
    std::string error;
  };
  // The first prompt is one byte over the limit; `longest` itself is accepted further down. The
  // NUL case passes its length of 3, as the string would otherwise end after the a. Thinking is
  // refused when true, while the accepted turn below passes false.
  const Case cases[] = {
      {"16,385 bytes", longest + "p", std::nullopt, std::string(kMsgBadPrompt)},
      {"blank", " \n\t", std::nullopt, std::string(kMsgBadPrompt)},
      {"NUL", std::string("a\0b", 3), std::nullopt, std::string(kMsgBadPrompt)},
      {"thinking without control", "hi", true, std::string(kMsgThinkingFixed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = beginTurn(manager_, sid_, kTurnOwner, c.prompt, v, c.thinking);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.error);
  }
  EXPECT_EQ(beginTurn(manager_, sid_, kTurnOwner, "hi", v + 1, std::nullopt).error().message(), kMsgDraftChanged);

  auto started = beginTurn(manager_, sid_, kTurnOwner, longest, v, false);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(beginTurn(manager_, sid_, kTurnOwner, "again", v, std::nullopt).error().message(), kMsgInProgress);
  EXPECT_EQ(review("accept_all").error().message(), kMsgInProgress);
  ASSERT_TRUE(finishTurn(manager_, sid_, kTurnOwner, "", Error("AI request cancelled"), nullptr).error().message() ==
              "AI request cancelled");
  // The cancelled turn counts as the first, so 19 more reach the limit of 20, while the beginTurn
  // calls refused above used up nothing. Hence the start at 2.
  for (int i = 2; i <= 20; ++i) ASSERT_TRUE(turn("turn", {}).ok()) << i;
  auto refused = turn("the 21st", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kMsgTurnLimit);
}

TEST(SessionLimits, LabelsAndUndoGroups) {
  // Labels: 10,240 per session, counted before anything is published.
  Session labels;
  labels.draft = "x";
  EXPECT_TRUE(publishSuggestions(labels, std::vector<Hunk>(10239, makeHunk(0, "x", "y"))).ok());
  // 10,239 plus 2 would be 10,241, so both are refused and the earlier list stays. A single
  // further hunk takes the last label, @10240, and replaces that list.
  EXPECT_EQ(publishSuggestions(labels, std::vector<Hunk>(2, makeHunk(0, "x", "y"))).error().message(),
            kMsgLabelLimit);
  EXPECT_EQ(labels.hunks.size(), 10239u);
  EXPECT_TRUE(publishSuggestions(labels, {makeHunk(0, "x", "z")}).ok());
  EXPECT_EQ(labels.hunks[0].ref, "@10240");

  // Undo: 128 groups; the 129th accept is refused and changes nothing.
  Session s;
  // One byte per hunk, replaced by one byte, so accepting a hunk does not move the others. Each
  // accept is a group of its own and reads the version anew, so a stale version cannot be what
  // stops the 129th.
  s.draft = std::string(129, 'a');
  std::vector<Hunk> hunks;
  for (size_t k = 0; k < 129; ++k) hunks.push_back(makeHunk(k, "a", "b"));
  ASSERT_TRUE(publishSuggestions(s, hunks).ok());
  for (size_t k = 0; k < 128; ++k) ASSERT_TRUE(reviewSession(s, "accept", s.hunks[k].id, s.version).ok());
  const std::string draft = s.draft;
  EXPECT_EQ(reviewSession(s, "accept", s.hunks[128].id, s.version).error().message(), kMsgUndoFull);
  EXPECT_EQ(s.draft, draft);
  EXPECT_TRUE(s.hunks[128].pending());
}

// Hunk list invariants: inside the draft, on character boundaries, pending ones
// sorted and apart, outdated ones at 0..0.
void expectSound(const SessionView& v) {
  // In UTF-8 a byte of the form 10xxxxxx continues a character. In é, bytes C3 A9, offset 1 holds
  // A9, and A9 & C0 is 80, so it is no boundary. The end of the draft is tested first because no
  // character starts there to look at.
  const auto boundary = [&](size_t pos) {
    return pos == v.draft.size() || (static_cast<unsigned char>(v.draft[pos]) & 0xC0) != 0x80;
  };
  const Hunk* previous = nullptr;
  for (const Hunk& h : v.hunks) {
    // The range checks must come first: the boundary test indexes the draft with both offsets, and
    // substr throws when its start lies past the end.
    ASSERT_LE(h.start, h.end);
    ASSERT_LE(h.end, v.draft.size());
    ASSERT_TRUE(boundary(h.start) && boundary(h.end));
    if (h.decision == kDecisionOutdated) {
      ASSERT_EQ(h.start, 0u);
      ASSERT_EQ(h.end, 0u);
      continue;
    }
    // Accepted and rejected hunks are not held to the rules below; an accepted one no longer has
    // its original text in the draft.
    if (!h.pending()) continue;
    ASSERT_EQ(v.draft.substr(h.start, h.end - h.start), h.before);
    if (previous) {
      // Hunks may touch, as 0 to 4 followed by 4 to 6. The start must also grow, which rules out
      // two insertions at one offset: 4 to 4 twice would meet the second condition alone.
      ASSERT_TRUE(h.start > previous->start && h.start >= previous->end);
    }
    previous = &h;
  }
}

TEST_F(Suggestions, RandomReviewKeepsTheHunksSound) {
  // Characters of two, three and four bytes let a shift that is off by one land inside a
  // character, where expectSound notices it. The empty word gives outside edits that change
  // nothing.
  const std::vector<std::string> words{"é", "word", "ü€", "x", "", "😀 two"};
  int published = 0, decided = 0, undone = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // n must not be 0, as the remainder would be undefined; the branch that picks a hunk therefore
    // checks for an empty list first.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    if (!sid_.empty()) manager_.close(sid_, kTurnOwner);
    std::string text;
    for (int p = 0; p < 6; ++p) text += "para" + std::to_string(p) + " " + words[pick(words.size())] + "\n\n";
    open(text);
    for (int step = 0; step < 30; ++step) {
      const SessionView v = view();
      switch (pick(6)) {
        case 0: {  // a turn suggesting changes to some paragraphs
          auto blocks = editableBlocks(v.draft, 0, v.version);
          ASSERT_TRUE(blocks.ok());
          std::vector<BlockChange> changes;
          for (const Block& b : *blocks) {
            if (pick(2) || b.text.size() < 5) continue;
            changes.push_back({b.id, b.text.substr(0, 4), words[pick(words.size())] + "!"});
          }
          // A turn without changes also succeeds but publishes nothing, so it is not counted.
          if (turn("edit", changes).ok() && !changes.empty()) ++published;
          break;
        }
        case 1:
        case 2:
          // The chosen hunk may already be decided or outdated, so a refusal is a normal outcome
          // here and is simply not counted.
          if (!v.hunks.empty() && review(pick(2) ? "accept" : "reject", v.hunks[pick(v.hunks.size())].id).ok())
            ++decided;
          break;
        case 3:
          if (review("undo").ok()) ++undone;
          break;
        case 4:
          (void)review("accept_all");
          break;
        case 5: {  // an outside edit somewhere in the draft
          std::string edited = v.draft;
          // The + 1 includes the end of the draft. Elsewhere the position steps back to the start
          // of a character, as splitting one would hand invalid UTF-8 to rebaseContext.
          size_t at = pick(edited.size() + 1);
          while (at > 0 && at < edited.size() && (static_cast<unsigned char>(edited[at]) & 0xC0) == 0x80) --at;
          edited.insert(at, words[pick(words.size())]);
          ASSERT_TRUE(manager_.rebaseContext(sid_, kTurnOwner, v.version, edited).ok());
          break;
        }
      }
      expectSound(view());
    }
  }
  // The run must have exercised every kind of step, not just refusals.
  EXPECT_GT(published, 100);
  // 40 seeds of 30 steps make 1,200, about 200 for each number drawn, and two of the six numbers
  // decide a single hunk. The thresholds lie well below that, since many steps are refused.
  EXPECT_GT(decided, 50);
  EXPECT_GT(undone, 20);
}

}  // namespace
}  // namespace tarn::ai
