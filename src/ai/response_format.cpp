/*
 * Builds the schema for a model's reply from the inside out. Two helpers make the array schemas
 * for "changes" and "tools", and scopedResponseFormat sets them in one object beside a matching
 * list of required keys. The result depends on the argument and fixed limits alone, so nothing is
 * kept between calls.
 */
#include "ai/response_format.h"

#include "ai/reply.h"

namespace tarn::ai {
namespace {


OrderedJson stringType() { return OrderedJson{{"type", "string"}}; }

OrderedJson changesProperty(const std::optional<std::vector<std::string>>& blockIDs) {
  OrderedJson id = stringType();
  // Absent IDs leave "id" a free string, and {"b1", "b2"} limits it to those two. An empty list
  // adds no enum here; maxItems 0 below rules out changes instead.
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

// All five members are required whatever the tool, so a call with no use for "start" still has to
// send it.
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

}  // namespace

OrderedJson scopedResponseFormat(const ResponseFormat& format) {
  OrderedJson properties = {{"answer", stringType()},
                            {"changes", changesProperty(format.blockIDs)}};
  OrderedJson required = OrderedJson::array({"answer", "changes"});
  // "tools" goes into both properties and required, or into neither: with additionalProperties
  // false, a required key that has no property could never be satisfied.
  if (!format.tools.empty()) {
    properties["tools"] = toolsProperty(format.tools);
    required.push_back("tools");
  }
  OrderedJson schema = {{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", std::move(required)},
                        {"additionalProperties", false}};
  return OrderedJson{
      {"type", "json_schema"},
      {"json_schema", {{"name", "note_changes"}, {"strict", true}, {"schema", std::move(schema)}}}};
}

}  // namespace tarn::ai
