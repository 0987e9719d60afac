// The AI usage ledger: one `ai_usage` row per request sent to a model, opened before
// the request goes out (outcome "started") and closed once with its outcome, latency
// and the token counts the endpoint reported.
//
// Its two timestamps keep fractional seconds (up to nine digits, trailing zeros
// dropped: "2026-01-31T09:05:00.25Z"), unlike every other stored time, so they are
// never compared in SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

inline constexpr std::string_view kUsageKindTest = "test";
inline constexpr std::string_view kUsageKindCheck = "check";
inline constexpr std::string_view kUsageKindTurn = "turn";
inline constexpr std::string_view kUsageKindSection = "section";

inline constexpr std::string_view kUsageStarted = "started";
inline constexpr std::string_view kUsageSuccess = "success";
inline constexpr std::string_view kUsageTimeout = "timeout";
inline constexpr std::string_view kUsageCancelled = "cancelled";
inline constexpr std::string_view kUsageFailed = "failed";

// Token counts as reported; absent ones are stored as NULL.
struct TokenCounts {
  std::optional<int64_t> input;
  std::optional<int64_t> output;
  std::optional<int64_t> total;
  std::optional<int64_t> cached;
  std::optional<int64_t> reasoning;
};

struct AIUsageStart {
  std::string id;               // 32 hexadecimal digits
  std::string configurationID;  // or "draft_" + id for an unsaved configuration
  std::string providerName;
  std::string modelID;
  std::string noteID;     // "" stored as NULL
  std::string sessionID;  // "" stored as NULL
  std::string turnID;     // "" stored as NULL
  std::string kind;
  SystemTime startedAt;
};

struct AIUsageRow {
  AIUsageStart start;
  std::string startedAt;   // as stored
  std::string finishedAt;  // "" while started
  std::string outcome;
  std::optional<int64_t> latencyMs;
  TokenCounts tokens;
};

// "2026-01-31T09:05:00.25Z": UTC, nanoseconds with trailing zeros dropped.
std::string formatUsageTimestamp(SystemTime t);

Status startAIUsage(DB& db, const AIUsageStart& usage);

// Closes a started row; a row that is missing or already closed is NotFound.
Status finishAIUsage(DB& db, std::string_view id, std::string_view outcome, SystemTime finishedAt,
                     int64_t latencyMs, const TokenCounts& tokens);

// The row, or NotFound.
Result<AIUsageRow> AIUsage(DB& db, std::string_view id);

}  // namespace tarn::store
