// Statements of the `sessions` and `session_events` tables.
#include "store/sessions.h"

#include "base/crypto.h"

namespace tarn::store {

std::string sessionTokenHash(std::string_view token) { return sha256Hex(token); }

// The always-true condition lets revokeSessions build the same SQL for every filter. It has no
// placeholder, and hasValue is false so that nothing is bound for it.
SessionFilter SessionFilter::all() { return SessionFilter("1 = 1", false, ""); }

// The filter keeps only a view of its condition, so the condition must be a string literal that
// outlives it. The value is copied into the filter and may outlive the argument.
SessionFilter SessionFilter::token(std::string_view token) {
  return SessionFilter("token_hash = ?", true, sessionTokenHash(token));
}

SessionFilter SessionFilter::device(std::string_view deviceID) {
  return SessionFilter("device_id = ?", true, std::string(deviceID));
}

// The bound is inclusive and mirrors the `expires_at > ?` of listLiveDevices: a session expiring
// exactly at the timestamp counts as expired here and is not listed there.
SessionFilter SessionFilter::expiredBy(std::string_view timestamp) {
  return SessionFilter("expires_at <= ?", true, std::string(timestamp));
}

Status insertSession(Conn& conn, const NewSessionRow& row) {
  // `createdAt` is bound twice, the second time for `last_seen_at`. `revoked_at` is not named, so
  // it takes the column's default, and the row counts as live only if that is the empty string.
  TARN_TRY_WRAP(conn.prepare("INSERT INTO sessions (token_hash, expires_at, device_id, "
                             "device_name, created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?)")
                    .bind(row.tokenHash, row.expiresAt, row.deviceID, row.deviceName,
                          row.createdAt, row.createdAt)
                    .exec(),
                "insert session");
  return okStatus();
}

Result<std::optional<LiveSession>> findLiveSession(Conn& conn, std::string_view tokenHash) {
  LiveSession row;
  // Expiry is left to the caller to judge. The `expiresAt` returned here is also the value
  // extendSession needs for its comparison.
  auto found = conn.prepare("SELECT expires_at, last_seen_at FROM sessions "
                            "WHERE token_hash = ? AND revoked_at = ''")
                   .bind(tokenHash)
                   .one([&](const Stmt& s) {
                     row.expiresAt = s.text(0);
                     row.lastSeenAt = s.text(1);
                   });
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<LiveSession>();
  return std::optional<LiveSession>(std::move(row));
}

Status touchSession(Conn& conn, std::string_view tokenHash, std::string_view now,
                    std::string_view before) {
  // Matching no row is still success, so the status does not say whether the time moved. The
  // `before` bound saves writes: with 09:55, a session last seen at 10:00 is left alone.
  return conn.exec("UPDATE sessions SET last_seen_at = ? WHERE token_hash = ? "
                   "AND revoked_at = '' AND last_seen_at < ?",
                   now, tokenHash, before);
}

Result<bool> extendSession(Conn& conn, std::string_view tokenHash, std::string_view expiresAt,
                           std::string_view newExpiry) {
  TARN_TRY(conn.exec("UPDATE sessions SET expires_at = ? WHERE token_hash = ? "
                     "AND expires_at = ? AND revoked_at = ''",
                     newExpiry, tokenHash, expiresAt));
  // changes() speaks of the latest statement on this connection, so nothing may run between the
  // update and this line. If two callers both read expiry A and the first stores B, the second
  // finds no row with A and gets false. A revoked or unknown session also gives false.
  return conn.changes() > 0;
}

Result<std::optional<std::string>> sessionDevice(Conn& conn, std::string_view tokenHash) {
  std::string device;
  auto found = conn.prepare("SELECT device_id FROM sessions WHERE token_hash = ?")
                   .bind(tokenHash)
                   .one([&](const Stmt& s) { device = s.text(0); });
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(device));
}

// The WHERE clause applies before the grouping, so a revoked or expired session adds neither its
// name nor its time, even if it was the device's latest. A device with no other session is left
// out.
Result<std::vector<DeviceRow>> listLiveDevices(Conn& conn, std::string_view now) {
  std::vector<DeviceRow> devices;
  // With a single MAX() aggregate, SQLite takes the bare column device_name from the
  // row that holds the maximum: the most recently seen session of the device.
  auto listed =
      conn.prepare("SELECT device_id, device_name, MAX(last_seen_at) FROM sessions "
                   "WHERE revoked_at = '' AND expires_at > ? GROUP BY device_id "
                   "ORDER BY MAX(last_seen_at) DESC, device_id ASC")
          .bind(now)
          .each([&](const Stmt& s) { devices.push_back({s.text(0), s.text(1), s.text(2)}); });
  if (!listed.ok()) return listed.error();
  return devices;
}

Status revokeSessions(Conn& conn, const SessionFilter& filter, std::string_view reason,
                      std::string_view at) {
  const std::string cond(filter.condition());
  // The events must be written before the update: this SELECT finds the sessions by their empty
  // `revoked_at`, which the update fills in. In the reverse order no event would be recorded. No
  // transaction is opened here, so keeping the two statements together is up to the caller.
  const std::string events =
      "INSERT INTO session_events (device_id, reason, occurred_at) "
      "SELECT device_id, ?, ? FROM sessions WHERE revoked_at = '' AND (" + cond + ")";
  const std::string update =
      "UPDATE sessions SET revoked_at = ? WHERE revoked_at = '' AND (" + cond + ")";
  // Values are bound in the order of the placeholders: reason and time stand in the SELECT list,
  // ahead of the filter's value in the WHERE clause.
  if (filter.hasValue()) {
    TARN_TRY_WRAP(conn.prepare(events).bind(reason, at, filter.value()).exec(), "record events");
    TARN_TRY_WRAP(conn.prepare(update).bind(at, filter.value()).exec(), "revoke sessions");
  } else {
    TARN_TRY_WRAP(conn.prepare(events).bind(reason, at).exec(), "record events");
    TARN_TRY_WRAP(conn.prepare(update).bind(at).exec(), "revoke sessions");
  }
  return okStatus();
}

// Live sessions hold an empty `revoked_at`, which sorts before any timestamp, so without the `!=
// ''` test the first deletion would remove them all. Lapsed sessions that were never revoked stay
// too.
Status purgeSessionHistory(Conn& conn, std::string_view cutoff) {
  // Both deletions run even when the first fails: each table is bounded on its own.
  Status sessions =
      conn.exec("DELETE FROM sessions WHERE revoked_at != '' AND revoked_at < ?", cutoff);
  Status events = conn.exec("DELETE FROM session_events WHERE occurred_at < ?", cutoff);
  // If both deletions fail, only the error from `sessions` is reported.
  return sessions.ok() ? events : sessions;
}

}  // namespace tarn::store
