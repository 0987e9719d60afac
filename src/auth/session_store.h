// Login sessions and the devices that hold them.
//
// A session token is 16 random bytes as 32 lowercase hex digits; only the browser
// holds it. The table `sessions` keys rows by SHA-256 of the token text, so a copy of
// the database cannot be replayed as a cookie. A row is live while `revoked_at` is
// empty and `expires_at` lies in the future; rows are revoked, never deleted, except
// by the clean-up 90 days later, and every revocation writes one `session_events` row
// per session saying why it ended.
//
// Nothing is cached in memory: every decision reads the database, so sessions survive
// a restart. Renewal is a compare-and-set on the `expires_at` that was read, so two
// racing requests extend a session (and re-issue its cookie) once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/db.h"

namespace tarn::auth {

inline constexpr std::chrono::hours kSessionLifetime{24 * 180};
// A session is renewed once less than this remains (7 days after it was issued).
inline constexpr std::chrono::hours kRenewBelow{24 * 173};
inline constexpr std::chrono::minutes kLastSeenInterval{5};
inline constexpr std::chrono::hours kRevokedRetention{24 * 90};

// Reasons recorded in `session_events`.
inline constexpr std::string_view kReasonExpired = "expired";
inline constexpr std::string_view kReasonDeviceSignedOut = "device_signed_out";
inline constexpr std::string_view kReasonCredentialsChanged = "credentials_changed";
inline constexpr std::string_view kReasonVaultEncrypted = "vault_encrypted";
inline constexpr std::string_view kReasonVaultReset = "vault_reset";

// SHA-256 of the token text as 64 lowercase hex digits: the `token_hash` key.
std::string SessionTokenHash(std::string_view token);

// One entry of the device list.
struct Device {
  std::string id;
  std::string name;
  std::string lastSeenAt;
  bool current = false;
};

struct NewSession {
  std::string token;
  std::string deviceID;
};

struct Validity {
  bool valid = false;
  bool renewed = false;  // expiry moved forward: the caller re-issues the cookie
};

// Which sessions a revocation applies to. The SQL of each kind is fixed text; the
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

class SessionStore {
 public:
  explicit SessionStore(store::DB& db, Clock clock = systemClock());

  // Makes a token and inserts its session through `runner` (a lease or an open
  // transaction). An empty device ID gets a new random one.
  Result<NewSession> createSession(store::Conn& runner, std::string_view deviceID,
                                   std::string_view deviceName);
  Result<NewSession> createSession(std::string_view deviceID, std::string_view deviceName);

  // Never fails: any database trouble makes the session count as not valid.
  Validity ValidAndRenew(std::string_view token);

  // The device of the token's session, revoked or not; NotFound when no row has it.
  Result<std::string> DeviceID(std::string_view token);

  // Devices with live sessions, most recently seen first, the asker's marked current.
  Result<std::vector<Device>> Devices(std::string_view token);

  // Revokes in a transaction of its own.
  Status revoke(const SessionFilter& filter, std::string_view reason);
  // Revokes inside the caller's transaction: one event per live matching session,
  // then `revoked_at` on them, both with the same time.
  Status revokeSessions(store::Tx& tx, const SessionFilter& filter, std::string_view reason);
  // Every live session when `all`, else only the token's; reason "credentials_changed".
  Status RevokeCredentials(store::Tx& tx, std::string_view token, bool all);

  // Revokes lapsed sessions and deletes revoked sessions and events older than 90
  // days. Errors are ignored: the next run tries again.
  void Cleanup();

  SystemTime now() const { return clock_(); }

 private:
  Status revokeAt(store::Conn& tx, const SessionFilter& filter, std::string_view reason,
                  const std::string& at);

  store::DB& db_;
  Clock clock_;
};

}  // namespace tarn::auth
