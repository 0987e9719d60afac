// Session rows: creation, validation with renewal, device lookups, revocation and the
// periodic clean-up. Every function takes one database lease for its statements, so
// a read and the update that depends on it see the same row.
#include "auth/session_store.h"

#include <optional>

#include "base/crypto.h"

namespace tarn::auth {

std::string SessionTokenHash(std::string_view token) { return sha256Hex(token); }

SessionFilter SessionFilter::all() { return SessionFilter("1 = 1", false, ""); }

SessionFilter SessionFilter::token(std::string_view token) {
  return SessionFilter("token_hash = ?", true, SessionTokenHash(token));
}

SessionFilter SessionFilter::device(std::string_view deviceID) {
  return SessionFilter("device_id = ?", true, std::string(deviceID));
}

SessionFilter SessionFilter::expiredBy(std::string_view timestamp) {
  return SessionFilter("expires_at <= ?", true, std::string(timestamp));
}

SessionStore::SessionStore(store::DB& db, Clock clock) : db_(db), clock_(std::move(clock)) {}

Result<NewSession> SessionStore::createSession(store::Conn& runner, std::string_view deviceID,
                                               std::string_view deviceName) {
  auto token = randID();
  if (!token.ok()) return token.error().wrap("session token");
  NewSession session{*token, std::string(deviceID)};
  if (session.deviceID.empty()) {
    auto id = randID();
    if (!id.ok()) return id.error().wrap("device id");
    session.deviceID = *id;
  }
  const SystemTime now = clock_();
  const std::string nowText = formatTimestamp(now);
  TARN_TRY_WRAP(runner
                    .prepare("INSERT INTO sessions (token_hash, expires_at, device_id, "
                             "device_name, created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?)")
                    .bind(SessionTokenHash(session.token),
                          formatTimestamp(now + kSessionLifetime), session.deviceID,
                          deviceName, nowText, nowText)
                    .exec(),
                "insert session");
  return session;
}

Result<NewSession> SessionStore::createSession(std::string_view deviceID,
                                               std::string_view deviceName) {
  auto conn = db_.conn();
  return createSession(conn, deviceID, deviceName);
}

namespace {

struct LiveRow {
  std::string expiresAt;
  std::string lastSeenAt;
};

std::optional<LiveRow> findLive(store::Conn& conn, const std::string& hash) {
  LiveRow row;
  auto found = conn.prepare("SELECT expires_at, last_seen_at FROM sessions "
                            "WHERE token_hash = ? AND revoked_at = ''")
                   .bind(hash)
                   .one([&](const store::Stmt& s) {
                     row.expiresAt = s.text(0);
                     row.lastSeenAt = s.text(1);
                   });
  if (!found.ok() || !*found) return std::nullopt;
  return row;
}

}  // namespace

Validity SessionStore::ValidAndRenew(std::string_view token) {
  if (token.empty()) return {};
  const std::string hash = SessionTokenHash(token);
  const SystemTime now = clock_();
  bool lapsed = false;
  Validity result;
  {
    auto conn = db_.conn();
    auto row = findLive(conn, hash);
    if (!row) return {};
    auto expires = parseTimestamp(row->expiresAt);
    if (!expires || now >= *expires) {
      lapsed = true;
    } else {
      result.valid = true;
      const std::string nowText = formatTimestamp(now);
      // The lease is held since the read, so the row cannot have changed: skipping
      // the statement when the read value is fresh is the same as running it.
      const std::string seenBefore = formatTimestamp(now - kLastSeenInterval);
      if (row->lastSeenAt < seenBefore) {
        (void)conn.prepare("UPDATE sessions SET last_seen_at = ? WHERE token_hash = ? "
                           "AND revoked_at = '' AND last_seen_at < ?")
            .bind(nowText, hash, seenBefore)
            .exec();
      }
      if (*expires - now < kRenewBelow) {
        auto renewed = conn.prepare("UPDATE sessions SET expires_at = ? WHERE token_hash = ? "
                                    "AND expires_at = ? AND revoked_at = ''")
                           .bind(formatTimestamp(now + kSessionLifetime), hash, row->expiresAt)
                           .exec();
        result.renewed = renewed.ok() && conn.changes() > 0;
      }
    }
  }
  if (lapsed) {
    (void)revoke(SessionFilter::token(token), kReasonExpired);
    return {};
  }
  return result;
}

Result<std::string> SessionStore::DeviceID(std::string_view token) {
  auto conn = db_.conn();
  std::string device;
  auto found = conn.prepare("SELECT device_id FROM sessions WHERE token_hash = ?")
                   .bind(SessionTokenHash(token))
                   .one([&](const store::Stmt& s) { device = s.text(0); });
  if (!found.ok()) return found.error();
  if (!*found) return Error("no session row", ErrorKind::NotFound);
  return device;
}

Result<std::vector<Device>> SessionStore::Devices(std::string_view token) {
  auto current = DeviceID(token);
  if (!current.ok()) return current.error().wrap("current device");
  std::vector<Device> devices;
  auto conn = db_.conn();
  // With a single MAX() aggregate, SQLite takes the bare column device_name from the
  // row that holds the maximum: the most recently seen session of the device.
  auto listed =
      conn.prepare("SELECT device_id, device_name, MAX(last_seen_at) FROM sessions "
                   "WHERE revoked_at = '' AND expires_at > ? GROUP BY device_id "
                   "ORDER BY MAX(last_seen_at) DESC, device_id ASC")
          .bind(formatTimestamp(clock_()))
          .each([&](const store::Stmt& s) {
            Device d{s.text(0), s.text(1), s.text(2), false};
            d.current = d.id == *current;
            devices.push_back(std::move(d));
          });
  if (!listed.ok()) return listed.error().wrap("list devices");
  return devices;
}

Status SessionStore::revokeAt(store::Conn& tx, const SessionFilter& filter,
                              std::string_view reason, const std::string& at) {
  const std::string cond(filter.condition());
  const std::string events =
      "INSERT INTO session_events (device_id, reason, occurred_at) "
      "SELECT device_id, ?, ? FROM sessions WHERE revoked_at = '' AND (" + cond + ")";
  const std::string update =
      "UPDATE sessions SET revoked_at = ? WHERE revoked_at = '' AND (" + cond + ")";
  if (filter.hasValue()) {
    TARN_TRY_WRAP(tx.prepare(events).bind(reason, at, filter.value()).exec(), "record events");
    TARN_TRY_WRAP(tx.prepare(update).bind(at, filter.value()).exec(), "revoke sessions");
  } else {
    TARN_TRY_WRAP(tx.prepare(events).bind(reason, at).exec(), "record events");
    TARN_TRY_WRAP(tx.prepare(update).bind(at).exec(), "revoke sessions");
  }
  return okStatus();
}

Status SessionStore::revokeSessions(store::Tx& tx, const SessionFilter& filter,
                                    std::string_view reason) {
  return revokeAt(tx, filter, reason, formatTimestamp(clock_()));
}

Status SessionStore::revoke(const SessionFilter& filter, std::string_view reason) {
  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  TARN_TRY(revokeSessions(*tx, filter, reason));
  return tx->commit();
}

Status SessionStore::RevokeCredentials(store::Tx& tx, std::string_view token, bool all) {
  return revokeSessions(tx, all ? SessionFilter::all() : SessionFilter::token(token),
                        kReasonCredentialsChanged);
}

void SessionStore::Cleanup() {
  const SystemTime now = clock_();
  (void)revoke(SessionFilter::expiredBy(formatTimestamp(now)), kReasonExpired);
  const std::string cutoff = formatTimestamp(now - kRevokedRetention);
  auto conn = db_.conn();
  (void)conn.exec("DELETE FROM sessions WHERE revoked_at != '' AND revoked_at < ?", cutoff);
  (void)conn.exec("DELETE FROM session_events WHERE occurred_at < ?", cutoff);
}

}  // namespace tarn::auth
