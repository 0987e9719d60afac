// Begin, validate and finish a synchronous turn.
#include "ai/turn/sync_turn.h"

#include "ai/edit/answers.h"
#include "ai/edit/blocks.h"
#include "ai/edit/plan.h"
#include "ai/edit/prompts.h"
#include "ai/ids.h"
#include "ai/text/utf8.h"
#include "ai/turn/suggestions.h"

namespace tarn::ai {
namespace {

// The reply's suggestions against the pending turn's blocks over the whole draft.
Result<ReplySuggestions> pendingSuggestions(const Session& s, std::string_view prompt,
                                            const std::vector<Block>& blocks, const Reply& reply,
                                            std::vector<Reference>& references, AnchorError* anchor) {
  // The labels are resolved again at each call, so a reply is judged against the suggestions as
  // they stand now, not as they stood when the turn began.
  auto resolved = requestedReferences(s, prompt);
  if (!resolved.ok()) return resolved.error();
  references = std::move(*resolved);
  // The references are passed as a copy because they are still needed afterwards, by the
  // validation below and by the caller. Offsets start at 0, so the hunks' relative positions are
  // also draft positions.
  auto out = referencedReplyHunks(s.draft, s.scope, blocks, 0, s.draft.size(), references, reply, anchor);
  if (!out.ok()) return out.error();
  if (Status valid = validateReferencedChanges(references, s.draft, 0, s.draft.size(), out->hunks);
      !valid.ok())
    return valid.error();
  return out;
}

Status beginLocked(Session& s, std::string_view prompt, int64_t version,
                   std::optional<bool> thinking, TurnStart& out) {
  // The checks down to the conversation limit only read the session, so a refused turn costs
  // nothing and leaves any plan in place.
  if (s.busy || s.planning) return refused(kMsgInProgress);
  if (version != s.version) return refused(kMsgDraftChanged);
  if (!validText(prompt, kMaxPromptBytes) || isBlank(prompt)) return refused(kMsgBadPrompt);
  // The twentieth turn starts while the count is 19; at 20 the next is refused.
  if (s.turns >= kMaxTurns) return refused(kMsgTurnLimit);
  const bool controllable = s.configuration.thinkingControllable;
  // Only an explicit request to switch thinking on is refused for a fixed model. False or no value
  // passes and is dropped further down.
  if (thinking.value_or(false) && !controllable) return refused(kMsgThinkingFixed);

  auto references = requestedReferences(s, prompt);
  if (!references.ok()) return references.error();
  auto blocks = editableBlocks(s.draft, 0, s.version);
  if (!blocks.ok()) return blocks.error();
  for (Reference& r : *references) r.editableHere = editableIn(r, 0, s.draft.size(), s.draft.size());

  const RequestDocument document = providerInput(s.scope, *blocks, prompt, s.hunks, *references);
  std::string system(basePrompt());
  if (!references->empty()) system += referencesAddendum();
  ModelRequest request = conversation(s.history, std::move(system), document);
  // Room for the reply is reserved up front: 1048576 - 262144 leaves 786432 bytes for the
  // messages, system prompt included.
  size_t total = kReplyRoomBytes;
  for (const Message& m : request.messages) total += m.content.size();
  if (total > kMaxConversationBytes) return refused(kMsgConversationFull);

  s.plan.reset();
  s.pendingPrompt = prompt;
  // The reply names blocks by the ids sent with this request, so the same blocks are kept for
  // judging it instead of being rebuilt.
  s.pendingBlocks = std::move(*blocks);
  // The turn is counted at its start, and finishLocked does not give it back when the call fails.
  ++s.turns;
  s.busy = true;
  out.request = std::move(request);
  out.lifetime = s.lifetime;
  out.configuration = s.configuration;
  if (controllable) out.configuration.thinking = thinking;
  return okStatus();
}

Status finishLocked(Session& s, std::string_view raw, const std::optional<Error>& callError,
                    const Reply* reply) {
  // A running job blocks the finish before the busy flag is touched, so its session stays marked
  // as busy.
  if (s.job && s.job->running()) return refused(kMsgInProgress);
  // The flag and the pending state are cleared before the first error return below, so a failed
  // call or a refused reply still frees the session for another turn.
  s.busy = false;
  const std::string prompt = std::move(s.pendingPrompt);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  s.pendingPrompt.clear();
  std::vector<Block> blocks = std::move(s.pendingBlocks);
  s.pendingBlocks.clear();
  if (callError) return *callError;
  if (!reply) return Error("turn finished without a reply");

  std::vector<Reference> references;
  auto suggestions = pendingSuggestions(s, prompt, blocks, *reply, references, nullptr);
  if (!suggestions.ok()) return suggestions.error();
  if (raw.size() > kMaxReplyBytes) return refused(kMsgReplyTooLarge);
  // These are noted now because the hunks are moved away when they are published.
  const bool hasHunks = !suggestions->hunks.empty();
  const bool hasRevisions = !suggestions->revisions.empty();
  // Without references the new hunks replace the review list; with them they are merged into it,
  // and the revised suggestions leave.
  Status published = references.empty()
                         ? publishSuggestions(s, std::move(suggestions->hunks))
                         : publishScopedSuggestions(s, std::move(suggestions->hunks), suggestions->revisions);
  if (!published.ok()) return published;

  // The fallback describes the outcome when edits came with the reply; hunks take precedence over
  // revisions. A reply with neither gets an empty fallback.
  const std::string_view fallback = hasHunks       ? kChangesReady
                                    : hasRevisions ? kSuggestionsUpdated
                                                   : std::string_view();
  s.answer = mergeAnswers({reply->answer}, fallback);
  // History grows only after publishing succeeds, and by a pair, so later requests contain no
  // question without its answer.
  s.history.push_back(Message{"user", prompt});
  s.history.push_back(Message{"assistant", s.answer});
  // The version moves even when the reply has no edits, so a request that names the old one is
  // refused by beginLocked.
  ++s.version;
  return okStatus();
}

}  // namespace

Result<TurnStart> beginTurn(Manager& manager, std::string_view sid, std::string_view owner,
                        std::string_view prompt, int64_t version, std::optional<bool> thinking) {
  TurnStart out;
  // The request is filled in under the lock but returned by value, so the model call can use it
  // after the lock is released.
  auto view = manager.withSession(sid, owner, [&](Session& s) {
    return beginLocked(s, prompt, version, thinking, out);
  });
  if (!view.ok()) return view.error();
  return out;
}

Status validatePendingReply(Manager& manager, std::string_view sid, std::string_view owner,
                            const Reply& reply, AnchorError* anchor) {
  auto view = manager.withSession(sid, owner, [&](Session& s) -> Status {
    // Without a turn in progress there are no pending blocks to judge the reply against.
    if (!s.busy) return refused(kMsgSessionUnavailable);
    std::vector<Reference> references;
    // This is the same check that finishLocked makes, but here the anchor is passed on so that the
    // caller can learn where a change failed to match.
    auto suggestions = pendingSuggestions(s, s.pendingPrompt, s.pendingBlocks, reply, references, anchor);
    if (!suggestions.ok()) return suggestions.error();
    return okStatus();
  });
  if (!view.ok()) return view.error();
  return okStatus();
}

Result<SessionView> finishTurn(Manager& manager, std::string_view sid, std::string_view owner,
                           std::string_view raw, const std::optional<Error>& callError,
                           const Reply* reply) {
  return manager.withSession(sid, owner, [&](Session& s) { return finishLocked(s, raw, callError, reply); });
}

}  // namespace tarn::ai
