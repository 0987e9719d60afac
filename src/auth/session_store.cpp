// Session decisions: creation, validation with renewal, device lookups, revocation and
// the periodic clean-up. Every function takes one database lease for its statements,
// so a read and the update that depends on it see the same row.
#include "auth/session_store.h"

#include "base/crypto.h"

namespace tarn::auth {

SessionStore::SessionStore(store::DB& db, Clock clock) : db_(db), clock_(std::move(clock)) {}

// The returned NewSession is where the caller gets the plain token, since the row receives its
// hash alone. If the insert fails, the token is dropped with the error.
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
  TARN_TRY(store::insertSession(runner, {sessionTokenHash(session.token), session.deviceID,
                                         std::string(deviceName), formatTimestamp(now),
                                         formatTimestamp(now + kSessionLifetime)}));
  return session;
}

Result<NewSession> SessionStore::createSession(std::string_view deviceID,
                                               std::string_view deviceName) {
  auto conn = db_.conn();
  return createSession(conn, deviceID, deviceName);
}

// Quiet means unexpired, at least 173 days left and seen under five minutes ago. An entry with 175
// days left seen 4 minutes ago qualifies; seen 6 minutes ago it does not. A last-seen time ahead
// of `now`, as after the clock is set back, also sends the lookup to the database.
bool SessionStore::quietInMemory(const std::string& hash, SystemTime now) {
  std::lock_guard<std::mutex> lock(memoryMu_);
  auto found = memory_.find(hash);
  if (found == memory_.end()) return false;
  const Remembered& s = found->second;
  return now < s.expires && s.expires - now >= kRenewBelow && now >= s.lastSeen &&
         now - s.lastSeen < kLastSeenInterval;
}

void SessionStore::remember(const std::string& hash, Remembered session,
                            uint64_t readAtGeneration) {
  std::lock_guard<std::mutex> lock(memoryMu_);
  if (generation_ != readAtGeneration) return;  // a revocation came between
  memory_[hash] = session;
}

// Clearing and counting happen under one lock. Clearing alone would not be enough, because a
// lookup already past its database read could then store its old answer.
void SessionStore::forgetAll() {
  std::lock_guard<std::mutex> lock(memoryMu_);
  memory_.clear();
  ++generation_;
}

// An empty result means "ask validAndRenew", not "invalid"; this function does not return false.
std::optional<bool> SessionStore::validFromMemory(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (!quietInMemory(sessionTokenHash(token), clock_())) return std::nullopt;
  return true;
}

Validity SessionStore::validAndRenew(std::string_view token) {
  if (token.empty()) return {};
  const std::string hash = sessionTokenHash(token);
  const SystemTime now = clock_();
  if (quietInMemory(hash, now)) return {true, false};
  uint64_t generation;
  {
    // The generation must be read before the row. Read afterwards, it could already include a
    // revocation that the row does not show, and remember() would accept the stale session.
    std::lock_guard<std::mutex> lock(memoryMu_);
    generation = generation_;
  }
  // A lapse is just noted while the lease is held. The revocation opens its own transaction, so it
  // waits until the block below has given the lease back.
  bool lapsed = false;
  Validity result;
  Remembered seen{};
  {
    auto conn = db_.conn();
    auto found = store::findLiveSession(conn, hash);
    if (!found.ok() || !*found) return {};
    const store::LiveSession& row = **found;
    auto expires = parseTimestamp(row.expiresAt);
    if (!expires || now >= *expires) {
      lapsed = true;
    } else {
      result.valid = true;
      seen.expires = *expires;
      // An unreadable last-seen time becomes the epoch, so the remembered entry is not quiet and
      // the next lookup reads the database again.
      seen.lastSeen = parseTimestamp(row.lastSeenAt).value_or(SystemTime{});
      // The lease is held since the read, so the row cannot have changed: skipping
      // the statement when the read value is fresh is the same as running it.
      const std::string seenBefore = formatTimestamp(now - kLastSeenInterval);
      // The strings can be compared directly because formatTimestamp writes fixed-width UTC with
      // the largest unit first, so text order is time order.
      if (row.lastSeenAt < seenBefore) {
        auto touched = store::touchSession(conn, hash, formatTimestamp(now), seenBefore);
        // A failed write leaves the session valid but keeps the old last-seen time, so a later
        // request tries again.
        if (touched.ok()) seen.lastSeen = now;
      }
      // With 172 days left, the expiry moves to 180 days from now. The expiry as read is passed
      // along as the condition, and `renewed` is set just when the statement succeeded and reports
      // a change, so a request that lost the race does not re-issue the cookie.
      if (*expires - now < kRenewBelow) {
        const SystemTime newExpiry = now + kSessionLifetime;
        auto renewed = store::extendSession(conn, hash, row.expiresAt, formatTimestamp(newExpiry));
        result.renewed = renewed.ok() && *renewed;
        // Whoever renewed, the row now holds a later expiry; the next lookup reads it.
        if (!result.renewed) seen.lastSeen = SystemTime{};
        seen.expires = newExpiry;
      }
    }
  }
  if (lapsed) {
    (void)revoke(SessionFilter::token(token), kReasonExpired);
    return {};
  }
  // Reached for valid sessions only. If a revocation emptied the memory since the generation was
  // read, the entry is discarded, though this request still gets the answer it read.
  remember(hash, seen, generation);
  return result;
}

Result<std::string> SessionStore::deviceID(std::string_view token) {
  auto conn = db_.conn();
  auto device = store::sessionDevice(conn, sessionTokenHash(token));
  if (!device.ok()) return device.error();
  if (!*device) return Error("no session row", ErrorKind::NotFound);
  return **device;
}

Result<std::vector<Device>> SessionStore::devices(std::string_view token) {
  // Fails when the token has no row, since no device could then be marked as current. The lease
  // taken inside deviceID() has ended before the next one is taken.
  auto current = deviceID(token);
  if (!current.ok()) return current.error().wrap("current device");
  auto conn = db_.conn();
  auto rows = store::listLiveDevices(conn, formatTimestamp(clock_()));
  if (!rows.ok()) return rows.error().wrap("list devices");
  std::vector<Device> devices;
  devices.reserve(rows->size());
  for (auto& row : *rows) {
    // Compared before row.id is moved out on the next line.
    const bool isCurrent = row.id == *current;
    devices.push_back({std::move(row.id), std::move(row.name), std::move(row.lastSeenAt),
                       isCurrent});
  }
  return devices;
}

// A rollback does not bring the memory back. That costs extra database reads but changes no
// answer.
Status SessionStore::revokeSessions(store::Tx& tx, const SessionFilter& filter,
                                    std::string_view reason) {
  // Before the rows change: from here on every lookup reads the database, which this
  // transaction holds until it commits or rolls back.
  forgetAll();
  return store::revokeSessions(tx, filter, reason, formatTimestamp(clock_()));
}

Status SessionStore::revoke(const SessionFilter& filter, std::string_view reason) {
  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  // An error returns here before the commit, so the events and the revoked rows are committed
  // together or not at all.
  TARN_TRY(revokeSessions(*tx, filter, reason));
  return tx->commit();
}

Status SessionStore::revokeCredentials(store::Tx& tx, std::string_view token, bool all) {
  return revokeSessions(tx, all ? SessionFilter::all() : SessionFilter::token(token),
                        kReasonCredentialsChanged);
}

// One `now` serves both steps. Sessions revoked here are not purged in the same run, as the purge
// cutoff lies 90 days back. Each run also empties the memory through revoke(), so the next lookup
// of every session reads the database.
void SessionStore::cleanup() {
  const SystemTime now = clock_();
  (void)revoke(SessionFilter::expiredBy(formatTimestamp(now)), kReasonExpired);
  auto conn = db_.conn();
  (void)store::purgeSessionHistory(conn, formatTimestamp(now - kRevokedRetention));
}

}  // namespace tarn::auth
