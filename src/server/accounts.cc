/*
 * Signs console users in and out and keeps their accounts, with every record held in the store and
 * none in memory here. A password login and a login link both end in Open, which creates the
 * session that Check later tests against the token and Logout deletes. Tokens for links and
 * sessions go to the caller in the clear, while the store is given only their SecretHash, so a
 * presented token is hashed again before it is looked up. Times are whole seconds from the clock
 * passed in.
 */
#include "server/accounts.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/random.h"
#include "server/identity.h"
#include "server/password.h"

namespace wm::server {

Result<std::string> CanonicalRole(std::string_view role) {
  if (role == "viewer") return std::string(kRoleViewer);
  if (role == "administrator" || role == "admin") return std::string(kRoleAdministrator);
  return Fail("a role is viewer or administrator", Errc::kInvalid);
}

Status CheckUserName(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '-';
  });
  if (!ok) return Fail("a user name has 1 to 64 letters, digits, '.', '_', '@' or '-'", Errc::kInvalid);
  return Ok();
}

int64_t Accounts::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

Status Accounts::AddUser(const std::string& name, const std::string& role, const std::string& password) {
  if (auto st = CheckUserName(name); !st) return st;
  auto r = CanonicalRole(role);
  if (!r) return Fail(r.error());
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  return store_->AddUser({name, *r, *hash, Now(), 0, 0});
}

Status Accounts::SetPassword(const std::string& name, const std::string& password) {
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  return store_->SetUserPassword(name, *hash);
}

Status Accounts::SetRole(const std::string& name, const std::string& role) {
  auto r = CanonicalRole(role);
  if (!r) return Fail(r.error());
  return store_->SetUserRole(name, *r);
}

Status Accounts::DeleteUser(const std::string& name) { return store_->DeleteUser(name); }

Result<std::vector<UserRecord>> Accounts::ListUsers() { return store_->ListUsers(); }

Result<std::string> Accounts::LoginLink(const std::string& name, int64_t ttl_seconds) {
  if (ttl_seconds < 60 || ttl_seconds > 7 * 24 * 3600)
    return Fail("a login link lives between a minute and 7 days", Errc::kInvalid);
  // An unknown name fails here, before a token is made or a link stored.
  if (auto u = store_->GetUser(name); !u) return Fail(u.error());
  const std::string token = NewSecret("wml_");
  if (auto st = store_->AddLoginLink(SecretHash(token), name, Now() + ttl_seconds); !st) return Fail(st.error());
  return token;
}

Result<NewSession> Accounts::Open(const std::string& user, const std::string& role) {
  // One reading serves the whole record, so with the default lifetime a session opened at 1000
  // ends at 44200. The role is copied in as well: the session keeps the role of its sign-in until
  // it ends. A failed prune does not stop the login.
  const int64_t now = Now();
  // Expired sessions go whenever someone signs in; nothing else needs a timer.
  (void)store_->PruneSessions(now);
  NewSession s;
  s.token = NewSecret("wmw_");
  s.record = {user, role, RandomHex(32), now, now, now + policy_.session_lifetime};
  if (auto st = store_->AddSession(SecretHash(s.token), s.record); !st) return Fail(st.error());
  return s;
}

Result<NewSession> Accounts::Login(const std::string& name, const std::string& password, int64_t* retry_after) {
  auto bad = [] { return Fail(Error("wrong user name or password", kBadLogin)); };
  auto u = store_->GetUser(name);
  if (!u) {
    // Only an unknown name is answered like a wrong password; other store errors are passed on as
    // they are.
    if (!u.error().Is(kNotFound)) return Fail(u.error());
    VerifyNobody(password);
    return bad();
  }
  const int64_t now = Now();
  // Checked before the password, so during the wait even the right one is refused and no failure
  // is added.
  if (u->locked_until > now) {
    if (retry_after) *retry_after = u->locked_until - now;
    return Fail(Error(fmt::format("too many failed logins; try again in {} seconds", u->locked_until - now),
                      kMustWait));
  }
  if (!VerifyPassword(u->password_hash, password)) {
    auto failed = store_->AddLoginFailure(name);
    if (!failed) return Fail(failed.error());
    if (*failed >= policy_.max_failures) {
      // With the defaults the fifth failure waits 30 seconds, the sixth 60, the ninth 480, and the
      // tenth 900 instead of 960. The count is not reset when a wait ends, so the next failure
      // goes on doubling. Limiting the shift to 20 keeps a long run of failures from overflowing
      // it.
      const int64_t doublings = std::min<int64_t>(*failed - policy_.max_failures, 20);
      const int64_t until = now + std::min(policy_.max_wait, policy_.first_wait << doublings);
      if (auto st = store_->SetLoginState(name, *failed, until); !st) return Fail(st.error());
    }
    return bad();
  }
  if (u->failed_logins || u->locked_until)
    if (auto st = store_->SetLoginState(name, 0, 0); !st) return Fail(st.error());
  return Open(u->name, u->role);
}

Result<NewSession> Accounts::LoginWithLink(const std::string& token) {
  auto name = store_->TakeLoginLink(SecretHash(token), Now());
  if (!name) return Fail(name.error());
  auto u = store_->GetUser(*name);
  if (!u) return Fail(u.error());
  return Open(u->name, u->role);
}

Result<SessionRecord> Accounts::Check(const std::string& token) {
  if (token.empty() || token.size() > 128) return Fail(Error("no session", kNotFound));
  const std::string hash = SecretHash(token);
  const int64_t now = Now();
  auto s = store_->GetSession(hash, now);
  if (!s) return Fail(s.error());
  // With the default of 3600, a session last seen at 1000 passes at 4599 and ends at 4600. The
  // stored time can lag the real last use by up to 59 seconds, because closer uses are not
  // written.
  if (s->seen_at + policy_.session_idle <= now) {
    (void)store_->DeleteSession(hash);
    return Fail(Error("session idle too long", kNotFound));
  }
  // Last use is written at most once a minute: pages stay reads.
  if (now - s->seen_at >= 60) (void)store_->TouchSession(hash, now);
  return s;
}

Status Accounts::Logout(const std::string& token) {
  // Logging out without a session succeeds and leaves the store alone.
  if (token.empty()) return Ok();
  return store_->DeleteSession(SecretHash(token));
}

}  // namespace wm::server
