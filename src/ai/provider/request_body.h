// The chat-completions request body, members in this order:
//   "model", "messages", "max_tokens" (only above 0), "stream" (true only for the
//   router service without a maximum), "reasoning" (router service, controllable
//   model, a choice made), "reasoning_effort" (other endpoints, controllable model, a
//   choice made and an effort word), "response_format" (structuredFormat), "provider"
//   ({"require_parameters": true}, with a response format on the router service).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/configuration.h"
#include "ai/provider/model_request.h"
#include "httpx/json.h"

namespace tarn::ai {

struct RequestBody {
  std::string json;
  bool stream = false;
};

// The response-format object sent with the request, if any: only endpoints known to
// enforce a schema get one (Ollama and the router service when discovery found
// structured output, any other when its output profile asks for it).
std::optional<OrderedJson> structuredFormat(const ModelRequest& request,
                                                   const Configuration& config, bool router);

RequestBody buildRequestBody(const ModelRequest& request, int maxTokens,
                             const Configuration& config, std::string_view routerHost);

}  // namespace tarn::ai
