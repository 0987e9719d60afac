// Login sessions and the devices that hold them: the lifetimes, renewal and
// revocation rules over the rows of store/sessions.h.
//
// A session token is 16 random bytes as 32 lowercase hex digits; only the browser
// holds it, the database only its hash. A session is live while it is unrevoked and
// `expires_at` lies in the future; revoked rows are purged by the clean-up 90 days
// later, and every revocation records why each session ended.
//
// The database is the authority, so sessions survive a restart; a session that was
// read recently is also kept in memory, so that the common request (valid, seen less
// than five minutes ago, no renewal due) is answered without touching the database,
// and can even be answered on an I/O thread. Every revocation empties that memory
// inside its transaction, before it commits, and a lookup that read the database
// before a revocation cannot put its stale answer back (a generation count): so a
// revoked session is refused from the moment the revocation commits, as if nothing
// were cached. Anything that is due (the last-seen write, a renewal, a lapse) goes to
// the database. Renewing only moves `expires_at` if it still holds the value this
// request read, so of two racing requests just one extends the session and
// re-issues its cookie.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/db.h"
#include "store/sessions.h"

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

using store::SessionFilter;
using store::sessionTokenHash;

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

class SessionStore {
 public:
  explicit SessionStore(store::DB& db, Clock clock = systemClock());

  // Makes a token and inserts its session through `runner` (a lease or an open
  // transaction). An empty device ID gets a new random one.
  Result<NewSession> createSession(store::Conn& runner, std::string_view deviceID,
                                   std::string_view deviceName);
  Result<NewSession> createSession(std::string_view deviceID, std::string_view deviceName);

  // Never fails: any database trouble makes the session count as not valid.
  Validity validAndRenew(std::string_view token);
  // True when memory alone shows the session valid with nothing due; nothing when
  // only validAndRenew can tell (never blocks on the database).
  std::optional<bool> validFromMemory(std::string_view token);

  // The device of the token's session, revoked or not; NotFound when no row has it.
  Result<std::string> deviceID(std::string_view token);

  // Devices with live sessions, most recently seen first, the asker's marked current.
  Result<std::vector<Device>> devices(std::string_view token);

  // Revokes in a transaction of its own.
  Status revoke(const SessionFilter& filter, std::string_view reason);
  // Revokes inside the caller's transaction: one event per live matching session,
  // then `revoked_at` on them, both with the same time.
  Status revokeSessions(store::Tx& tx, const SessionFilter& filter, std::string_view reason);
  // Every live session when `all`, else only the token's; reason "credentials_changed".
  Status revokeCredentials(store::Tx& tx, std::string_view token, bool all);

  // Revokes lapsed sessions and deletes revoked sessions and events older than 90
  // days. Errors are ignored: the next run tries again.
  void cleanup();

  SystemTime now() const { return clock_(); }

 private:
  // What memory holds of a live session, as last read or written.
  struct Remembered {
    SystemTime expires;
    SystemTime lastSeen;
  };
  // True when memory holds the session and nothing is due for it at `now`.
  bool quietInMemory(const std::string& hash, SystemTime now);
  void remember(const std::string& hash, Remembered session, uint64_t readAtGeneration);
  void forgetAll();

  store::DB& db_;
  Clock clock_;
  std::mutex memoryMu_;
  std::unordered_map<std::string, Remembered> memory_;  // by token hash
  uint64_t generation_ = 0;  // moves on every revocation
};

}  // namespace tarn::auth
