// A turn answered inside its own HTTP request, over the session's whole text.
// beginTurn prepares it under the manager lock and marks the session busy; the model
// call runs outside the lock (validatePendingReply judges each reply against the
// session as it stands); finishTurn ends the turn, busy or not, and publishes what
// the reply suggests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/edit/anchors.h"
#include "ai/provider/model_request.h"
#include "ai/session/manager.h"

namespace tarn::ai {

inline constexpr int kMaxTurns = 20;
inline constexpr size_t kMaxPromptBytes = 16384;
inline constexpr size_t kMaxConversationBytes = 1048576;
inline constexpr size_t kReplyRoomBytes = 262144;

inline constexpr std::string_view kMsgBadPrompt = "enter a prompt of at most 16 KiB";
inline constexpr std::string_view kMsgTurnLimit = "20-turn limit reached; start a new session";
inline constexpr std::string_view kMsgThinkingFixed =
    "thinking cannot be controlled for this model; reopen AI";
inline constexpr std::string_view kMsgConversationFull =
    "conversation limit reached; start a new session";
inline constexpr std::string_view kMsgReplyTooLarge = "model reply exceeds 256 KiB";

struct TurnStart {
  ModelRequest request;
  std::shared_ptr<const Cancellation> lifetime;  // the session's; ends the call with it
  Configuration configuration;                   // with the reasoning switch as asked
};

Result<TurnStart> beginTurn(Manager& manager, std::string_view sid, std::string_view owner,
                        std::string_view prompt, int64_t version, std::optional<bool> thinking);

// The validator of a synchronous turn's replies; nothing is stored.
Status validatePendingReply(Manager& manager, std::string_view sid, std::string_view owner,
                            const Reply& reply, AnchorError* anchor);

// `reply` is the validated reply when `callError` is empty.
Result<SessionView> finishTurn(Manager& manager, std::string_view sid, std::string_view owner,
                           std::string_view raw, const std::optional<Error>& callError,
                           const Reply* reply);

}  // namespace tarn::ai
