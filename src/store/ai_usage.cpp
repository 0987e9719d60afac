// Queries of the AI usage ledger.
#include "store/ai_usage.h"

#include <cstdio>

namespace tarn::store {
namespace {

// Lets the optional note, session and turn IDs be bound as NULL; AIUsage turns NULL back into an
// empty string.
std::optional<std::string> nullIfEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Keeps a reported zero apart from a value that was never reported, which is stored as NULL.
std::optional<int64_t> optionalInt(const Stmt& s, int column) {
  if (s.isNull(column)) return std::nullopt;
  return s.int64(column);
}

}  // namespace

std::string formatUsageTimestamp(SystemTime t) {
  // Rounding down rather than towards zero keeps the remainder between 0 and 999999999, even for
  // times before 1970, so the fraction never gets a minus sign.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  std::string text = formatTimestamp(seconds);
  // Whole seconds get no fraction at all. This return also guarantees a nonzero digit below, where
  // the trimming loop would otherwise eat all the zeros and stop only at the dot.
  if (nanos == 0) return text;
  char digits[16];
  // Padding to nine digits keeps the place value: 250000000 ns gives ".250000000", trimmed to
  // ".25", and 5000000 ns gives ".005000000", trimmed to ".005".
  std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(nanos));
  std::string fraction = digits;
  while (fraction.back() == '0') fraction.pop_back();
  text.insert(text.size() - 1, fraction);  // before the "Z"
  return text;
}

// Latency, token counts and finish time are not written here; finishAIUsage fills them in when it
// closes the row.
Status startAIUsage(DB& db, const AIUsageStart& usage) {
  Conn conn = db.conn();
  Status st = conn.exec(
      "INSERT INTO ai_usage (id, configuration_id, provider_name, model_id, note_id, "
      "session_id, turn_id, kind, started_at, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      usage.id, usage.configurationID, usage.providerName, usage.modelID,
      nullIfEmpty(usage.noteID), nullIfEmpty(usage.sessionID), nullIfEmpty(usage.turnID),
      usage.kind, formatUsageTimestamp(usage.startedAt), kUsageStarted);
  if (!st.ok()) return st.error().wrap("start AI usage");
  return okStatus();
}

// The condition on the outcome lets only the first close win: if a request was closed as "timeout"
// and a late "success" arrives, the second call changes nothing and gets NotFound. Absent token
// counts overwrite their columns with NULL.
Status finishAIUsage(DB& db, std::string_view id, std::string_view outcome, SystemTime finishedAt,
                     int64_t latencyMs, const TokenCounts& tokens) {
  Conn conn = db.conn();
  Status st = conn.exec(
      "UPDATE ai_usage SET finished_at = ?, outcome = ?, latency_ms = ?, input_tokens = ?, "
      "output_tokens = ?, total_tokens = ?, cached_tokens = ?, reasoning_tokens = ? "
      "WHERE id = ? AND outcome = 'started'",
      formatUsageTimestamp(finishedAt), outcome, latencyMs, tokens.input, tokens.output,
      tokens.total, tokens.cached, tokens.reasoning, id);
  if (!st.ok()) return st.error().wrap("finish AI usage");
  // Read on the same connection as the update and before any other statement, since it reports the
  // rows of the latest one.
  if (conn.changes() != 1) return Error("finish AI usage: no started row", ErrorKind::NotFound);
  return okStatus();
}

Result<AIUsageRow> AIUsage(DB& db, std::string_view id) {
  Conn conn = db.conn();
  std::optional<AIUsageRow> row;
  auto found = conn.prepare(
                       "SELECT id, configuration_id, provider_name, model_id, note_id, "
                       "session_id, turn_id, kind, started_at, finished_at, outcome, latency_ms, "
                       "input_tokens, output_tokens, total_tokens, cached_tokens, "
                       "reasoning_tokens FROM ai_usage WHERE id = ?")
                   .bind(id)
                   .one([&](const Stmt& s) {
                     // The indexes follow the column order of the SELECT above. The start time is
                     // returned as its stored text in r.startedAt; r.start.startedAt is not filled
                     // from the row.
                     AIUsageRow r;
                     r.start.id = s.text(0);
                     r.start.configurationID = s.text(1);
                     r.start.providerName = s.text(2);
                     r.start.modelID = s.text(3);
                     r.start.noteID = s.isNull(4) ? "" : s.text(4);
                     r.start.sessionID = s.isNull(5) ? "" : s.text(5);
                     r.start.turnID = s.isNull(6) ? "" : s.text(6);
                     r.start.kind = s.text(7);
                     r.startedAt = s.text(8);
                     r.finishedAt = s.isNull(9) ? "" : s.text(9);
                     r.outcome = s.text(10);
                     // These stay empty until the row is closed, and a token count stays empty
                     // after that if the endpoint did not report it.
                     r.latencyMs = optionalInt(s, 11);
                     r.tokens = {optionalInt(s, 12), optionalInt(s, 13), optionalInt(s, 14),
                                 optionalInt(s, 15), optionalInt(s, 16)};
                     row = std::move(r);
                   });
  if (!found.ok()) return found.error().wrap("read AI usage");
  if (!row) return Error("AI usage row not found", ErrorKind::NotFound);
  return *row;
}

}  // namespace tarn::store
