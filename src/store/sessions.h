// The `sessions` and `session_events` tables.
//
// A row is keyed by SHA-256 of the session token, never the token itself, so a copy
// of the database cannot be replayed as a cookie. A row is live while `revoked_at` is
// empty; rows are revoked, never deleted, until the clean-up purges old ones, and
// every revocation writes one `session_events` row per live session it ends, with
// the same time as the revocation.
//
// The functions run on the caller's lease or transaction, so a read and the update
// that depends on it can share one lease. Timestamps are the text of formatTimestamp,
// which orders the same as time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace tarn::store {

// SHA-256 of the token text as 64 lowercase hex digits: the `token_hash` key.
std::string sessionTokenHash(std::string_view token);

// Which sessions a revocation applies to. Each kind is a fixed SQL condition; its
// value is always a bound parameter.
class SessionFilter {
 public:
  static SessionFilter all();
  static SessionFilter token(std::string_view token);  // matched by its hash
  static SessionFilter device(std::string_view deviceID);
  // Sessions whose expiry is at or before the given timestamp.
  static SessionFilter expiredBy(std::string_view timestamp);

  std::string_view condition() const { return condition_; }
  bool hasValue() const { return hasValue_; }
  const std::string& value() const { return value_; }

 private:
  SessionFilter(std::string_view condition, bool hasValue, std::string value)
      : condition_(condition), hasValue_(hasValue), value_(std::move(value)) {}
  std::string_view condition_;
  bool hasValue_;
  std::string value_;
};

struct NewSessionRow {
  std::string tokenHash;
  std::string deviceID;
  std::string deviceName;
  std::string createdAt;  // also the first last-seen time
  std::string expiresAt;
};
Status insertSession(Conn& conn, const NewSessionRow& row);

struct LiveSession {
  std::string expiresAt;
  std::string lastSeenAt;
};
// The unrevoked row of the hash, lapsed or not; nothing when there is none.
Result<std::optional<LiveSession>> findLiveSession(Conn& conn, std::string_view tokenHash);

// Sets `last_seen_at` to `now` on the live row if its value is older than `before`.
Status touchSession(Conn& conn, std::string_view tokenHash, std::string_view now,
                    std::string_view before);

// Moves the live row's expiry from `expiresAt` to `newExpiry`: a compare-and-set, so
// of two callers that read the same expiry only one moves it. True when it did.
Result<bool> extendSession(Conn& conn, std::string_view tokenHash, std::string_view expiresAt,
                           std::string_view newExpiry);

// The device of the hash's row, revoked or not; nothing when no row has it.
Result<std::optional<std::string>> sessionDevice(Conn& conn, std::string_view tokenHash);

struct DeviceRow {
  std::string id;
  std::string name;  // of the device's most recently seen session
  std::string lastSeenAt;
};
// Devices with a session unrevoked and expiring after `now`, most recently seen
// first, then by device ID.
Result<std::vector<DeviceRow>> listLiveDevices(Conn& conn, std::string_view now);

// One `session_events` row per live matching session, then `revoked_at` on them.
Status revokeSessions(Conn& conn, const SessionFilter& filter, std::string_view reason,
                      std::string_view at);

// Deletes sessions revoked before `cutoff` and events that occurred before it.
Status purgeSessionHistory(Conn& conn, std::string_view cutoff);

}  // namespace tarn::store
