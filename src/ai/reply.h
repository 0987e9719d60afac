// The model's reply: one JSON object {"answer", "changes", and "tools" when tools
// were offered} that every model call asks for, its records, and the strict decoder
// that turns a finished completion's text into a Reply or a reason to refuse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "httpx/json.h"

namespace tarn::ai {

inline constexpr size_t kMaxAnswerBytes = 262144;
inline constexpr size_t kMaxChanges = 4096;
inline constexpr size_t kMaxToolCalls = 8;

inline constexpr std::string_view kReasonInvalidStructure =
    "model returned invalid structured output; expected answer and changes with id, before "
    "and after strings, without Markdown fences";
inline constexpr std::string_view kReasonInvalidAnswer =
    "model returned invalid structured output; invalid answer or too many changes";

// One anchored change against an editable block.
struct BlockChange {
  std::string id;
  std::string before;
  std::string after;
  bool operator==(const BlockChange&) const = default;
};

// One change of the older whole-text form.
struct Edit {
  std::string before;
  std::string after;
  bool operator==(const Edit&) const = default;
};

// One read-only tool request; unused members keep "", false, 0, 0.
struct ToolCall {
  std::string name;
  std::string pattern;
  bool ignoreCase = false;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const ToolCall&) const = default;
};

struct Reply {
  std::string raw;  // the model's text as received
  std::string answer;
  std::vector<BlockChange> changes;
  std::vector<Edit> edits;
  std::optional<std::string> replacement;
  std::vector<ToolCall> tools;
};

// A model text that is not an acceptable reply: the reason (one of the two above)
// and the text, so that the caller can show it or ask for a correction.
struct OutputError {
  std::string reason;
  std::string raw;
};

// {"id", "before", "after"}, all strings, nothing else; else "changes require id,
// before and after strings".
Result<BlockChange> decodeBlockChange(const Json& value);

// Decodes a finished completion's text: exactly one object of "answer" (string),
// "changes" (list of block changes) and optionally "tools", nothing after it; then
// the answer must be valid UTF-8 of at most 256 KiB without NUL, with at most 4096
// changes and 8 tool calls, and a blank answer needs a change or a tool call.
std::variant<Reply, OutputError> decodeReply(std::string_view text);

}  // namespace tarn::ai
