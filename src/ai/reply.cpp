#include "ai/reply.h"

#include "json/json.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {


bool onlyKeys(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (std::string_view key : allowed) known = known || it.key() == key;
    if (!known) return false;
  }
  return true;
}

// A member that is absent or null keeps its zero value, as a missing tool argument.
bool readToolCall(const Json& value, ToolCall& call) {
  if (!value.is_object() ||
      !onlyKeys(value, {"name", "pattern", "ignore_case", "start", "end"}))
    return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) continue;
    const std::string& key = it.key();
    if (key == "name" || key == "pattern") {
      if (!v.is_string()) return false;
      (key == "name" ? call.name : call.pattern) = v.get<std::string>();
    } else if (key == "ignore_case") {
      if (!v.is_boolean()) return false;
      call.ignoreCase = v.get<bool>();
    } else {
      if (!v.is_number_integer()) return false;
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
      (key == "start" ? call.start : call.end) = v.get<int64_t>();
    }
  }
  return true;
}

bool readStructure(const Json& doc, Reply& reply) {
  if (!doc.is_object() || !onlyKeys(doc, {"answer", "changes", "tools"})) return false;
  const auto answer = doc.find("answer");
  const auto changes = doc.find("changes");
  if (answer == doc.end() || !answer->is_string()) return false;
  if (changes == doc.end() || !changes->is_array()) return false;
  reply.answer = answer->get<std::string>();
  reply.changes.reserve(changes->size());
  for (const Json& item : *changes) {
    auto change = decodeBlockChange(item);
    if (!change.ok()) return false;
    reply.changes.push_back(std::move(change).value());
  }
  const auto tools = doc.find("tools");
  if (tools == doc.end() || tools->is_null()) return true;
  if (!tools->is_array()) return false;
  for (const Json& item : *tools) {
    ToolCall call;
    if (!readToolCall(item, call)) return false;
    reply.tools.push_back(std::move(call));
  }
  return true;
}

bool acceptable(const Reply& reply) {
  if (!validUTF8(reply.answer) || reply.answer.size() > kMaxAnswerBytes ||
      reply.answer.find('\0') != std::string::npos)
    return false;
  if (reply.changes.size() > kMaxChanges || reply.tools.size() > kMaxToolCalls) return false;
  return !(isBlank(reply.answer) && reply.changes.empty() && reply.tools.empty());
}

}  // namespace

Result<BlockChange> decodeBlockChange(const Json& value) {
  const Error refused("changes require id, before and after strings", ErrorKind::InvalidInput);
  if (!value.is_object() || value.size() != 3 || !onlyKeys(value, {"id", "before", "after"}))
    return refused;
  BlockChange change;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) return refused;
    const std::string& key = it.key();
    (key == "id" ? change.id : key == "before" ? change.before : change.after) =
        it->get<std::string>();
  }
  return change;
}

std::variant<Reply, OutputError> decodeReply(std::string_view text) {
  auto doc = json::parse(text, json::kMaxModelDepth);
  Reply reply;
  if (!doc.ok() || !readStructure(*doc, reply))
    return OutputError{std::string(kReasonInvalidStructure), std::string(text)};
  if (!acceptable(reply))
    return OutputError{std::string(kReasonInvalidAnswer), std::string(text)};
  reply.raw = std::string(text);
  return reply;
}

}  // namespace tarn::ai
