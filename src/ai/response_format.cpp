#include "ai/response_format.h"

#include <optional>
#include <string>

#include "ai/bounded_json.h"
#include "ai/reply.h"

namespace tarn::ai {
namespace {

using httpx::Json;
using httpx::OrderedJson;

// The members of a request document that shape the schema.
struct RequestDocument {
  std::string mode;
  std::string scope;
  std::optional<std::vector<std::string>> blockIDs;  // absent: no "blocks" member
  std::vector<std::string> toolsAvailable;
};

bool readStrings(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool readBlockIDs(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const Json& block : value) {
    if (!block.is_object()) return false;
    const auto id = block.find("id");
    if (id == block.end() || id->is_null()) {
      out.emplace_back();
      continue;
    }
    if (!id->is_string()) return false;
    out.push_back(id->get<std::string>());
  }
  return true;
}

bool readText(const Json& doc, const char* key, std::string& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<RequestDocument> parseDocument(const Message& message) {
  if (message.role != "user") return std::nullopt;
  auto doc = parseBoundedJSON(message.content);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  RequestDocument out;
  if (!readText(*doc, "mode", out.mode) || !readText(*doc, "scope", out.scope))
    return std::nullopt;
  if (const auto blocks = doc->find("blocks"); blocks != doc->end() && !blocks->is_null()) {
    out.blockIDs.emplace();
    if (!readBlockIDs(*blocks, *out.blockIDs)) return std::nullopt;
  }
  if (const auto tools = doc->find("tools_available"); tools != doc->end() && !tools->is_null()) {
    if (!readStrings(*tools, out.toolsAvailable)) return std::nullopt;
  }
  return out;
}

// A tool-results message carries no blocks: the request it answers does.
std::vector<std::string> blocksFromEarlierMessages(const std::vector<Message>& messages,
                                                   RequestDocument& last) {
  for (size_t i = messages.size() - 1; i-- > 0;) {
    if (messages[i].role != "user") continue;
    auto earlier = parseDocument(messages[i]);
    if (!earlier) break;
    if (!earlier->blockIDs) continue;
    if (last.mode.empty()) last.mode = earlier->mode;
    return *earlier->blockIDs;
  }
  return {};
}

OrderedJson stringType() { return OrderedJson{{"type", "string"}}; }

OrderedJson changesProperty(const std::optional<std::vector<std::string>>& blockIDs) {
  OrderedJson id = stringType();
  if (blockIDs && !blockIDs->empty()) id["enum"] = *blockIDs;
  OrderedJson item = {
      {"type", "object"},
      {"properties", {{"id", id}, {"before", stringType()}, {"after", stringType()}}},
      {"required", OrderedJson::array({"id", "before", "after"})},
      {"additionalProperties", false}};
  OrderedJson changes = {{"type", "array"}};
  if (blockIDs && blockIDs->empty()) changes["maxItems"] = 0;
  changes["items"] = std::move(item);
  return changes;
}

OrderedJson toolsProperty(const std::vector<std::string>& names) {
  OrderedJson name = {{"type", "string"}, {"enum", names}};
  OrderedJson item = {{"type", "object"},
                      {"properties",
                       {{"name", name},
                        {"pattern", stringType()},
                        {"ignore_case", {{"type", "boolean"}}},
                        {"start", {{"type", "integer"}}},
                        {"end", {{"type", "integer"}}}}},
                      {"required", OrderedJson::array({"name", "pattern", "ignore_case", "start", "end"})},
                      {"additionalProperties", false}};
  return OrderedJson{{"type", "array"}, {"maxItems", kMaxToolCalls}, {"items", std::move(item)}};
}

// blockIDs: absent for the plain schema, else the IDs that changes may name (none
// forbids changes).
OrderedJson schema(const std::optional<std::vector<std::string>>& blockIDs,
                   const std::vector<std::string>& tools) {
  OrderedJson properties = {{"answer", stringType()}, {"changes", changesProperty(blockIDs)}};
  OrderedJson required = OrderedJson::array({"answer", "changes"});
  if (!tools.empty()) {
    properties["tools"] = toolsProperty(tools);
    required.push_back("tools");
  }
  return OrderedJson{{"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", std::move(required)},
                     {"additionalProperties", false}};
}

OrderedJson wrap(OrderedJson s) {
  return OrderedJson{
      {"type", "json_schema"},
      {"json_schema", {{"name", "note_changes"}, {"strict", true}, {"schema", std::move(s)}}}};
}

}  // namespace

OrderedJson scopedResponseFormat(const std::vector<Message>& messages) {
  if (messages.empty()) return wrap(schema(std::nullopt, {}));
  auto last = parseDocument(messages.back());
  if (!last || last->scope.empty()) return wrap(schema(std::nullopt, {}));
  std::vector<std::string> blockIDs =
      last->blockIDs ? *last->blockIDs : blocksFromEarlierMessages(messages, *last);
  if (last->scope == "none" || last->mode == "collect_findings") blockIDs.clear();
  return wrap(schema(blockIDs, last->toolsAvailable));
}

}  // namespace tarn::ai
