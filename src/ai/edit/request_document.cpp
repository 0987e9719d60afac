// The request document and the messages of every kind of planned request. Member
// order is part of the format; members marked optional are left out when empty.
#include <algorithm>

#include "json/json.h"
#include "ai/edit/plan.h"
#include "ai/edit/prompts.h"
#include "ai/edit/text_stats.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {


// Builds the JSON document that describes a request and wraps it in a conversation. providerInput
// writes the common members; request, routeMessages, wholeMessages and combineMessages add what
// their kind of request needs and pick the matching system prompt parts; conversation then puts
// the system prompt first, the history next and the document last. The document's scope, mode,
// block IDs and tools also determine the response format, so they must be final before
// conversation is called.
OrderedJson blockJSON(std::string_view id, std::string_view text) {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["text"] = text;
  return out;
}

OrderedJson hunkJSON(const Hunk& h) {
  OrderedJson out = OrderedJson::object();
  out["id"] = h.id;
  out["ref"] = h.ref;
  out["start"] = h.start;
  out["end"] = h.end;
  out["before"] = h.before;
  out["after"] = h.after;
  out["decision"] = h.decision;
  return out;
}

// The tool members of a document; tool names keep the routing names always and the
// read-only ones only while rounds remain.
void addTools(RequestDocument& doc, const std::vector<std::string>& names, const ToolState* tools) {
  // A null state counts as no rounds left, which leaves only the routing names on offer.
  const int rounds = tools ? tools->rounds : 0;
  // The same list goes into the response format and the JSON, so the reply format agrees with what
  // the model is told it may use.
  doc.tools = offeredTools(names, rounds);
  doc.json["tools_available"] = doc.tools;
  doc.json["tool_rounds_remaining"] = rounds;
  doc.json["max_tools_per_round"] = kMaxToolsPerRound;
}

// Start of the character holding `pos` moved forward, or back, to a boundary.
size_t forwardToBoundary(std::string_view text, size_t pos) {
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  // Skips UTF-8 continuation bytes (10xxxxxx). In a text starting with the bytes C3 A9, position 1
  // moves to 2; a position at the end stays there.
  return pos;
}

// The mode takes its place right after the scope.
void setMode(RequestDocument& doc, std::string_view mode) {
  // The object is rebuilt because assigning a new key would append it at the end. An existing mode
  // is skipped and so replaced, and the document must already have a scope, or the mode would not
  // be written.
  OrderedJson out = OrderedJson::object();
  for (auto it = doc.json.begin(); it != doc.json.end(); ++it) {
    if (it.key() == "mode") continue;
    out[it.key()] = it.value();
    if (it.key() == "scope") out["mode"] = mode;
  }
  doc.json = std::move(out);
  doc.mode = mode;
}

}  // namespace

bool routingTool(std::string_view name) {
  return name == "edit_sections" || name == "read_whole" || name == "combine";
}

// Keeps the given order. With no rounds left, the names from routeToolNames shrink to the routing
// choices, so the model can still decide how to proceed.
std::vector<std::string> offeredTools(const std::vector<std::string>& names, int rounds) {
  std::vector<std::string> offered;
  for (const std::string& name : names)
    if (routingTool(name) || rounds >= 1) offered.push_back(name);
  return offered;
}

std::vector<std::string> routeToolNames(const Plan& plan) {
  std::vector<std::string> names{"edit_sections", "combine"};
  names.insert(names.end(), readOnlyToolNames().begin(), readOnlyToolNames().end());
  // These blocks remain in the plan only if prepareRouting found that the whole text fits, so the
  // choice is offered just then.
  if (!plan.wholeBlocks.empty()) names.push_back("read_whole");
  return names;
}

OrderedJson planJSON(const Plan& plan) {
  OrderedJson out = OrderedJson::object();
  out["whole_context"] = plan.whole;
  out["id"] = plan.id;
  out["version"] = plan.version;
  out["sections"] = plan.sections;
  out["estimated_input_tokens"] = plan.estimatedTokens;
  return out;
}

ResponseFormat RequestDocument::responseFormat() const {
  ResponseFormat out;
  if (scope.empty()) return out;
  // Scope "none" and collecting allow no edits, so the format lists no block IDs even when the
  // document shows blocks.
  out.blockIDs = scope == "none" || mode == kModeCollect ? std::vector<std::string>() : blockIDs;
  out.tools = tools;
  return out;
}

// One pending reference switches the document to revising: the blocks are then the proposed texts
// of references editable here, keyed by label, and the passed blocks are ignored. The caller must
// set editableHere beforehand, as request does for each range.
RequestDocument providerInput(std::string_view scope, const std::vector<Block>& blocks,
                              std::string_view prompt, const std::vector<Hunk>& hunks,
                              const std::vector<Reference>& references) {
  RequestDocument out;
  out.scope = scope;
  const bool revising = std::any_of(references.begin(), references.end(),
                                    [](const Reference& r) { return r.status == "pending"; });
  OrderedJson blockList = OrderedJson::array();
  OrderedJson originals = OrderedJson::array();
  OrderedJson readOnly = OrderedJson::array();
  OrderedJson refs = OrderedJson::array();
  for (const Reference& r : references) {
    if (revising && r.status == "pending") {
      if (r.editableHere) {
        blockList.push_back(blockJSON(r.ref, r.after));
        out.blockIDs.push_back(r.ref);
        originals.push_back(blockJSON(r.ref, r.before));
      } else {
        readOnly.push_back(referenceJSON(r));
      }
      // The texts of a pending reference already appear among the blocks and originals or the
      // read-only references, so the list of references carries it without them.
      Reference bare = r;
      bare.before.clear();
      bare.after.clear();
      refs.push_back(referenceJSON(bare));
      continue;
    }
    refs.push_back(referenceJSON(r));
  }
  // References that are all settled also keep the blocks out, leaving an empty list and thus
  // nothing to edit.
  if (!revising && references.empty()) {
    for (const Block& b : blocks) {
      blockList.push_back(blockJSON(b.id, b.text));
      out.blockIDs.push_back(b.id);
    }
  }

  OrderedJson& doc = out.json;
  doc = OrderedJson::object();
  doc["scope"] = scope;
  if (revising) {
    doc["mode"] = kModeRevise;
    out.mode = kModeRevise;
  }
  doc["blocks"] = std::move(blockList);
  if (!originals.empty()) doc["originals_read_only"] = std::move(originals);
  if (!readOnly.empty()) doc["read_only_references"] = std::move(readOnly);
  doc["request"] = prompt;
  OrderedJson review = OrderedJson::array();
  // While revising, the review stays an empty array, but the member itself is still written.
  if (!revising)
    for (const Hunk& h : hunks) review.push_back(hunkJSON(h));
  doc["previous_review"] = std::move(review);
  doc["references"] = std::move(refs);
  return out;
}

ModelRequest conversation(const std::vector<Message>& history, std::string system,
                          const RequestDocument& document) {
  ModelRequest out;
  out.messages.reserve(history.size() + 2);
  out.messages.push_back(Message{"system", std::move(system)});
  out.messages.insert(out.messages.end(), history.begin(), history.end());
  out.messages.push_back(Message{"user", json::encode(document.json)});
  out.responseFormat = document.responseFormat();
  return out;
}

// The index selects from both plan.ranges and plan.blocks, so the two must match entry by entry,
// as prepareSections leaves them.
ModelRequest request(const Plan& plan, size_t index, std::string_view mode,
                     const ToolState* tools, const std::vector<std::string>& toolNames) {
  const Section range = plan.ranges[index];
  const size_t length = plan.source.size();
  std::string system(basePrompt());
  if (!plan.references.empty()) system += referencesAddendum();
  if (!toolNames.empty()) system += toolsAddendum();
  if (mode == kModeCollect) system += collectAddendum();

  std::vector<Hunk> review;
  // Both ends are inclusive, so an insertion at 200 is shown with the range 100 to 200 and also
  // with the one starting at 200.
  for (const Hunk& h : plan.review)
    if (h.start <= range.end && h.end >= range.start) review.push_back(h);
  // Works on a copy because whether a reference is editable depends on the range, and the plan is
  // shared by all its sections.
  std::vector<Reference> references = plan.references;
  for (Reference& r : references) r.editableHere = editableIn(r, range.start, range.end, length);

  RequestDocument doc = providerInput(plan.scope, plan.blocks[index], plan.prompt, review, references);
  // Applied after providerInput, so a given mode replaces the revising one, and the test for
  // revising below sees the final mode.
  if (!mode.empty()) setMode(doc, mode);
  // A single range also counts as partial when it leaves out some of the text.
  const bool partial = plan.ranges.size() > 1 || range.start != 0 || range.end != length;
  const bool revising = doc.mode == kModeRevise;
  if (partial && !revising) {
    // Taking the smaller value keeps the unsigned subtraction from wrapping: a start of 50 with
    // 200 neighbour bytes gives 0. The cut then moves forward to a whole character, which shortens
    // the excerpt rather than exceeding the limit.
    const size_t from = forwardToBoundary(plan.source, range.start - std::min(range.start, plan.neighbourBytes));
    const size_t to = charStart(plan.source, std::min(length, range.end + plan.neighbourBytes));
    doc.json["read_only_before"] = plan.source.substr(from, range.start - from);
    doc.json["read_only_after"] = plan.source.substr(range.end, to - range.end);
  }
  if (partial) {
    doc.json["section"] = index + 1;
    doc.json["sections"] = plan.ranges.size();
  }
  if (!toolNames.empty()) addTools(doc, toolNames, tools);
  if (partial) system += partAddendum();
  return conversation(plan.history, std::move(system), doc);
}

// Without tool names the document gets no tool members at all, and the prompt does not mention
// tools.
ModelRequest messages(const Plan& plan, size_t index) {
  return request(plan, index, "", nullptr, {});
}

// Sends figures about the text instead of the text itself. Ranges and whole blocks must be settled
// first, since the section count, the fit flag and the offered tools are read from them.
ModelRequest routeMessages(const Plan& plan, const ToolState* tools) {
  RequestDocument doc = providerInput(plan.scope, {}, plan.prompt, {}, {});
  const TextStats stats = sharedStats(plan.source);
  OrderedJson shared = OrderedJson::object();
  shared["bytes"] = stats.bytes;
  shared["characters"] = stats.characters;
  shared["words"] = stats.words;
  shared["lines"] = stats.lines;
  shared["paragraphs"] = stats.paragraphs;
  shared["headings"] = outlineHeadingCount(plan.source, 200);
  shared["sections"] = plan.ranges.size();
  shared["fits_one_request"] = !plan.wholeBlocks.empty();
  doc.json["shared_text"] = std::move(shared);
  addTools(doc, routeToolNames(plan), tools);
  std::string system(basePrompt());
  system += toolsAddendum();
  system += routingText();
  return conversation(plan.history, std::move(system), doc);
}

// Reads plan.wholeBlocks, not the blocks of the sections, so these must be filled before the call.
ModelRequest wholeMessages(const Plan& plan, const ToolState* tools) {
  RequestDocument doc = providerInput(plan.scope, plan.wholeBlocks, plan.prompt, plan.review, {});
  addTools(doc, readOnlyToolNames(), tools);
  std::string system(basePrompt());
  system += toolsAddendum();
  return conversation(plan.history, std::move(system), doc);
}

ModelRequest combineMessages(const Plan& plan, const std::vector<Finding>& findings,
                             const ToolState* tools, bool merge) {
  RequestDocument doc = providerInput(plan.scope, {}, plan.prompt, {}, {});
  OrderedJson list = OrderedJson::array();
  for (const Finding& f : findings) {
    OrderedJson item = OrderedJson::object();
    item["part"] = f.part;
    item["text"] = f.text;
    list.push_back(std::move(item));
  }
  doc.json["findings"] = std::move(list);
  std::string system(basePrompt());
  // Merging returns before any tools are added, so the tool state may be null here. The final
  // answer instead gets the read-only tools to check details against the text.
  if (merge) {
    system += findingsMergeSentence();
    return conversation(plan.history, std::move(system), doc);
  }
  addTools(doc, readOnlyToolNames(), tools);
  system += toolsAddendum();
  system += toolsFindingsSentence();
  return conversation(plan.history, std::move(system), doc);
}

// Requests that name references get no tools, and neither do those that share no text, where there
// is nothing to search or read.
bool toolsEnabled(const Plan& plan) { return plan.scope != "none" && plan.references.empty(); }

}  // namespace tarn::ai
