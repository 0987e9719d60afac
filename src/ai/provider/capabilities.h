// What discovery learns about a model (Capabilities, ModelContext) and the readers
// that learn it from an endpoint's own answers: the router service's model
// catalogue, read incrementally; an Ollama server's model metadata and its list of
// running models; an OpenAI-style model list or model endpoints listing.
//
// Every reader is total: a reply it cannot use means "nothing known" (zero values),
// never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider/json_stream.h"
#include "base/clock.h"
#include "httpx/json.h"

namespace tarn::ai {

// Token counts are valid from 1 to this; anything else is unknown (0).
inline constexpr int64_t kMaxTokenCount = 16777216;

// A context window and reply limit; 0 means unknown.
struct ModelContext {
  int64_t tokens = 0;
  int64_t outputTokens = 0;
  // An Ollama model's trained maximum, used only to cap `tokens`; 0 in every record
  // that discovery hands out.
  int64_t maximumTokens = 0;
  SystemTime expires{};
};

struct Capabilities {
  bool controllable = false;  // reasoning can be switched on and off
  bool structured = false;    // schema-constrained output is supported
  std::string effort;         // Ollama's effort word for thinking on ("" when none)
  bool ollama = false;        // the endpoint is an Ollama server
  ModelContext capacity;      // from Ollama's metadata
};

// The router service's own routers, whose underlying model is not fixed: nothing
// can be known about them.
bool routerAutoModel(std::string_view model);

// A count from a JSON value: a valid token count, else 0.
int64_t tokenCount(const Json& value);
// The tighter of two limits, where 0 stands for "not known" and never wins.
int64_t minKnown(int64_t a, int64_t b);

// The catalogue reader: fed the catalogue ({"data": [entry, ...]}) piece by piece,
// it keeps one entry at a time and stops at the entry whose "id" is the model.
class CatalogueReader : private JsonStreamScanner::Handler {
 public:
  explicit CatalogueReader(std::string model);

  // False once nothing more is needed: the entry was found, or the text turned out
  // unusable, or the list ended.
  bool feed(std::string_view piece);
  // What the matching entry advertises; nothing known without one.
  Capabilities result() const { return result_; }
  bool found() const { return found_; }

 private:
  // A byte range being copied out of the pieces as they pass.
  struct Capture {
    std::string text;
    bool active = false;
    bool overflow = false;
    size_t from = 0;
    size_t limit = 0;
    void start(size_t at, size_t maxBytes);
    void append(std::string_view bytes);
  };

  void begin(JsonStreamScanner::Kind kind, size_t depth, size_t at) override;
  bool finish(JsonStreamScanner::Kind kind, size_t depth, size_t end) override;
  void endCapture(Capture& c, size_t end);
  bool entryDone();

  std::string model_;
  JsonStreamScanner scanner_;
  std::string_view piece_;
  Capture key_;    // a member name of the catalogue or of the current entry
  Capture id_;     // the current entry's "id" string
  Capture entry_;  // the current entry
  bool keyIsData_ = false;
  bool inData_ = false;
  bool keyIsID_ = false;
  std::optional<std::string> entryID_;
  bool failed_ = false;
  bool stop_ = false;
  bool found_ = false;
  Capabilities result_;
};

// The capabilities advertised by one catalogue entry (already found to be the
// model's): structured output needs both "response_format" and "structured_outputs"
// among "supported_parameters"; reasoning is controllable when "reasoning" is
// supported and the entry's "reasoning"."mandatory" is present and false.
std::optional<Capabilities> entryCapabilities(const Json& entry);

// The reasoning controls of an Ollama model.
struct ThinkingControls {
  bool controllable = false;
  std::string effort;
};
// `thinking` is the metadata's "thinking" object (nothing when absent).
ThinkingControls ollamaThinkingControls(const std::optional<Json>& thinking,
                                        std::string_view family,
                                        const std::vector<std::string>& capabilities);

// An Ollama "/api/show" reply: exactly one JSON value; anything else is nothing known.
Capabilities advertisedOllamaThinking(std::string_view body);

// num_ctx and num_predict from the "parameters" text, the trained maximum from
// "model_info", and the window capped by that maximum.
ModelContext ollamaConfiguredCapacity(std::string_view parameters, const Json& modelInfo);

// The smallest valid "context_length" among the running models named like the model.
int64_t ollamaRunningContext(std::string_view body, std::string_view model);

// The window and reply limit of a model list or endpoints listing ({"data": ...}).
ModelContext advertisedCapacity(std::string_view body, std::string_view model);

}  // namespace tarn::ai
