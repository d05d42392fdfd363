#pragma once
// The web console under /console/: administrators and viewers sign in with a password (or a
// one-time link) and review and steer the fleet in a browser. Pages are rendered on the server;
// every state-changing request is a form POST that must come from the console's own origin, carry
// the session's CSRF token and, for anything but signing out, an administrator's session. Every
// reply carries a Content-Security-Policy that allows no inline script or style and nothing from
// another origin.

#include <cstdint>
#include <optional>
#include <string>

#include "server/accounts.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/ratelimit.h"

namespace wm::server {

struct ConsoleOptions {
  bool tls = false;        // the listener speaks TLS
  std::string public_url;  // an https address also makes cookies Secure (TLS ended at a proxy)
  int64_t logins_per_minute = 10;  // per peer address
  int64_t max_form = 1 << 20;      // bytes of a form
  int64_t max_upload = 64 << 20;   // bytes of a file published through the console
  bool server_evaluation = false;  // this server answers evaluation requests
  AccountPolicy accounts;
};

// The policy every console reply carries.
inline constexpr char kConsoleCSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'; require-trusted-types-for 'script'; "
    "trusted-types 'none'";

class Console {
 public:
  Console(ServerContext ctx, ConsoleOptions opts);

  // "/", "/console" and everything below "/console/".
  void Register(Router& r);
  HttpResponse Handle(const HttpRequest& r);

  // The session cookie's name ("__Host-" prefixed when cookies are Secure).
  std::string SessionCookie() const;

 private:
  struct Form;
  struct Caller;
  HttpResponse Route(const HttpRequest& r);
  std::optional<Caller> CallerOf(const HttpRequest& r);
  bool SameOrigin(const HttpRequest& r) const;
  // The refusal of a state-changing request, or nothing when it may go on.
  std::optional<HttpResponse> Refuse(const HttpRequest& r, const Form& f, const std::optional<Caller>& c,
                                     bool admin_only) const;
  std::string Cookie(const std::string& name, const std::string& value, const std::string& path,
                     int64_t max_age) const;
  void Record(const Caller& c, const std::string& action, const std::string& target, const std::string& detail);

  HttpResponse LoginPage(const HttpRequest& r, const std::string& error, int status);
  HttpResponse PostLogin(const HttpRequest& r, const Form& f);
  HttpResponse OncePage(const HttpRequest& r, const std::string& token, const std::string& error, int status);
  HttpResponse PostOnce(const HttpRequest& r, const Form& f);
  HttpResponse SignedIn(const NewSession& s, const std::string& next);
  HttpResponse PostLogout(const HttpRequest& r, const Form& f, const std::optional<Caller>& c);

  HttpResponse CasesPage(const HttpRequest& r, const Caller& c);
  HttpResponse CasePage(const Caller& c, const std::string& device, const std::string& id,
                        const std::string& flash, const std::string& error, int status);
  HttpResponse CaseState(const std::string& device, const std::string& id);
  HttpResponse Decide(const Caller& c, const Form& f, const std::string& device, const std::string& id);
  HttpResponse DevicesPage(const Caller& c, const std::string& flash, const std::string& error, int status);
  HttpResponse DeviceAction(const Caller& c, const Form& f, const std::string& device, const std::string& verb);
  HttpResponse PolicyPage(const Caller& c, const std::string& flash, const std::string& error, int status,
                          std::optional<NewCode> made = std::nullopt);
  HttpResponse PolicyAction(const Caller& c, const Form& f, const std::vector<std::string>& seg);
  HttpResponse ActivityPage(const HttpRequest& r, const Caller& c);
  HttpResponse ReleasesPage(const Caller& c, const std::string& flash, const std::string& error, int status);
  HttpResponse Publish(const Caller& c, const Form& f);

  ServerContext ctx_;
  ConsoleOptions opts_;
  AdminService admin_;
  Accounts accounts_;
  RateLimiter login_budget_;
};

}  // namespace wm::server
