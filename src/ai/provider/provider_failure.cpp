// Mapping a provider's failed reply to a fixed message.
#include <algorithm>
#include <optional>

#include "json/json.h"
#include "ai/provider/messages.h"

namespace tarn::ai {
namespace {

// Turns an HTTP status and a reply body into an Error worded here, so the endpoint's own text
// steers the choice but is not copied into the result. providerFailure first tries to read the
// body as a JSON error object. A usable code found there replaces the HTTP status, and wording
// about the context window wins over any status. What is left is decided by the status alone.
struct ProviderErrorBody {
  std::string codeText;  // the code's JSON text, surrounding quotes removed
  std::string message;
};

// {"error": {"code": any, "message": string}}; a body of another shape is no
// provider error body.
std::optional<ProviderErrorBody> decodeErrorBody(std::string_view body) {
  auto doc = json::parse(body, json::kMaxModelDepth);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const auto error = doc->find("error");
  if (error == doc->end() || !error->is_object()) return std::nullopt;
  ProviderErrorBody out;
  if (const auto message = error->find("message"); message != error->end()) {
    if (message->is_string()) {
      out.message = message->get<std::string>();
    } else if (!message->is_null()) {
      // A message of another type discards the whole body, its code included, so the caller falls
      // back to the HTTP status.
      return std::nullopt;
    }
  }
  if (const auto code = error->find("code"); code != error->end()) {
    // Dumping accepts a code of any JSON type: 429 and "429" both end up as 429 once the quotes
    // are cut, while null becomes the word null, which statusCode turns down.
    out.codeText = code->dump();
    if (out.codeText.size() >= 2 && out.codeText.front() == '"' && out.codeText.back() == '"')
      out.codeText = out.codeText.substr(1, out.codeText.size() - 2);
  } else {
    out.codeText = "";
  }
  return out;
}

std::optional<int> statusCode(std::string_view text) {
  if (text.size() != 3 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  // The text is exactly three digits by now, so stoi can neither throw nor overflow.
  const int code = std::stoi(std::string(text));
  if (code < 400 || code > 599) return std::nullopt;
  return code;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool speaksOfContextWindow(const ProviderErrorBody& error) {
  const std::string text = lowered(error.message + " " + error.codeText);
  for (std::string_view phrase :
       {"context_length_exceeded", "maximum context", "context window", "too many tokens"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error providerFailure(int status, std::string_view body) {
  if (const auto error = decodeErrorBody(body)) {
    // The body's code outranks the HTTP status: a 502 carrying code 429 is reported as a rate
    // limit, while a code such as 200 or "model_not_found" leaves the 502 in place.
    if (const auto code = statusCode(error->codeText)) status = *code;
    if (speaksOfContextWindow(*error))
      return Error(
          "shared text and conversation exceed the model's context window; share a smaller "
          "selection or start a new conversation");
  }
  switch (status) {
    case 401:
    case 403:
      return Error(
          "provider rejected access; check the API key and model permissions in AI preferences");
    case 402:
      return Error("provider requires credits; check the provider account's balance");
    case 408:
    case 504:
      return Error(
          "provider timed out before completing an answer; try a smaller selection or another "
          "model");
    case 413:
      return Error("provider rejected the request size; share a smaller selection");
    case 429:
      return Error(
          "provider rate limit or quota reached; wait before trying again or choose another "
          "configuration");
    default:
      break;
  }
  // 504 has already returned as a timeout; the other 5xx codes land here.
  if (status >= 500)
    return Error(
        "provider is unavailable or failed to generate an answer; try again manually or choose "
        "another model");
  return Error("provider rejected the request (HTTP " + std::to_string(status) +
               "); check the endpoint and model in AI preferences");
}

}  // namespace tarn::ai
