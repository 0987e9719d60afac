// Statements of the `rate_limits` table.
#include "store/rate_limits.h"

namespace tarn::store {

Result<std::optional<LoginFailures>> getLoginFailures(Conn& conn, std::string_view addr) {
  LoginFailures row;
  // A missing row is a successful, empty answer, so a caller can tell "no failures on record" from
  // a failed query.
  auto found = conn.prepare("SELECT count, updated_at FROM rate_limits "
                            "WHERE ip = ? AND typ = 'login'")
                   .bind(addr)
                   .one([&](const Stmt& s) {
                     row.count = s.int64(0);
                     row.updatedAt = s.text(1);
                   });
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<LoginFailures>();
  return std::optional<LoginFailures>(std::move(row));
}

Status recordLoginFailure(Conn& conn, std::string_view addr, std::string_view now,
                          std::string_view windowStart) {
  // The CASE reads `updated_at` as it was before this statement, so it compares the previous
  // failure's time. With a window start of 10:00, a row of 4 last updated at 09:59 goes back to 1,
  // while one updated at exactly 10:00 goes to 5. Each failure also renews the time.
  return conn.exec(
      "INSERT INTO rate_limits (ip, typ, count, updated_at) VALUES (?, 'login', 1, ?) "
      "ON CONFLICT (ip, typ) DO UPDATE SET "
      "count = CASE WHEN updated_at < ? THEN 1 ELSE count + 1 END, "
      "updated_at = excluded.updated_at",
      addr, now, windowStart);
}

Status clearLoginFailures(Conn& conn, std::string_view addr) {
  return conn.exec("DELETE FROM rate_limits WHERE ip = ? AND typ = 'login'", addr);
}

Status deleteIdleRateLimits(Conn& conn, std::string_view cutoff) {
  // There is no `typ` condition, so rows of other kinds go as well.
  return conn.exec("DELETE FROM rate_limits WHERE updated_at < ?", cutoff);
}

}  // namespace tarn::store
