// The discovery readers: the catalogue reader over the stream scanner, the strict
// Ollama metadata and running-model readers, and the capacity of a model listing.
#include "ai/provider/capabilities.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/json.h"
#include "ai/text/utf8.h"

namespace tarn::ai {
namespace {

using Kind = JsonStreamScanner::Kind;

// Member names longer than this (raw, quotes included) are neither "data" nor "id".
constexpr size_t kMaxKeyCapture = 64;
// A model name is at most 256 bytes; escaped, at most six times that.
constexpr size_t kMaxIDCapture = 2048;
constexpr size_t kMaxEffortBytes = 64;

// The text of a captured JSON string token (quotes included); nothing when it does
// not decode.
std::optional<std::string> stringToken(const std::string& raw) {
  // Without a backslash the bytes between the quotes are already the value, so the common case
  // skips the parser. A name such as "a\/b" takes the slower path and becomes a/b.
  if (raw.size() >= 2 && raw.find('\\') == std::string::npos) return raw.substr(1, raw.size() - 2);
  auto parsed = json::parse(raw, json::kMaxModelDepth);
  if (!parsed.ok() || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A member that is null reads as absent, which the readers below rely on. The pointer refers into
// the object and must not outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A list of strings, or nothing when the value has another shape (null is empty).
std::optional<std::vector<std::string>> stringList(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return std::nullopt;
  for (const Json& item : *value) {
    // One item of another type rejects the whole list, so callers never work from a partial one.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A string member: "" when absent or null, nothing when of another type.
std::optional<std::string> stringMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool validEffort(const std::string& text) {
  return text.size() <= kMaxEffortBytes && validUTF8(text) &&
         text.find('\0') == std::string::npos && !isBlank(text);
}

// One set of limits of a catalogue entry, an endpoint or the top provider.
void addLimits(const Json& limits, ModelContext& out) {
  if (!limits.is_object()) return;
  auto count = [&](const char* key) {
    const auto it = limits.find(key);
    return it == limits.end() ? int64_t{0} : tokenCount(*it);
  };
  // The second name is read only when the first is absent or not a valid count, so a
  // "context_length" of 8192 hides any "max_model_len".
  int64_t context = count("context_length");
  if (context == 0) context = count("max_model_len");
  int64_t output = count("max_output_tokens");
  if (output == 0) output = count("max_completion_tokens");
  // Each call can only tighten what earlier calls put in out, or fill in a limit still unknown, so
  // the order of calls does not matter.
  out.tokens = minKnown(out.tokens, context);
  out.outputTokens = minKnown(out.outputTokens, output);
}

// Parses a decimal integer field the way a configuration line writes it.
std::optional<int64_t> parseInteger(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is dropped here. It also stops quietly
  // at the first non-digit, hence the end check below: "4096k" gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on runs of blanks, so no field is empty. The views point into the line's own text and are
// valid only as long as that is.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                               line[i] == '\v' || line[i] == '\f'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
           line[i] != '\v' && line[i] != '\f')
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool routerAutoModel(std::string_view model) {
  return model == "openrouter/free" || model == "openrouter/auto";
}

int64_t tokenCount(const Json& value) {
  int64_t n = 0;
  if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is checked before the cast because converting a double that does not fit an
    // int64_t is undefined. 4096.0 counts as 4096, while 4096.5 is unknown.
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > kMaxTokenCount) return 0;
    n = static_cast<int64_t>(d);
  } else {
    return 0;
  }
  return n >= 1 && n <= kMaxTokenCount ? n : 0;
}

int64_t minKnown(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// ---- the catalogue reader ----

void CatalogueReader::Capture::start(size_t at, size_t maxBytes) {
  // The offset is relative to the piece being scanned. Text left by an earlier capture is dropped,
  // so one Capture serves many names or entries.
  text.clear();
  active = true;
  overflow = false;
  from = at;
  limit = maxBytes;
}

void CatalogueReader::Capture::append(std::string_view bytes) {
  // An overflow lasts until the next start(): the text is discarded but the capture stays active,
  // so its end is still handled and the finishing code can see that the value was too long.
  if (overflow) return;
  if (text.size() + bytes.size() > limit) {
    overflow = true;
    text.clear();
    return;
  }
  text.append(bytes);
}

CatalogueReader::CatalogueReader(std::string model) : model_(std::move(model)) {
  // With stop_ set from the start, the first feed() returns false and the result stays empty.
  if (routerAutoModel(model_)) stop_ = true;
}

// Works only while feed() is scanning, since it cuts from piece_. If the token began in an earlier
// piece, from is 0 by now and only the remaining bytes are added.
void CatalogueReader::endCapture(Capture& c, size_t end) {
  c.append(piece_.substr(c.from, end - c.from));
  c.active = false;
}

bool CatalogueReader::feed(std::string_view piece) {
  if (stop_) return false;
  piece_ = piece;
  // The scanner calls begin() and finish() from inside this call, with offsets into the piece, so
  // piece_ must be set first. It is cleared afterwards because the caller's bytes may not outlive
  // the call.
  const auto outcome = scanner_.feed(piece, *this);
  if (outcome != JsonStreamScanner::Outcome::More) stop_ = true;
  // Captures still open take the rest of the piece and go on at offset 0 of the next. An "id" that
  // starts at byte 90 of a 100-byte piece gets bytes 90 to 99 here and its tail later.
  for (Capture* c : {&key_, &id_, &entry_}) {
    if (!c->active) continue;
    c->append(piece.substr(c->from));
    c->from = 0;
  }
  piece_ = {};
  return !stop_;
}

// Depth 0 is the catalogue object, 1 its names and values, 2 the entries of the "data" array and 3
// the names and values of an entry. Nothing can be returned from here, so a wrong shape sets
// failed_ and the next finish() stops the scan.
void CatalogueReader::begin(Kind kind, size_t depth, size_t at) {
  if (depth == 0) {
    if (kind != Kind::Object) failed_ = true;
  } else if (depth == 1 && kind == Kind::Key) {
    key_.start(at, kMaxKeyCapture);
  } else if (depth == 1 && keyIsData_) {
    if (kind != Kind::Array) failed_ = true;
    inData_ = true;
  } else if (depth == 2 && inData_) {
    // The catalogue may be far larger than any one entry; only this one is kept.
    entry_.start(at, SIZE_MAX);
    // Forgets the previous entry's name, so an entry without an "id" cannot match by it.
    entryID_.reset();
  } else if (depth == 3 && inData_ && kind == Kind::Key) {
    key_.start(at, kMaxKeyCapture);
  } else if (depth == 3 && inData_ && keyIsID_ && kind == Kind::String) {
    id_.start(at, kMaxIDCapture);
  }
}

// Returning false ends the scan. Names are handled first because the checks after them, which look
// at depth alone, are meant for values.
bool CatalogueReader::finish(Kind kind, size_t depth, size_t end) {
  if (failed_) return false;
  if (kind == Kind::Key && (depth == 1 || (depth == 3 && inData_))) {
    endCapture(key_, end);
    // A name that was too long or does not decode gives no name, so the value after it is passed
    // over.
    const auto name = key_.overflow ? std::nullopt : stringToken(key_.text);
    if (depth == 1) keyIsData_ = name && *name == "data";
    if (depth == 3) keyIsID_ = name && *name == "id";
    return true;
  }
  if (depth == 1 && inData_) return false;  // the list ended without the model
  if (depth == 3 && inData_ && keyIsID_) {
    keyIsID_ = false;
    // The last "id" of an entry decides: a second one replaces the first, and one that is not a
    // string leaves the entry without a name.
    entryID_.reset();
    if (kind == Kind::String) {
      endCapture(id_, end);
      if (!id_.overflow) entryID_ = stringToken(id_.text);
    }
    return true;
  }
  if (depth == 2 && inData_) {
    endCapture(entry_, end);
    return entryDone();
  }
  if (depth == 1) keyIsData_ = false;
  return true;
}

bool CatalogueReader::entryDone() {
  // True means go on to the next entry. Comparing the name first means that only the matching
  // entry is ever parsed.
  if (!entryID_ || *entryID_ != model_) return true;
  auto entry = json::parse(entry_.text, json::kMaxModelDepth);
  entry_.text.clear();
  if (entry.ok()) {
    if (auto caps = entryCapabilities(*entry)) {
      result_ = *caps;
      found_ = true;
    }
  }
  // The first entry with the right name ends the search even when it does not parse or has an
  // unusable shape; found_ then stays false.
  return false;
}

std::optional<Capabilities> entryCapabilities(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto params = stringList(member(entry, "supported_parameters"));
  // An absent list is empty and simply leaves both flags false, while a list of the wrong shape
  // makes the whole entry unusable.
  if (!params) return std::nullopt;
  // Stays false unless "mandatory" is present and false, so a silent entry is not taken for one
  // whose reasoning can be switched off.
  bool mandatoryFalse = false;
  if (const Json* reasoning = member(entry, "reasoning")) {
    if (!reasoning->is_object()) return std::nullopt;
    if (const Json* mandatory = member(*reasoning, "mandatory")) {
      if (!mandatory->is_boolean()) return std::nullopt;
      mandatoryFalse = !mandatory->get<bool>();
    }
  }
  Capabilities out;
  out.structured = contains(*params, "response_format") && contains(*params, "structured_outputs");
  out.controllable = contains(*params, "reasoning") && mandatoryFalse;
  return out;
}

// ---- Ollama ----

ThinkingControls ollamaThinkingControls(const std::optional<Json>& thinking,
                                        std::string_view family,
                                        const std::vector<std::string>& capabilities) {
  // Without the "thinking" object only this one family, when it lists the "thinking" capability,
  // is treated as switchable.
  if (!thinking) {
    if (family == "qwen35" && contains(capabilities, "thinking")) return {true, "medium"};
    return {};
  }
  bool on = false;
  bool off = false;
  std::vector<Json> levels;
  if (const Json* values = member(*thinking, "values"); values && values->is_array()) {
    for (const Json& v : *values) {
      if (v.is_boolean()) {
        (v.get<bool>() ? on : off) = true;
        continue;
      }
      // One unusable value discards all the controls, not just itself. The type is tested first,
      // as get<std::string>() needs a string.
      if (!v.is_string() || !validEffort(v.get<std::string>())) return {};
      if (v.get<std::string>() == "none") {
        off = true;
      } else {
        levels.push_back(v);
      }
    }
  }
  // Control needs a way to switch off, either false or "none". [true, false] gives "medium";
  // ["none", "low", "high"] gives the default if it is listed, else "low". A list that mixes true
  // with levels gives nothing.
  if (!off) return {};
  if (on && levels.empty()) return {true, "medium"};
  if (levels.empty() || on) return {};
  const Json* preferred = member(*thinking, "default");
  const auto chosen = preferred ? std::find(levels.begin(), levels.end(), *preferred) : levels.end();
  return {true, (chosen != levels.end() ? *chosen : levels.front()).get<std::string>()};
}

ModelContext ollamaConfiguredCapacity(std::string_view parameters, const Json& modelInfo) {
  ModelContext out;
  size_t start = 0;
  // With <= the text after the last line feed is read too. At the end of the text start becomes
  // size + 1, which ends the loop.
  while (start <= parameters.size()) {
    size_t end = parameters.find('\n', start);
    if (end == std::string_view::npos) end = parameters.size();
    const auto f = fields(parameters.substr(start, end - start));
    start = end + 1;
    // Only lines of exactly a name and a value count, so a parameter whose value contains blanks
    // is skipped.
    if (f.size() != 2) continue;
    const auto value = parseInteger(f[1]);
    if (!value || *value < 1 || *value > kMaxTokenCount) continue;
    // When a name is repeated the smaller value holds: 4096 and then 2048 gives 2048.
    if (f[0] == "num_ctx") out.tokens = minKnown(out.tokens, *value);
    if (f[0] == "num_predict") out.outputTokens = minKnown(out.outputTokens, *value);
  }
  if (const Json* arch = member(modelInfo, "general.architecture"); arch && arch->is_string()) {
    // The member's name depends on the model: an architecture of "llama" is looked up as
    // "llama.context_length".
    const std::string key = arch->get<std::string>() + ".context_length";
    if (const Json* length = member(modelInfo, key.c_str())) out.maximumTokens = tokenCount(*length);
  }
  // The maximum only caps a configured window: 131072 against a maximum of 32768 becomes 32768.
  // Without num_ctx the window stays unknown instead of taking the maximum.
  if (out.tokens > 0) out.tokens = minKnown(out.tokens, out.maximumTokens);
  return out;
}

Capabilities advertisedOllamaThinking(std::string_view body) {
  auto doc = json::parse(body, json::kMaxModelDepth);
  if (!doc.ok() || !doc->is_object()) return {};
  const auto capabilities = stringList(member(*doc, "capabilities"));
  // Starts as an empty string, so missing "details" are no error; it becomes nothing only when
  // "family" has another type.
  std::optional<std::string> family = std::string();
  if (const Json* details = member(*doc, "details")) {
    if (!details->is_object()) return {};
    family = stringMember(*details, "family");
  }
  std::optional<Json> thinking;
  if (const Json* t = member(*doc, "thinking")) {
    if (!t->is_object()) return {};
    thinking = *t;
  }
  const Json* modelInfo = member(*doc, "model_info");
  const auto parameters = stringMember(*doc, "parameters");
  const auto remoteHost = stringMember(*doc, "remote_host");
  const auto remoteModel = stringMember(*doc, "remote_model");
  // An absent field has passed as empty by now, so this rejects only wrong types. One of them
  // discards the whole reply.
  if (!capabilities || !family || !parameters || !remoteHost || !remoteModel ||
      (modelInfo && !modelInfo->is_object()))
    return {};

  Capabilities out;
  const ThinkingControls controls = ollamaThinkingControls(thinking, *family, *capabilities);
  out.controllable = controls.controllable;
  out.effort = controls.effort;
  out.ollama = !family->empty() && !capabilities->empty();
  // The thinking controls are returned even here, but structured output and capacity are filled in
  // only for a reply that names both a family and capabilities.
  if (!out.ollama) return out;
  // A model that points to a remote host or a remote model is not reported as structured, even
  // when it lists "completion".
  out.structured = contains(*capabilities, "completion") && remoteHost->empty() && remoteModel->empty();
  out.capacity = ollamaConfiguredCapacity(*parameters, modelInfo ? *modelInfo : Json::object());
  return out;
}

int64_t ollamaRunningContext(std::string_view body, std::string_view model) {
  auto doc = json::parse(body, json::kMaxModelDepth);
  if (!doc.ok()) return 0;
  const Json* models = member(*doc, "models");
  if (models == nullptr || !models->is_array()) return 0;
  int64_t smallest = 0;
  for (const Json& m : *models) {
    if (!m.is_object()) continue;
    const auto name = stringMember(m, "name");
    const auto id = stringMember(m, "model");
    // Either name may match. A field of the wrong type counts as no match but does not rule out
    // the other one.
    if ((!id || *id != model) && (!name || *name != model)) continue;
    const Json* length = member(m, "context_length");
    const int64_t n = length ? tokenCount(*length) : 0;
    // Unknown lengths are left out, so 8192, 0 and 4096 give 4096.
    if (n > 0 && (smallest == 0 || n < smallest)) smallest = n;
  }
  return smallest;
}

ModelContext advertisedCapacity(std::string_view body, std::string_view model) {
  auto doc = json::parse(body, json::kMaxModelDepth);
  if (!doc.ok()) return {};
  const Json* data = member(*doc, "data");
  if (data == nullptr) return {};
  const Json* entry = nullptr;
  auto isModel = [&](const Json& e) {
    const auto id = e.is_object() ? stringMember(e, "id") : std::nullopt;
    return id && *id == model;
  };
  // "data" may be a single model, as in an endpoints listing, or a list of models, of which the
  // first with this id is used.
  if (data->is_object()) {
    if (isModel(*data)) entry = data;
  } else if (data->is_array()) {
    const auto it = std::find_if(data->begin(), data->end(), isModel);
    if (it != data->end()) entry = &*it;
  }
  if (entry == nullptr) return {};
  ModelContext out;
  // The entry, its endpoints and the top provider are merged to the tightest known limits: 128000
  // on the entry and 32000 on one endpoint give 32000.
  addLimits(*entry, out);
  if (const Json* endpoints = member(*entry, "endpoints"); endpoints && endpoints->is_array())
    for (const Json& e : *endpoints) addLimits(e, out);
  if (const Json* top = member(*entry, "top_provider")) addLimits(*top, out);
  return out;
}

}  // namespace tarn::ai
