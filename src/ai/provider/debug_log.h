// The optional AI debug log ("ai_debug " + one JSON entry per line through the
// process log), switched on by TARN_AI_DEBUG=1 when the provider is made.
//
// A single process-wide sink with a 16 MiB allowance (an entry is charged its bytes
// plus the newline). Once an entry would overrun it, a one-line notice is written in
// its place and nothing more is logged until restart: the disk use stays bounded.
//
// An exchange is one model call's entries. Before an entry is encoded the call's API
// key is replaced by "[REDACTED]" in every text member — as it stands and JSON-escaped
// once, twice and three times, as a provider may echo it inside an error body that is
// itself logged as a JSON string. While the notes are encrypted, bodies are logged as
// their sizes only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/call_context.h"
#include "httpx/json.h"
#include "store/db.h"

namespace tarn::ai {

inline constexpr size_t kDebugBudgetBytes = 16777216;
inline constexpr std::string_view kDebugBudgetNotice =
    "ai_debug: debug output budget exhausted; restart the server to capture more";

class DebugSink {
 public:
  using Writer = std::function<void(std::string_view line)>;
  // writer defaults to the process log.
  explicit DebugSink(Writer writer = {}, size_t budgetBytes = kDebugBudgetBytes);

  // Writes "ai_debug " + entry while the budget allows.
  void write(std::string_view entry);

  // The process-wide sink when TARN_AI_DEBUG is exactly "1", else none.
  static std::shared_ptr<DebugSink> fromEnvironment();

 private:
  Writer writer_;
  std::mutex mu_;
  size_t remaining_;
  bool exhausted_ = false;
};

// Every form of the key that the log must not show, longest first: the key and its
// JSON-string escapes (plain and HTML-safe) nested up to three times.
std::vector<std::string> keyForms(std::string_view key);
std::string redact(std::string text, const std::vector<std::string>& forms);

struct DebugEntry {
  std::string phase;
  std::optional<int> httpStatus;
  std::optional<std::string> body;
  std::string error;
  std::optional<int64_t> receivedBytes;  // "progress"
  std::optional<int64_t> nonWhitespaceBytes;
  std::string providerRequestID;
  std::string contentType;
  std::optional<int64_t> omittedBytes;
  std::optional<OrderedJson> timings;
  std::optional<OrderedJson> usage;
  std::string model;
  std::string provider;
};

// Whether note text must stay out of the debug log: while the vault is encrypted or
// being cleaned, and whenever the vault mode cannot be read.
bool vaultHidesNoteText(store::DB& db);

class DebugExchange {
 public:
  // A null sink makes every call a no-op. With hideBodies, bodies are logged as their
  // sizes ("body_bytes").
  DebugExchange(std::shared_ptr<DebugSink> sink, const CallContext& ctx, std::string_view key,
                bool hideBodies);

  bool enabled() const { return sink_ != nullptr; }
  // Entries about a whole turn rather than one request carry the turn ID instead.
  void setRequestID(std::string id) { requestID_ = std::move(id); }
  int64_t elapsedMs() const;
  void log(DebugEntry entry);

 private:
  std::shared_ptr<DebugSink> sink_;
  std::string turnID_;
  std::optional<int> attempt_;
  bool hideBodies_ = false;
  std::string requestID_;
  SteadyClock::time_point start_;
  std::vector<std::string> keyForms_;
};

}  // namespace tarn::ai
