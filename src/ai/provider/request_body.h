// The chat-completions request body, members in this order:
//   "model", "messages", "max_tokens" (only above 0), "stream" (true only for the
//   router service without a maximum), "reasoning" (router service, controllable
//   model, a choice made), "reasoning_effort" (other endpoints, controllable model, a
//   choice made and an effort word), "response_format" (structuredFormat), "provider"
//   ({"require_parameters": true}, with a response format on the router service).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/configuration.h"
#include "ai/message.h"

namespace tarn::ai {

struct RequestBody {
  std::string json;
  bool stream = false;
};

RequestBody buildRequestBody(const std::vector<Message>& messages, int maxTokens,
                             const Configuration& config, std::string_view routerHost);

}  // namespace tarn::ai
