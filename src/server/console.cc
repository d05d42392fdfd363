/*
 * Serves the browser console. Requests enter at Handle, which adds the security headers to
 * whatever Route returns. Route splits the path, reads form fields, passes login requests on, then
 * looks up the session behind the cookie. A page asked for without a session leads to the login
 * form; a POST other than login and logout must pass Refuse as an administrator. Actions change
 * state through admin_ or the store, write a Record and usually answer with a redirect whose
 * "done" code becomes the next page's message; on failure they show a page with the error.
 */
#include "server/console.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "server/assets.h"
#include "server/html.h"
#include "server/pages.h"
#include "server/slog.h"
#include "server/wire.h"

namespace wm::server {

// The fields of one POST, in the order sent. Get returns the first match and "" for an absent
// field, so callers can't tell absent from empty. The file pointer leads into the request's parts
// and is valid only while that request lives.
struct Console::Form {
  std::vector<std::pair<std::string, std::string>> fields;
  const FormPart* file = nullptr;  // the part named "file" that carries a file name
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return "";
  }
};

// Who is asking, as found by CallerOf. The raw cookie token is kept beside the record because
// PostLogout needs it to end the session.
struct Console::Caller {
  SessionRecord session;
  std::string token;
  pages::Viewer Viewer(int64_t now) const { return {session.user, session.role, session.csrf, now}; }
};

namespace {

constexpr char kLoginCookie[] = "wm_login";

HttpResponse Html(int status, std::string body) {
  HttpResponse out;
  out.status = status;
  out.content_type = "text/html; charset=utf-8";
  out.body = std::move(body);
  return out;
}

// Status 303 makes the browser fetch the target with GET, so reloading the page after an action
// does not send the form again.
HttpResponse Redirect(const std::string& location) {
  HttpResponse out = Html(303, "");
  out.headers.emplace_back("Location", location);
  return out;
}

HttpResponse Problem(int status, std::string_view title, std::string_view text) {
  return Html(status, pages::Bare(title, "<main class=\"login\"><h1>" + html::Escape(title) +
                                             "</h1><p class=\"error\" role=\"alert\">" + html::Escape(text) +
                                             "</p><p><a href=\"/console/cases\">Back to the console</a></p></main>"));
}

// Sets its own Cache-Control, which Handle then leaves alone: browsers may keep the file but must
// ask again before using it, so a changed script or style shows at once.
HttpResponse Static(std::string_view body, const char* type) {
  HttpResponse out;
  out.content_type = type;
  out.body = std::string(body);
  out.headers.emplace_back("Cache-Control", "no-cache");
  return out;
}

// Splits at each slash: "cases/d1/c7/decide" gives four segments. A trailing slash adds nothing,
// so "cases/" equals "cases", but a doubled slash inside gives an empty segment.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// Where to go after signing in: a console page of this server, nothing else.
std::string SafeNext(std::string_view next) {
  // Browsers read "//host" and backslash forms as another host, and a line break must not reach
  // the Location header. The cast matters where char is signed: without it, UTF-8 bytes of 0x80
  // and above would be negative and count as control characters.
  const bool ok = next.starts_with("/console/") && next.find("//") == std::string_view::npos &&
                  next.find('\\') == std::string_view::npos && next.size() < 2048 &&
                  std::none_of(next.begin(), next.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return ok ? std::string(next) : "/console/cases";
}

// The scheme and host of an address ("https://wm.example.org:8443/x" -> "https://wm.example.org:8443").
std::string OriginOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  // The search starts after the three characters of "://", so the scheme's own slashes don't
  // count. With no path, find returns npos and substr keeps the whole address.
  const size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

// Text that is empty, not wholly a number or too big for 64 bits gives the fallback; a valid
// number out of range is clamped. With fallback 0 and range 0 to 100, "12x" gives 0 and "500"
// gives 100.
int64_t Number(const std::string& s, int64_t fallback, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return fallback;
  return std::clamp(n, lo, hi);
}

// The address carries only a code and the text comes from this table, so a crafted link can't put
// words of its own on a page. The keys must match the "done" values in the redirects below; an
// unknown code shows nothing.
std::string Flash(std::string_view code) {
  static const std::map<std::string_view, const char*> kFlash = {
      {"approved", "Decision recorded: the device puts the change back at its next decision sync."},
      {"discarded", "Decision recorded: the device deletes its quarantined copy at its next decision sync."},
      {"paused", "Pause sent: the device stops judging changes at its next configuration poll."},
      {"resumed", "Resume sent: the device judges changes again from its next configuration poll."},
      {"revoked", "Device revoked: its tokens no longer work."},
      {"saved", "Profile saved: devices pick it up at their next configuration poll."},
      {"deleted", "Profile deleted."},
      {"code-revoked", "Enrolment code revoked."},
      {"published", "Published: devices are offered it at their next check."},
  };
  auto it = kFlash.find(code);
  return it == kFlash.end() ? "" : it->second;
}

std::string ErrorText(const Error& e) { return e.message(); }

}  // namespace

// The parameters are moved from here, so the later members have to read ctx_ and opts_ instead.
// That works only while the class declares those two first, since members are initialised in
// declaration order.
Console::Console(ServerContext ctx, ConsoleOptions opts)
    : ctx_(std::move(ctx)),
      opts_(std::move(opts)),
      admin_(ctx_),
      accounts_(ctx_.store, ctx_.clock, opts_.accounts),
      login_budget_(opts_.logins_per_minute) {
  // The public address decides the session cookie's name, the Secure attribute and one of the
  // origins that SameOrigin accepts, so it is settled before any request is handled.
  if (opts_.public_url.empty()) opts_.public_url = ctx_.public_url;
}

// Every route shares one handler, and Route does the real dispatch. The handler captures this, so
// the Console must outlive the router's use of it.
void Console::Register(Router& r) {
  auto h = [this](const HttpRequest& q) { return Handle(q); };
  r.Add("GET", "/", h);
  r.Add("GET", "/console", h);
  r.AddPrefix("GET", "/console/", h);
  r.AddPrefix("POST", "/console/", h);
}

// Browsers accept the "__Host-" prefix only on a cookie that is Secure, has Path=/ and names no
// domain. The test here must therefore stay the same as the one in Cookie that adds Secure; if
// they differ, browsers drop the cookie and nobody stays signed in.
std::string Console::SessionCookie() const {
  const bool secure = opts_.tls || opts_.public_url.starts_with("https://");
  return secure ? "__Host-wm_session" : "wm_session";
}

// A negative max_age leaves the attribute out, so the cookie lasts until the browser ends its
// session; 0 deletes the cookie; 3600 keeps it for an hour. HttpOnly hides it from scripts, and
// SameSite=Strict keeps it off requests that other sites start.
std::string Console::Cookie(const std::string& name, const std::string& value, const std::string& path,
                            int64_t max_age) const {
  std::string c = name + "=" + value + "; Path=" + path + "; HttpOnly; SameSite=Strict";
  if (max_age >= 0) c += "; Max-Age=" + std::to_string(max_age);
  if (opts_.tls || opts_.public_url.starts_with("https://")) c += "; Secure";
  return c;
}

HttpResponse Console::Handle(const HttpRequest& r) {
  HttpResponse out = Route(r);
  // Every reply of the console, pages, errors, scripts and JSON alike.
  out.headers.emplace_back("Content-Security-Policy", kConsoleCSP);
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.headers.emplace_back("X-Frame-Options", "DENY");
  out.headers.emplace_back("Referrer-Policy", "same-origin");
  out.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  out.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  // Pages hold case data and form tokens, so they are not to be stored. Only a reply that chose
  // its own caching, as Static does, keeps it.
  if (std::none_of(out.headers.begin(), out.headers.end(), [](const auto& h) { return h.first == "Cache-Control"; }))
    out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

// Finds the session behind the request's cookie. An unknown session is ordinary and passes
// silently; other errors are logged. Both give nullopt, so a storage failure leaves the user
// signed out rather than let in.
std::optional<Console::Caller> Console::CallerOf(const HttpRequest& r) {
  std::string token = html::CookieValue(r.Header("Cookie"), SessionCookie());
  if (token.empty()) return std::nullopt;
  auto s = accounts_.Check(token);
  if (!s) {
    if (!s.error().Is(kNotFound))
      slog::Err("console session").Str("error", s.error().message()).Emit();
    return std::nullopt;
  }
  return Caller{std::move(*s), std::move(token)};
}

// Judges first by Sec-Fetch-Site, then by Origin. An Origin must equal this server's scheme plus
// the Host header, or the origin of the public address, which covers a proxy that ends TLS or
// changes the host name.
bool Console::SameOrigin(const HttpRequest& r) const {
  // Browsers say where a request comes from; a request from another site is refused whatever it
  // carries. Clients that say nothing still need the session's token.
  const std::string_view site = r.Header("Sec-Fetch-Site");
  // The value "none" means the user started the request, for example from the address bar or a
  // bookmark. "same-site" is refused too, so a sibling subdomain can't post here.
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  const std::string_view origin = r.Header("Origin");
  if (origin.empty()) return true;
  // A browser says "null" where its referrer policy hides the origin; then only its own word on
  // the request's site lets it through.
  if (origin == "null") return site == "same-origin";
  const std::string host(r.Header("Host"));
  if (!host.empty() && origin == (opts_.tls ? "https://" : "http://") + host) return true;
  const std::string pub = OriginOf(opts_.public_url);
  return !pub.empty() && origin == pub;
}

// The gate for POSTs that act within a session; nullopt means go on. It checks origin, session,
// form token and role in that order. The session test must come before the two that read c, and
// callers use the session without a further test once this has returned nullopt.
std::optional<HttpResponse> Console::Refuse(const HttpRequest& r, const Form& f, const std::optional<Caller>& c,
                                            bool admin_only) const {
  if (!SameOrigin(r)) return Problem(403, "Refused", "This request came from another site.");
  if (!c) return Problem(403, "Signed out", "Your session has ended. Log in again.");
  if (!html::SameSecret(f.Get("csrf"), c->session.csrf))
    return Problem(403, "Refused", "The form is out of date. Reload the page and try again.");
  if (admin_only && c->session.role != kRoleAdministrator)
    return Problem(403, "Not allowed", "Viewers can look, not act: this needs an administrator.");
  return std::nullopt;
}

// Called after an action has succeeded. If the record can't be stored, the action stands and the
// failure goes to the log, where the action itself is written in either case.
void Console::Record(const Caller& c, const std::string& action, const std::string& target,
                     const std::string& detail) {
  ActionRecord a{RandomHex(8), ctx_.Now(), c.session.user, action, target, detail};
  if (auto st = ctx_.store->AddAction(a); !st)
    slog::Err("console action not recorded").Str("error", st.error().message()).Emit();
  slog::Info("console action").Str("user", c.session.user).Str("action", action).Str("target", target).Emit();
}

// The order matters: static files and login need no session, so they are settled before CallerOf
// runs. After that, POSTs go through Refuse and GETs through the redirect to login, so the
// handlers below them can rely on a caller.
HttpResponse Console::Route(const HttpRequest& r) {
  std::string_view path = r.path;
  if (path == "/" || path == "/console" || path == "/console/") return Redirect("/console/cases");
  if (!path.starts_with("/console/")) return Problem(404, "Not found", "There is no such page.");
  // Drops the 9 characters of "/console/", so seg[0] is the section, such as "cases" or "devices".
  const std::vector<std::string> seg = Segments(path.substr(9));
  const bool get = r.method == "GET" || r.method == "HEAD";
  if (seg.empty()) return Redirect("/console/cases");
  if (get && seg.size() == 2 && seg[0] == "static") {
    if (seg[1] == "console.css") return Static(assets::kStyle, "text/css; charset=utf-8");
    if (seg[1] == "console.js") return Static(assets::kScript, "text/javascript; charset=utf-8");
    return Problem(404, "Not found", "There is no such file.");
  }

  // Forms: read before anything else so that a refusal never depends on how far parsing got.
  Form form;
  if (!get) {
    const std::string_view type = r.Header("Content-Type");
    const bool upload = seg.size() == 1 && seg[0] == "releases";
    // Release uploads are exempt from the form limit; Publish holds their file to max_upload
    // instead.
    if (static_cast<int64_t>(r.body.size()) > opts_.max_form && !upload)
      return Problem(413, "Too large", "The form is larger than the console accepts.");
    if (type.starts_with("application/x-www-form-urlencoded")) {
      form.fields = html::ParseForm(r.body);
    } else if (type.starts_with("multipart/form-data")) {
      // A part without a file name is a plain field. The first part named "file" that has one
      // becomes the upload, and other file parts are ignored. The loop must run by reference,
      // since form.file keeps the address of the part.
      for (const auto& p : r.parts) {
        if (p.filename.empty()) {
          form.fields.emplace_back(p.name, p.content);
        } else if (p.name == "file" && !form.file) {
          form.file = &p;
        }
      }
    }
  }

  if (seg[0] == "login") {
    if (seg.size() == 1) return get ? LoginPage(r, "", 200) : PostLogin(r, form);
    if (seg.size() == 2 && seg[1] == "once") return get ? OncePage(r, r.Query("token"), "", 200) : PostOnce(r, form);
    return Problem(404, "Not found", "There is no such page.");
  }

  std::optional<Caller> caller = CallerOf(r);
  if (!get) {
    if (seg.size() == 1 && seg[0] == "logout") return PostLogout(r, form, caller);
    // Every POST below this line changes something, so viewers are turned away here once for all.
    // Logout stands above it because viewers must be able to leave. A new action belongs below.
    if (auto refused = Refuse(r, form, caller, true)) return *refused;
    const Caller& c = *caller;
    if (seg.size() == 4 && seg[0] == "cases" && seg[3] == "decide") return Decide(c, form, seg[1], seg[2]);
    if (seg.size() == 3 && seg[0] == "devices") return DeviceAction(c, form, seg[1], seg[2]);
    if (seg[0] == "policy") return PolicyAction(c, form, seg);
    if (seg.size() == 1 && seg[0] == "releases") return Publish(c, form);
    return Problem(404, "Not found", "There is no such action.");
  }

  if (!caller) {
    // This address answers in JSON, so a caller without a session gets a plain 401 instead of a
    // redirect to an HTML login form.
    if (seg.size() == 4 && seg[0] == "cases" && seg[3] == "state")
      return HttpResponse::Error(401, "unauthorized");
    std::string next = r.path;
    std::string q;
    // Rebuilds the query so that login leads back to the same view. Names and values are encoded
    // one by one, then the whole address again as the value of "next"; without the second step,
    // the "&" in "?state=open&level=high" would end "next" early.
    for (const auto& [k, v] : r.query) q += (q.empty() ? "?" : "&") + html::UrlEncode(k) + "=" + html::UrlEncode(v);
    return Redirect("/console/login?next=" + html::UrlEncode(next + q));
  }
  const Caller& c = *caller;
  const std::string flash = Flash(r.Query("done"));
  if (seg.size() == 1) {
    if (seg[0] == "cases") return CasesPage(r, c);
    if (seg[0] == "devices") return DevicesPage(c, flash, "", 200);
    if (seg[0] == "policy") return PolicyPage(c, flash, "", 200);
    if (seg[0] == "activity") return ActivityPage(r, c);
    if (seg[0] == "releases") return ReleasesPage(c, flash, "", 200);
  }
  if (seg[0] == "cases" && seg.size() == 3) return CasePage(c, seg[1], seg[2], flash, "", 200);
  if (seg[0] == "cases" && seg.size() == 4 && seg[3] == "state") return CaseState(seg[1], seg[2]);
  return Problem(404, "Not found", "There is no such page.");
}

// ---- Signing in and out ----

HttpResponse Console::LoginPage(const HttpRequest& r, const std::string& error, int status) {
  // The form carries a value that its cookie must match: a login posted from elsewhere has neither.
  std::string token = html::CookieValue(r.Header("Cookie"), kLoginCookie);
  // A login cookie of the right length is used again, so a second login tab does not make the form
  // in the first one out of date.
  if (token.size() != 32) token = RandomHex(16);
  HttpResponse out = Html(status, pages::Login(token, SafeNext(r.Query("next")), error));
  // The path limits this cookie to the login pages, "/console/login/once" included, and it expires
  // after an hour.
  out.headers.emplace_back("Set-Cookie", Cookie(kLoginCookie, token, "/console/login", 3600));
  return out;
}

// The common end of both ways to log in. The address to go to came from a form field, so SafeNext
// checks it again. The session cookie gets no Max-Age, and the login cookie, now of no use, is
// deleted.
HttpResponse Console::SignedIn(const NewSession& s, const std::string& next) {
  slog::Info("console login").Str("user", s.record.user).Str("role", s.record.role).Emit();
  HttpResponse out = Redirect(SafeNext(next));
  out.headers.emplace_back("Set-Cookie", Cookie(SessionCookie(), s.token, "/", -1));
  out.headers.emplace_back("Set-Cookie", Cookie(kLoginCookie, "", "/console/login", 0));
  return out;
}

// Checks run from cheap to costly: origin, form token, attempts per address, and only then the
// password. A stale form therefore uses up none of the address's budget.
HttpResponse Console::PostLogin(const HttpRequest& r, const Form& f) {
  HttpRequest again = r;  // the form shown again keeps where the user was going
  // LoginPage takes "next" from the query, but a POST brings it as a form field.
  again.query["next"] = f.Get("next");
  if (!SameOrigin(r)) return Problem(403, "Refused", "This request came from another site.");
  const std::string cookie = html::CookieValue(r.Header("Cookie"), kLoginCookie);
  // With no cookie and no field both values are empty, so the empty test keeps that from passing
  // as a match.
  if (cookie.empty() || !html::SameSecret(cookie, f.Get("login")))
    return LoginPage(again, "The login form is out of date. Try again.", 403);
  if (!login_budget_.Allow("login:" + r.remote, std::chrono::steady_clock::now()))
    return LoginPage(again, "Too many logins from your address. Wait a minute and try again.", 429);
  // Filled in by Login and shown to the user when it answers kMustWait. This wait is separate from
  // the budget per address above.
  int64_t wait = 0;
  auto s = accounts_.Login(f.Get("user"), f.Get("password"), &wait);
  if (!s) {
    slog::Warn("console login refused").Str("user", f.Get("user")).Str("remote", r.remote).Emit();
    if (s.error().Is(kMustWait))
      return LoginPage(again, fmt::format("Too many failed logins. Try again in {} seconds.", wait), 429);
    if (s.error().Is(kBadLogin)) return LoginPage(again, "Wrong user name or password.", 401);
    slog::Err("console login").Str("error", s.error().message()).Emit();
    return LoginPage(again, "The login could not be checked. Try again later.", 500);
  }
  return SignedIn(*s, f.Get("next"));
}

// Opening the link only shows a form. The token is spent when PostOnce receives that form, so a
// mail program that previews the link does not use it up.
HttpResponse Console::OncePage(const HttpRequest& r, const std::string& token, const std::string& error,
                               int status) {
  std::string login = html::CookieValue(r.Header("Cookie"), kLoginCookie);
  if (login.size() != 32) login = RandomHex(16);
  HttpResponse out = Html(status, pages::OnceLogin(login, token, error));
  out.headers.emplace_back("Set-Cookie", Cookie(kLoginCookie, login, "/console/login", 3600));
  return out;
}

HttpResponse Console::PostOnce(const HttpRequest& r, const Form& f) {
  if (!SameOrigin(r)) return Problem(403, "Refused", "This request came from another site.");
  const std::string cookie = html::CookieValue(r.Header("Cookie"), kLoginCookie);
  if (cookie.empty() || !html::SameSecret(cookie, f.Get("login")))
    return OncePage(r, f.Get("token"), "The form is out of date. Try again.", 403);
  // Uses the same key as PostLogin, so password and link attempts from one address draw on one
  // budget.
  if (!login_budget_.Allow("login:" + r.remote, std::chrono::steady_clock::now()))
    return OncePage(r, f.Get("token"), "Too many logins from your address. Wait a minute and try again.", 429);
  auto s = accounts_.LoginWithLink(f.Get("token"));
  if (!s) {
    slog::Warn("console login link refused").Str("remote", r.remote).Emit();
    return Problem(403, "Link not valid", "This login link was used already, has expired or never existed.");
  }
  return SignedIn(*s, "/console/cases");
}

// Asks Refuse for a session and a form token but not for the administrator role, so that another
// site can't sign the user out and viewers still can do it themselves.
HttpResponse Console::PostLogout(const HttpRequest& r, const Form& f, const std::optional<Caller>& c) {
  if (auto refused = Refuse(r, f, c, false)) return *refused;
  if (auto st = accounts_.Logout(c->token); !st)
    slog::Err("console logout").Str("error", st.error().message()).Emit();
  HttpResponse out = Redirect("/console/login");
  // Name, path and the Secure attribute must match those set in SignedIn, or the browser keeps the
  // old cookie.
  out.headers.emplace_back("Set-Cookie", Cookie(SessionCookie(), "", "/", 0));
  return out;
}

// ---- Cases ----

HttpResponse Console::CasesPage(const HttpRequest& r, const Caller& c) {
  pages::CasesView view;
  CaseFilter& f = view.filter;
  f.device = r.Query("device");
  f.path = r.Query("path");
  f.threat_level = r.Query("level");
  f.category = r.Query("category");
  f.state = r.Query("state");
  // Any other state is cleared, so a mistyped address shows an unfiltered list and not an error.
  if (f.state != "open" && f.state != "decided") f.state.clear();
  f.offset = Number(r.Query("offset"), 0, 0, 1'000'000'000);
  f.limit = 100;
  CaseFilter probe = f;
  // Asks for one row more than is shown to learn whether a next page exists. If 101 rows come
  // back, more is true and the last one is dropped; with exactly 100 there is no next page, and no
  // count query was needed.
  probe.limit = f.limit + 1;
  auto cases = ctx_.store->SearchCases(probe);
  auto devices = ctx_.store->ListDevices();
  if (!cases || !devices) return Problem(500, "Storage failure", "The cases could not be read.");
  view.more = static_cast<int64_t>(cases->size()) > f.limit;
  if (view.more) cases->pop_back();
  view.cases = std::move(*cases);
  view.devices = std::move(*devices);
  return Html(200, pages::Cases(c.Viewer(ctx_.Now()), view, Flash(r.Query("done"))));
}

// Also used by Decide to show the case again with an error and the matching status. The ids come
// from the address, so their form is checked before they reach the store.
HttpResponse Console::CasePage(const Caller& c, const std::string& device, const std::string& id,
                               const std::string& flash, const std::string& error, int status) {
  if (!wire::ValidId(device) || !wire::ValidId(id)) return Problem(404, "Not found", "There is no such case.");
  auto cs = ctx_.store->GetCase(device, id);
  if (!cs) {
    if (cs.error().Is(kNotFound)) return Problem(404, "Not found", "There is no such case.");
    return Problem(500, "Storage failure", "The case could not be read.");
  }
  std::optional<DeviceRecord> d;
  // The device is extra information: if it can't be read, the case is shown without it.
  if (auto got = ctx_.store->GetDevice(device)) d = std::move(*got);
  return Html(status, pages::Case(c.Viewer(ctx_.Now()), *cs, d, flash, error));
}

// The JSON counterpart of CasePage, for asking about a case's progress without loading the page.
// Its errors are JSON replies as well.
HttpResponse Console::CaseState(const std::string& device, const std::string& id) {
  if (!wire::ValidId(device) || !wire::ValidId(id)) return HttpResponse::Error(404, "not_found");
  auto cs = ctx_.store->GetCase(device, id);
  if (!cs) return HttpResponse::Error(cs.error().Is(kNotFound) ? 404 : 500, "not_found");
  Json o = Json::object();
  o["decision"] = cs->decision;
  o["outcome"] = cs->outcome;
  o["outcomeText"] = pages::OutcomeText(*cs);
  return HttpResponse::Json(200, DumpJSON(o));
}

HttpResponse Console::Decide(const Caller& c, const Form& f, const std::string& device, const std::string& id) {
  const std::string decision = f.Get("decision");
  if (!wire::ValidId(device) || !wire::ValidId(id)) return Problem(404, "Not found", "There is no such case.");
  // Only these two words pass, because the value is used again as the stored decision and as the
  // "done" code, where Flash expects exactly these.
  if (decision != "approved" && decision != "discarded")
    return CasePage(c, device, id, "", "Choose to let the change in or to keep it out.", 400);
  // The exact case: ids are compared whole here, never as a prefix.
  auto exact = ctx_.store->GetCase(device, id);
  if (!exact) return Problem(404, "Not found", "There is no such case.");
  auto st = ctx_.store->DecideCase(device, id, decision, ctx_.Now());
  if (!st) {
    // The store reports a case that someone else decided first, for instance from a second open
    // tab. The earlier decision stands, and the user sees the case with status 409.
    if (st.error().Is(std::error_code(EALREADY, std::generic_category())))
      return CasePage(c, device, id, "", "This case was decided already.", 409);
    return CasePage(c, device, id, "", "The decision could not be stored: " + ErrorText(st.error()), 500);
  }
  Record(c, decision == "approved" ? "case approved" : "case discarded", device + "/" + id, exact->path);
  return Redirect("/console/cases/" + html::UrlEncode(device) + "/" + html::UrlEncode(id) + "?done=" + decision);
}

// ---- Devices ----

HttpResponse Console::DevicesPage(const Caller& c, const std::string& flash, const std::string& error,
                                  int status) {
  // Also the reply to a failed DeviceAction, which passes its error and status. The page needs all
  // four lookups and fails as a whole if one of them does.
  auto devices = ctx_.store->ListDevices();
  auto open = ctx_.store->OpenCaseCounts();
  auto profiles = ctx_.store->ListProfiles();
  auto model = ctx_.store->LatestRelease("model", "", "");
  if (!devices || !open || !profiles || !model) return Problem(500, "Storage failure", "The devices could not be read.");
  std::map<std::string, int64_t> open_by(open->begin(), open->end());
  std::map<std::string, std::string> check_by;  // profile -> its external check mode
  for (const auto& p : *profiles) {
    auto s = ParseJSON(p.settings);
    // A profile whose settings can't be parsed, or that has no externalCheck, gets no entry and so
    // shows no second opinion.
    if (s && s->is_object())
      if (const Json* ec = JsonReader::Find(*s, "externalCheck")) check_by[p.name] = GetString(*ec, "mode");
  }
  std::vector<pages::DeviceRow> rows;
  for (auto& d : *devices) {
    std::string ev;
    if (d.engine == "supported") {
      // Two levels: model holds the result of the lookup, checked above, and *model tells whether
      // any model has been published.
      ev = *model ? "local model " + (*model)->variant : "local engine, no model published";
    } else if (d.engine.starts_with("unsupported")) {
      // Skips the 11 letters of "unsupported" and two separator characters: "unsupported: old CPU"
      // gives "no local engine (old CPU)". The min is needed because substr throws when the start
      // lies past the end; a bare "unsupported" leaves "()", which the next line removes.
      ev = "no local engine (" + d.engine.substr(std::min<size_t>(d.engine.size(), 13)) + ")";
      if (ev.ends_with("()")) ev = "no local engine";
    } else {
      ev = "not reported yet";
    }
    const std::string mode = check_by[d.profile];
    if (!mode.empty())
      ev += "; second opinion " + mode + (opts_.server_evaluation ? " from this server" : " (none offered here)");
    // Read before the next line moves d away, which would leave d.id unusable. A device without
    // open cases gets 0 from the map.
    const int64_t n = open_by[d.id];
    rows.push_back({std::move(d), n, std::move(ev)});
  }
  return Html(status, pages::Devices(c.Viewer(ctx_.Now()), rows, ctx_.signer != nullptr, flash, error));
}

HttpResponse Console::DeviceAction(const Caller& c, const Form& f, const std::string& device,
                                   const std::string& verb) {
  if (!wire::ValidId(device)) return Problem(404, "Not found", "There is no such device.");
  if (verb == "revoke") {
    if (auto st = admin_.RevokeDevice(device); !st)
      return DevicesPage(c, "", "The device could not be revoked: " + ErrorText(st.error()),
                         st.error().Is(kNotFound) ? 404 : 500);
    Record(c, "device revoked", device, "");
    return Redirect("/console/devices?done=revoked");
  }
  if (verb == "command") {
    const std::string action = f.Get("action");
    // The console pauses and resumes; removing the product from a machine stays on the command line.
    if (action != "pause" && action != "resume") return DevicesPage(c, "", "Choose pause or resume.", 400);
    // The command is valid for 24 hours, or 86400 seconds, and the activity record notes when it
    // ends.
    auto cmd = admin_.IssueCommand(device, action, 24 * 3600);
    if (!cmd)
      return DevicesPage(c, "", "The owner command was not issued: " + ErrorText(cmd.error()),
                         cmd.error().Is(kNotFound) ? 404 : 400);
    Record(c, "owner command " + action, device, "valid until " + pages::When(cmd->exp));
    return Redirect(std::string("/console/devices?done=") + (action == "pause" ? "paused" : "resumed"));
  }
  return Problem(404, "Not found", "There is no such action.");
}

// ---- Policy ----

HttpResponse Console::PolicyPage(const Caller& c, const std::string& flash, const std::string& error, int status,
                                 std::optional<NewCode> made) {
  // Also shows the errors of PolicyAction and, through made, a code that was created in this same
  // request.
  pages::PolicyView view;
  auto profiles = ctx_.store->ListProfiles();
  auto codes = ctx_.store->ListCodes();
  auto devices = ctx_.store->ListDevices();
  if (!profiles || !codes || !devices) return Problem(500, "Storage failure", "The policy could not be read.");
  view.profiles = std::move(*profiles);
  view.codes = std::move(*codes);
  // Only active devices count, so revoked ones don't make a profile look used.
  for (const auto& d : *devices)
    if (d.status == "active") ++view.devices_per_profile[d.profile];
  view.made = std::move(made);
  return Html(status, pages::Policy(c.Viewer(ctx_.Now()), view, flash, error));
}

// Handles saving and deleting profiles and making and revoking codes, told apart by the number of
// segments and their words. Refuse has already passed the caller.
HttpResponse Console::PolicyAction(const Caller& c, const Form& f, const std::vector<std::string>& seg) {
  if (seg.size() == 2 && seg[1] == "profile") {
    const std::string name = f.Get("name");
    Json settings = Json::object();
    // Starts from the stored settings, so members the form does not show, such as externalCheck,
    // survive a save. Only the paths and the three thresholds are replaced; a new name starts from
    // an empty object.
    if (auto cur = ctx_.store->GetProfile(name)) {
      auto j = ParseJSON(cur->settings);
      if (j && j->is_object()) settings = *j;
    }
    Json paths = Json::array();
    // Must be a named string: rest and line are views into it, and a temporary from Get would be
    // gone before the loop body ran.
    const std::string all = f.Get("paths");
    for (std::string_view rest = all; !rest.empty();) {
      const size_t nl = rest.find('\n');
      // Browsers end textarea lines with CR LF, so splitting at LF leaves a CR for TrimSpace.
      // "/etc", an empty line and "/srv" give two paths.
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty()) paths.push_back(std::string(line));
    }
    settings["paths"] = paths;
    Json th = settings.contains("thresholds") && settings["thresholds"].is_object() ? settings["thresholds"]
                                                                                     : Json::object();
    for (auto [field, key] : {std::pair{"danger_block", "dangerBlock"}, std::pair{"danger_safe", "dangerSafe"},
                              std::pair{"evidence_block_high", "evidenceBlockHigh"}}) {
      const std::string v(TrimSpace(f.Get(field)));
      // An emptied field removes the threshold from the profile; it does not store 0.
      if (v.empty()) {
        th.erase(key);
        continue;
      }
      double d = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      // The comparison is written in the negative so that "nan", which from_chars accepts, fails
      // as well. The end pointer test rejects text such as "0.8x".
      if (ec != std::errc() || p != v.data() + v.size() || !(d >= 0 && d <= 1))
        return PolicyPage(c, "", "Thresholds are numbers from 0 to 1.", 400);
      th[key] = d;
    }
    // No empty thresholds object is left behind once the last value is cleared.
    if (th.empty()) {
      settings.erase("thresholds");
    } else {
      settings["thresholds"] = th;
    }
    if (auto st = admin_.PutProfile(name, DumpJSON(settings)); !st)
      return PolicyPage(c, "", "The profile was not saved: " + ErrorText(st.error()), 400);
    Record(c, "profile saved", name, DumpJSON(settings));
    return Redirect("/console/policy?done=saved");
  }
  if (seg.size() == 3 && seg[1] == "profile" && seg[2] == "delete") {
    const std::string name = f.Get("name");
    if (auto st = admin_.DeleteProfile(name); !st)
      return PolicyPage(c, "", "The profile was not deleted: " + ErrorText(st.error()), 400);
    Record(c, "profile deleted", name, "");
    return Redirect("/console/policy?done=deleted");
  }
  if (seg.size() == 2 && seg[1] == "codes") {
    CodeRequest req;
    req.profile = f.Get("profile");
    req.mode = f.Get("mode");
    // Blank or malformed numbers reach CreateCode as 0, and large ones are clamped: at most
    // 1000000 uses and 30 days, which is 2592000 seconds.
    req.uses = Number(f.Get("uses"), 0, 0, 1'000'000);
    req.ttl_seconds = Number(f.Get("ttl"), 0, 0, 30 * 86400);
    auto made = admin_.CreateCode(req);
    if (!made) return PolicyPage(c, "", "No code was made: " + ErrorText(made.error()), 400);
    Record(c, "enrolment code made", made->record.id,
           fmt::format("profile {}, {} use(s), {}", req.profile, req.uses, req.mode));
    // Answers with the page itself, not a redirect, because made exists only in this request and a
    // redirect would lose it. The move comes last, after Record has used the id.
    return PolicyPage(c, "Enrolment code made.", "", 200, std::move(*made));
  }
  if (seg.size() == 4 && seg[1] == "codes" && seg[3] == "revoke") {
    if (auto st = admin_.RevokeCode(seg[2]); !st)
      return PolicyPage(c, "", "The code was not revoked: " + ErrorText(st.error()), 404);
    Record(c, "enrolment code revoked", seg[2], "");
    return Redirect("/console/policy?done=code-revoked");
  }
  return Problem(404, "Not found", "There is no such action.");
}

// ---- Activity ----

HttpResponse Console::ActivityPage(const HttpRequest& r, const Caller& c) {
  // Like CasesPage, fetches one event beyond the 100 shown to learn whether more follow.
  pages::ActivityView view;
  AuditFilter& f = view.filter;
  f.text = r.Query("q");
  f.device = r.Query("device");
  f.action = r.Query("action");
  f.offset = Number(r.Query("offset"), 0, 0, 1'000'000'000);
  f.limit = 100;
  AuditFilter probe = f;
  probe.limit = f.limit + 1;
  // Taken once, so that the day range and the times on the page agree even if the clock passes
  // midnight meanwhile.
  const int64_t now = ctx_.Now();
  // The first 10 characters of the time are the UTC day, year to day of month. Going back 29 days
  // and counting today gives a range of 30 days.
  view.last_day = FormatRFC3339UTC(std::chrono::system_clock::from_time_t(now)).substr(0, 10);
  const std::string first =
      FormatRFC3339UTC(std::chrono::system_clock::from_time_t(now - 29 * 86400)).substr(0, 10);
  auto events = ctx_.store->SearchAudit(probe);
  auto days = ctx_.store->DailyActions(first, view.last_day);
  auto actions = ctx_.store->ListActions(50);
  auto devices = ctx_.store->ListDevices();
  if (!events || !days || !actions || !devices)
    return Problem(500, "Storage failure", "The activity could not be read.");
  view.more = static_cast<int64_t>(events->size()) > f.limit;
  if (view.more) events->pop_back();
  view.events = std::move(*events);
  view.days = std::move(*days);
  view.actions = std::move(*actions);
  view.devices = std::move(*devices);
  return Html(200, pages::Activity(c.Viewer(now), view));
}

// ---- Releases ----

HttpResponse Console::ReleasesPage(const Caller& c, const std::string& flash, const std::string& error,
                                   int status) {
  // Also the reply to a failed Publish. The upload limit and whether a signing key is loaded are
  // passed on, so the page can reflect both.
  pages::ReleasesView view;
  auto releases = ctx_.store->ListReleases("");
  auto devices = ctx_.store->ListDevices();
  auto profiles = ctx_.store->ListProfiles();
  if (!releases || !devices || !profiles) return Problem(500, "Storage failure", "The releases could not be read.");
  view.releases = std::move(*releases);
  view.devices = std::move(*devices);
  view.profiles = std::move(*profiles);
  view.signing = ctx_.signer != nullptr;
  view.max_upload = opts_.max_upload;
  return Html(status, pages::Releases(c.Viewer(ctx_.Now()), view, flash, error));
}

// Stores the upload in a temporary file, lets admin_ publish from it by kind, and removes it
// whether or not that worked. The result is looked at only after the removal, so an early return
// added between the two would leave the file behind.
HttpResponse Console::Publish(const Caller& c, const Form& f) {
  if (!f.file || f.file->content.empty()) return ReleasesPage(c, "", "Choose a file to publish.", 400);
  if (static_cast<int64_t>(f.file->content.size()) > opts_.max_upload)
    return ReleasesPage(c, "", "The file is larger than the console accepts.", 413);
  // The upload goes to a private file beside the published ones; publishing copies it under its hash.
  const std::string dir = fs::Join(ctx_.data_dir, "uploads");
  if (auto st = fs::MkdirAll(dir, 0700); !st) return ReleasesPage(c, "", ErrorText(st.error()), 500);
  // A random name keeps two uploads at the same time apart, and the name sent by the browser never
  // becomes part of a path.
  const std::string tmp = fs::Join(dir, RandomHex(12));
  if (auto st = fs::AtomicWrite(tmp, f.file->content, 0600); !st)
    return ReleasesPage(c, "", "The upload could not be stored: " + ErrorText(st.error()), 500);
  const std::string kind = f.Get("kind");
  // Starts as a failure, so a kind that no branch below handles ends in the error reply.
  Result<ReleaseRecord> rel = Fail("choose what to publish", Errc::kInvalid);
  if (kind == "daemon") {
    rel = admin_.PublishDaemon(tmp, std::string(TrimSpace(f.Get("version"))),
                               std::string(TrimSpace(f.Get("platform"))), f.Get("profile"));
  } else if (kind == "model" || kind == "config-model") {
    const std::string variant(TrimSpace(f.Get("variant")));
    rel = variant.empty() ? Result<ReleaseRecord>(Fail("a model needs its variant", Errc::kInvalid))
                          : admin_.PublishModel(tmp, kind, variant);
  } else if (kind == "engine") {
    const std::string platform(TrimSpace(f.Get("platform")));
    // Engines are published per system, so a longer name such as "linux-arm64" is cut to "linux";
    // the architecture comes from its own field.
    rel = admin_.PublishEngine(tmp, platform.starts_with("linux") ? "linux" : platform,
                               std::string(TrimSpace(f.Get("arch"))));
  }
  ::unlink(tmp.c_str());
  if (!rel) return ReleasesPage(c, "", "Nothing was published: " + ErrorText(rel.error()), 400);
  // Releases without a version, such as models, are recorded under their variant. The detail keeps
  // the uploaded file's name next to its size and hash, which ties the record to the exact
  // content.
  Record(c, "published " + rel->kind, rel->version.empty() ? rel->variant : rel->version,
         fmt::format("{} ({} bytes, SHA-256 {})", f.file->filename, rel->size, rel->sha256));
  return Redirect("/console/releases?done=published");
}

}  // namespace wm::server
