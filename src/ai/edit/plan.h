// Turn planning. Owns the Plan record a job runs, the split of the shared text into
// sections small enough for the model's window plus its reply, the JSON document
// that goes out as the user message of each call, and the builders for section,
// routing, whole-read and findings requests. Each builder returns the whole
// ModelRequest: the reply schema is narrowed from the same values the document
// shows the model, never read back out of its text.
//
// Window arithmetic uses byte-count estimates (budget.h); T is the context window,
// O the reply limit (0 = unknown), R the room kept for the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/block.h"
#include "ai/edit/markdown_blocks.h"
#include "ai/edit/reference.h"
#include "ai/hunk.h"
#include "ai/message.h"
#include "ai/provider/capabilities.h"
#include "ai/provider/model_request.h"
#include "ai/provider/stream_reader.h"  // kMaxReplyBytes
#include "base/error.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr int64_t kDefaultSectionTokens = 2000;
inline constexpr int64_t kMinSectionTokens = 64;
inline constexpr int64_t kMaxSectionTokens = 12288;
inline constexpr int64_t kSectionSplitTokens = 4096;
inline constexpr size_t kMaxSectionBytes = 49152;
inline constexpr size_t kMaxSections = 64;
inline constexpr size_t kNeighbourBytes = 768;
inline constexpr int kToolRounds = 8;
inline constexpr int kMaxToolsPerRound = 8;
inline constexpr size_t kMaxReplyBlocks = 4096;

inline constexpr std::string_view kModeRevise = "revise_suggestions";
inline constexpr std::string_view kModeCollect = "collect_findings";

struct Section {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Section&) const = default;
};

// A planned turn. Public members are what the browser sees of it (planJSON).
struct Plan {
  bool nativeSchema = false;
  bool whole = false;  // the user asked for one request over the whole text
  size_t neighbourBytes = kNeighbourBytes;
  std::optional<bool> thinking;
  std::string id;
  int64_t version = 0;
  int64_t parallel = 1;
  size_t sections = 0;
  int64_t estimatedTokens = 0;
  std::string source;
  std::string prompt;
  std::string scope;
  std::vector<std::vector<Block>> blocks;  // per range
  std::vector<Section> ranges;
  std::vector<Message> history;
  std::vector<Hunk> review;
  std::vector<Reference> references;
  bool routed = false;
  std::vector<Block> wholeBlocks;
};

// {"whole_context", "id", "version", "sections", "estimated_input_tokens"}.
OrderedJson planJSON(const Plan& plan);

// Tool rounds still allowed to one request or routed job.
struct ToolState {
  int rounds = kToolRounds;
};

inline const std::vector<std::string>& readOnlyToolNames() {
  static const std::vector<std::string> names{"search", "read", "outline", "stats"};
  return names;
}

// Routing names (edit_sections, read_whole, combine) end a tool loop: the job acts on
// them.
bool routingTool(std::string_view name);
// The names offered now: routing names always, the read-only ones while rounds remain.
std::vector<std::string> offeredTools(const std::vector<std::string>& names, int rounds);
// What a routing request offers: edit_sections, combine, the read-only tools, and
// read_whole when the whole text fits one request.
std::vector<std::string> routeToolNames(const Plan& plan);

// One finding of a collect request: the 1-based part it came from and its text.
struct Finding {
  int part = 0;
  std::string text;
};

// The reply reserve R for a window.
int64_t replyRoom(const ModelContext& capacity);

// Fills the plan's ranges, blocks, counts and routing for `capacity`.
Status prepareSections(Plan& plan, const ModelContext& capacity);
// Byte ranges of `text` whose estimate + 32 stays within `target` tokens. The
// ParsedText forms parse the text at most once however many targets are tried.
Result<std::vector<Section>> planSections(std::string_view text, int64_t target);
Result<std::vector<Section>> planSections(ParsedText& text, int64_t target);
// A larger target when it lowers the number of parallel waves.
int64_t balancedTarget(std::string_view text, int64_t estimated, int64_t target, int64_t parallel,
                       int64_t contextTokens);
int64_t balancedTarget(ParsedText& text, int64_t estimated, int64_t target, int64_t parallel,
                       int64_t contextTokens);
// The sections holding the references (merged where they overlap); all sections when
// there are no references.
std::vector<Section> referencedSections(const std::vector<Reference>& references,
                                        std::string_view text, const std::vector<Section>& sections);
void prepareRouting(Plan& plan, const ModelContext& capacity);
// The same with the source's parse at hand.
void prepareRouting(Plan& plan, const ModelContext& capacity, ParsedText& source);

// A request document as it is built: its JSON (member order is part of the format)
// and, kept beside it, what narrows the reply schema.
struct RequestDocument {
  OrderedJson json;
  std::string scope;
  std::string mode;                   // "" unless revising or collecting findings
  std::vector<std::string> blockIDs;  // the IDs of its "blocks", in order
  std::vector<std::string> tools;     // its "tools_available"

  // The editable IDs, none for scope "none" or a findings request; a document
  // without a scope narrows nothing.
  ResponseFormat responseFormat() const;
};

RequestDocument providerInput(std::string_view scope, const std::vector<Block>& blocks,
                              std::string_view prompt, const std::vector<Hunk>& hunks,
                              const std::vector<Reference>& references);
// The system prompt, the earlier conversation and the document as the last message.
ModelRequest conversation(const std::vector<Message>& history, std::string system,
                          const RequestDocument& document);
// The request for range `index`; `mode` replaces the document's mode when not empty.
ModelRequest request(const Plan& plan, size_t index, std::string_view mode,
                     const ToolState* tools, const std::vector<std::string>& toolNames);
// The edit request for range `index`, without tools.
ModelRequest messages(const Plan& plan, size_t index);
ModelRequest routeMessages(const Plan& plan, const ToolState* tools);
ModelRequest wholeMessages(const Plan& plan, const ToolState* tools);
ModelRequest combineMessages(const Plan& plan, const std::vector<Finding>& findings,
                             const ToolState* tools, bool merge);
bool fitsWindow(const ModelRequest& request, const ModelContext& capacity);
// Consecutive findings grouped so that each group's merge request fits the window.
std::vector<std::vector<Finding>> batchFindings(const Plan& plan,
                                                const std::vector<Finding>& findings,
                                                const ModelContext& capacity);
bool toolsEnabled(const Plan& plan);

// The estimate of a request as sent: its messages, and with a native schema its
// response format.
int64_t requestEstimate(const Plan& plan, const ModelRequest& request);

}  // namespace tarn::ai
