/*
 * Turns the events of a model call into JSON log lines with the call's key blanked out. A
 * DebugExchange takes the turn, the attempt and the key's forms from the call when it is made, and
 * each log() builds one entry, redacts it and passes it to the sink. The sink is shared between
 * exchanges, so its mutex guards the remaining allowance and the writing. Without a sink the
 * exchange prepares nothing and log() returns at once.
 */
#include "ai/provider/debug_log.h"

#include <algorithm>
#include <cstdlib>

#include "json/json.h"
#include "base/crypto.h"
#include "base/log.h"
#include "store/vault_config.h"

namespace tarn::ai {
namespace {


// The text as it stands inside a JSON string: as the JSON library writes it, or as
// the server writes replies and model requests, with markup characters escaped too.
std::string escapeOnce(std::string_view text, bool htmlSafe) {
  const OrderedJson value = std::string(text);
  // Both encoders put quotes around the string; they are cut off because the key may stand in the
  // middle of a longer string.
  const std::string quoted =
      htmlSafe ? json::encode(value) : value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

DebugSink::DebugSink(Writer writer, size_t budgetBytes)
    : writer_(writer ? std::move(writer) : Writer([](std::string_view l) { logLine(l); })),
      remaining_(budgetBytes) {}

void DebugSink::write(std::string_view entry) {
  // Held while the writer runs, so entries cannot interleave. A writer must therefore not call
  // write() on the same sink.
  std::lock_guard<std::mutex> lock(mu_);
  if (exhausted_) return;
  const size_t cost = entry.size() + 1;
  // With 10 bytes left, a 9-byte entry just fits. The first entry that does not fit closes the
  // sink for good, even to smaller ones after it.
  if (cost > remaining_) {
    exhausted_ = true;
    writer_(kDebugBudgetNotice);
    return;
  }
  remaining_ -= cost;
  std::string line = "ai_debug ";
  line.append(entry);
  writer_(line);
}

std::shared_ptr<DebugSink> DebugSink::fromEnvironment() {
  const char* value = std::getenv("TARN_AI_DEBUG");
  if (value == nullptr || std::string_view(value) != "1") return nullptr;
  // Made once, on the first call that finds logging on, so all callers draw on the same allowance.
  static const std::shared_ptr<DebugSink> process = std::make_shared<DebugSink>();
  return process;
}

std::vector<std::string> keyForms(std::string_view key) {
  std::vector<std::string> forms;
  // An empty form would match at every position in redact(), whose loop would then never end.
  if (key.empty()) return forms;
  forms.emplace_back(key);
  for (bool htmlSafe : {false, true}) {
    std::string form(key);
    for (int depth = 0; depth < 3; ++depth) {
      // Each round escapes the result of the one before: a"b becomes a\"b and then a\\\"b.
      form = escapeOnce(form, htmlSafe);
      forms.push_back(form);
    }
  }
  // Longer forms must go first because a shorter one may lie inside them: replacing "x within \"x
  // would leave the backslash behind. A key with nothing to escape yields seven equal forms, of
  // which one is kept.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::string redact(std::string text, const std::vector<std::string>& forms) {
  static constexpr std::string_view kRedacted = "[REDACTED]";
  for (const std::string& form : forms) {
    // The search resumes after the inserted marker, so a form that occurs in the marker itself
    // cannot match there again.
    for (size_t pos = text.find(form); pos != std::string::npos;
         pos = text.find(form, pos + kRedacted.size())) {
      text.replace(pos, form.size(), kRedacted);
    }
  }
  return text;
}

bool vaultHidesNoteText(store::DB& db) {
  auto config = store::getVaultConfig(db);
  return !config.ok() || store::vaultEncrypted(*config);
}

DebugExchange::DebugExchange(std::shared_ptr<DebugSink> sink, const CallContext& ctx,
                             std::string_view key, bool hideBodies)
    : sink_(std::move(sink)), start_(SteadyClock::now()) {
  if (!sink_) return;
  turnID_ = ctx.turnID;
  attempt_ = ctx.attempt;
  hideBodies_ = hideBodies;
  auto id = randID();
  // A failure to make a random ID does not stop the call; its entries then carry 32 zeros.
  requestID_ = id.ok() ? *id : std::string(32, '0');
  keyForms_ = keyForms(key);
}

int64_t DebugExchange::elapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_)
      .count();
}

void DebugExchange::log(DebugEntry e) {
  if (!sink_) return;
  auto clean = [&](const std::string& text) { return redact(text, keyForms_); };
  OrderedJson out = OrderedJson::object();
  if (!turnID_.empty()) out["turn_id"] = clean(turnID_);
  if (attempt_) out["attempt"] = *attempt_;
  out["request_id"] = requestID_;
  out["phase"] = e.phase;
  out["elapsed_ms"] = elapsedMs();
  if (e.httpStatus) out["http_status"] = *e.httpStatus;
  // An empty body is left out altogether, so a "body_bytes" of 0 never appears.
  if (e.body && !e.body->empty()) {
    if (hideBodies_) {
      out["body_bytes"] = e.body->size();
    } else {
      out["body"] = clean(*e.body);
    }
  }
  if (!e.error.empty()) out["error"] = clean(e.error);
  if (e.receivedBytes) {
    out["progress"] = OrderedJson{{"received_bytes", *e.receivedBytes},
                                  {"non_whitespace_bytes", e.nonWhitespaceBytes.value_or(0)}};
  }
  if (!e.providerRequestID.empty()) out["provider_request_id"] = clean(e.providerRequestID);
  if (!e.contentType.empty()) out["content_type"] = clean(e.contentType);
  if (e.omittedBytes && *e.omittedBytes > 0) out["omitted_bytes"] = *e.omittedBytes;
  if (e.timings && !e.timings->empty()) out["timings"] = std::move(*e.timings);
  if (e.usage && !e.usage->empty()) out["usage"] = std::move(*e.usage);
  if (!e.model.empty()) out["model"] = clean(e.model);
  if (!e.provider.empty()) out["provider"] = clean(e.provider);
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw out of
  // log().
  sink_->write(out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace tarn::ai
