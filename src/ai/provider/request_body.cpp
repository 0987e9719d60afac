#include "ai/provider/request_body.h"

#include <optional>

#include "ai/endpoint_url.h"

namespace tarn::ai {
namespace {


// The router service's own reasoning switch, for models whose reasoning it controls.
std::optional<OrderedJson> reasoningFor(const Configuration& c, bool router) {
  if (!router || !c.thinkingControllable || !c.thinking) return std::nullopt;
  return OrderedJson{{"enabled", *c.thinking}};
}

// Ollama's effort word: the configured level while thinking is on, "none" when off.
std::optional<std::string> ollamaReasoningFor(const Configuration& c, bool router) {
  if (router || !c.thinkingControllable || !c.thinking || c.thinkingEffort.empty())
    return std::nullopt;
  return *c.thinking ? c.thinkingEffort : std::string("none");
}

}  // namespace

std::optional<OrderedJson> structuredFormat(const ModelRequest& request, const Configuration& c,
                                            bool router) {
  if (!c.structuredOutput) return std::nullopt;
  if (!c.ollama && !router && c.outputProfile != kOutputProfileJSONSchema) return std::nullopt;
  return scopedResponseFormat(request.responseFormat);
}

RequestBody buildRequestBody(const ModelRequest& request, int maxTokens,
                             const Configuration& config, std::string_view routerHost) {
  const bool router = openRouterEndpoint(config.url, routerHost);
  RequestBody out;
  out.stream = router && maxTokens <= 0;

  OrderedJson body = OrderedJson::object();
  body["model"] = config.model;
  OrderedJson list = OrderedJson::array();
  for (const Message& m : request.messages) list.push_back(OrderedJson{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(list);
  if (maxTokens > 0) body["max_tokens"] = maxTokens;
  body["stream"] = out.stream;
  if (auto reasoning = reasoningFor(config, router)) body["reasoning"] = std::move(*reasoning);
  if (auto effort = ollamaReasoningFor(config, router)) body["reasoning_effort"] = *effort;
  if (auto format = structuredFormat(request, config, router)) {
    body["response_format"] = std::move(*format);
    if (router && !config.ollama) body["provider"] = OrderedJson{{"require_parameters", true}};
  }
  // Text the endpoint sends back is checked strictly; text sent to it is passed on
  // as it is, with invalid UTF-8 replaced rather than refused.
  out.json = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return out;
}

}  // namespace tarn::ai
