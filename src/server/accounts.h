#pragma once
// The console's accounts: administrators and viewers with Argon2id passwords, signed-in sessions
// kept under the hash of their cookie, one-time login links, and the wait that failed logins
// earn an account. The admin command line and the console both go through here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "server/store.h"

namespace wm::server {

inline constexpr char kRoleViewer[] = "viewer";
inline constexpr char kRoleAdministrator[] = "administrator";

struct AccountPolicy {
  int64_t max_failures = 5;    // failed logins in a row before the account has to wait
  int64_t first_wait = 30;     // seconds; doubles with every further failure
  int64_t max_wait = 900;      // seconds
  int64_t session_idle = 3600;  // a session unused this long ends
  int64_t session_lifetime = 12 * 3600;
};

struct NewSession {
  std::string token;  // the cookie's value, never stored
  SessionRecord record;
};

// A login that failed: a wrong name or password (kBadLogin), or an account that has to wait
// (kMustWait, with the seconds left in retry_after).
inline const std::error_code kBadLogin = std::make_error_code(std::errc::permission_denied);
inline const std::error_code kMustWait = std::make_error_code(std::errc::resource_unavailable_try_again);

// "viewer", or "administrator" (also "admin"); the canonical name.
Result<std::string> CanonicalRole(std::string_view role);
// 1 to 64 of A-Z a-z 0-9 . _ @ -
Status CheckUserName(std::string_view name);

class Accounts {
 public:
  Accounts(Store* store, const Clock* clock, AccountPolicy policy = {})
      : store_(store), clock_(clock), policy_(policy) {}

  Status AddUser(const std::string& name, const std::string& role, const std::string& password);
  // These end the user's sessions.
  Status SetPassword(const std::string& name, const std::string& password);
  Status SetRole(const std::string& name, const std::string& role);
  Status DeleteUser(const std::string& name);
  Result<std::vector<UserRecord>> ListUsers();
  // The token of a link that signs the user in once within ttl_seconds.
  Result<std::string> LoginLink(const std::string& name, int64_t ttl_seconds);

  Result<NewSession> Login(const std::string& name, const std::string& password,
                           int64_t* retry_after = nullptr);
  Result<NewSession> LoginWithLink(const std::string& token);
  // The session behind a cookie's value; kNotFound when unknown, expired or idle too long.
  Result<SessionRecord> Check(const std::string& token);
  Status Logout(const std::string& token);

  const AccountPolicy& policy() const { return policy_; }

 private:
  int64_t Now() const;
  Result<NewSession> Open(const std::string& user, const std::string& role);
  Store* store_;
  const Clock* clock_;
  AccountPolicy policy_;
};

}  // namespace wm::server
