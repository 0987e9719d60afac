// An AI endpoint configuration as the AI code uses it: the stored record (the
// endpoint's base URL, optional key and model, and tuning values) plus what
// capability discovery learns about the endpoint, which is never stored.
//
// validateConfiguration is the one gate every configuration passes before it is saved
// or used; toJSON is its only form on the wire, and it never carries the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "httpx/json.h"
#include "store/ai_configurations.h"

namespace tarn::ai {

inline constexpr std::string_view kOutputProfileJSONSchema = "json_schema";

inline constexpr int64_t kMinContextTokens = 2048;
inline constexpr int64_t kMaxContextTokens = 16777216;
inline constexpr int64_t kMaxConcurrency = 8;
inline constexpr size_t kMaxNameBytes = 120;
inline constexpr size_t kMaxModelBytes = 256;
inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxKeyBytes = 16384;

// The refusal when a stored key would go to another origin (storedKeyMayGoTo).
inline constexpr std::string_view kMsgKeyForNewOrigin =
    "enter the API key again when changing the URL's scheme, host or port";

struct Configuration : store::AIConfigurationRecord {
  // Filled by capability discovery for the call at hand.
  bool structuredOutput = false;      // the endpoint enforces a JSON schema
  bool ollama = false;                // the endpoint is an Ollama server
  std::optional<bool> thinking;       // the user's reasoning choice, if any
  bool thinkingControllable = false;  // the model's reasoning can be switched
  std::string thinkingEffort;         // Ollama's effort word when thinking is on
};

// The first rule the configuration breaks, with its user-facing message, or OK.
Status validateConfiguration(const store::AIConfigurationRecord& config);

// {"output_profile", "id", "name", "url", "model", "has_key", "checked",
//  "is_default", "revision", "context_tokens", "concurrency"} in this order.
OrderedJson toJSON(const store::AIConfigurationRecord& config);

}  // namespace tarn::ai
