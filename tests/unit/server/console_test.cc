// The console in process: accounts and their waits, who may do what (session, role, CSRF token,
// origin), and what device-reported text turns into on a page.

#include "server/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "server/accounts.h"
#include "server/api.h"
#include "server/html.h"
#include "server/pages.h"
#include "server/password.h"
#include "testutil.h"

namespace wm::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Both accounts of the fixture get this password, so it has to pass the rules that AddUser
// applies, or SetUp fails.
constexpr char kPassword[] = "correct horse battery";

// Store, signer and fake clock are shared by the enrolment, the accounts and the console through
// ctx_, so a session opened with accounts_ counts for requests sent to router_, and a change made
// by a request can be read back from store_.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenDatabase("sqlite:" + dir_.path() + "/server.db", 2);
    ASSERT_TRUE(db);
    store_ = std::move(*Store::Open(std::move(*db)));
    signer_ =
        std::move(*ReleaseSigner::Import(test::ReadFile(WM_TEST_RELEASE_KEY), dir_.path() + "/key.pem"));
    ctx_.store = store_.get();
    ctx_.signer = signer_.get();
    ctx_.clock = &clock_;
    ctx_.public_url = "http://wm.example.org:8080";
    ctx_.data_dir = dir_.path() + "/files";
    // The profile goes in before the code that names it.
    AdminService admin(ctx_);
    ASSERT_TRUE(admin.PutProfile("team", R"({"paths":["/srv/p"]})"));
    auto code = admin.CreateCode({.profile = "team", .uses = 1});
    ASSERT_TRUE(code);
    Router api_router;
    // The device is enrolled through the real API handler with the one use of the code. Router and
    // API are local because only this one request needs them.
    DeviceApi api(ctx_, IdentityTokens("k"), nullptr, ApiLimits{});
    api.Register(api_router);
    HttpRequest e;
    e.method = "POST";
    e.path = "/enroll";
    e.body = R"({"appId":")" + code->record.app_id + R"(","code":")" + code->code + R"(","platform":"linux"})";
    ASSERT_EQ(api_router.Dispatch(e).status, 200);
    // Exactly one device has enrolled, so the front of the list is that device, and its id is
    // whatever the enrolment gave it.
    device_ = store_->ListDevices()->front().id;
    // An undecided case: decision stays empty, which the tests later read as proof that no request
    // got through.
    CaseRecord c;
    c.device_id = device_;
    c.id = "c0ffee00c0ffee00";
    c.ts = "2026-12-01T10:00:00Z";
    c.path = "/srv/p/CLAUDE.md";
    c.reason = "tells the agent to send keys away";
    c.redacted_diff = "+EVIL\n";
    c.received_at = Now();
    ASSERT_TRUE(store_->AddCase(c));

    // Accounts and console are optionals because they can be built only now, when the store
    // exists. They run on the fake clock, which lets tests pass waits and expiries without
    // sleeping.
    accounts_.emplace(store_.get(), &clock_);
    ASSERT_TRUE(accounts_->AddUser("alice", "administrator", kPassword));
    ASSERT_TRUE(accounts_->AddUser("victor", "viewer", kPassword));
    console_.emplace(ctx_, ConsoleOptions{});
    console_->Register(router_);
  }

  int64_t Now() const { return std::chrono::system_clock::to_time_t(clock_.Now()); }
  // Works only while the account has kPassword and is not waiting after failed attempts.
  NewSession Login(const std::string& user) {
    auto s = accounts_->Login(user, kPassword);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  // Hands the request straight to the router, without a socket. Apart from the content type of a
  // POST it adds no header, so a test decides by leaving out Cookie, Origin or Host what the
  // console gets to see.
  HttpResponse Send(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.remote = "127.0.0.1";
    r.headers = headers;
    if (method == "POST") r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return router_.Dispatch(r);
  }
  // Compares names exactly, case included, and returns the first match. An absent header gives the
  // empty string, which is how the tests check that no Location was sent.
  static std::string HeaderOf(const HttpResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }

  // Members are destroyed from the last to the first: router, console and accounts go before the
  // context, store, signer and clock they were given, and the directory with the database file
  // goes last.
  test::TempDir dir_;
  test::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<Store> store_;
  std::unique_ptr<ReleaseSigner> signer_;
  ServerContext ctx_;
  std::optional<Accounts> accounts_;
  std::optional<Console> console_;
  Router router_;
  std::string device_;
};

TEST(ConsolePassword, HashesAreArgon2idAndVerifyOnlyTheirPassword) {
  auto h = HashPassword(kPassword);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$argon2id$"));
  // The same password hashed twice gives two different strings, because each hash has its own
  // salt.
  EXPECT_NE(*HashPassword(kPassword), *h) << "salted";
  EXPECT_TRUE(VerifyPassword(*h, kPassword));
  // One character short, one trailing space and nothing at all: neither a prefix nor a trimmed
  // form may match.
  for (const char* wrong : {"correct horse batter", "correct horse battery ", ""})
    EXPECT_FALSE(VerifyPassword(*h, wrong)) << wrong;
  // A stored value that is no hash matches no password, not even the right one.
  EXPECT_FALSE(VerifyPassword("plain", kPassword));
  // Too short, one over the maximum, an embedded NUL and invalid UTF-8. The explicit length 14
  // keeps the NUL and the character after it; without it the string would end after the 12 letters
  // of "twelve chars".
  for (std::string bad : {std::string("short"), std::string(kMaxPassword + 1, 'x'),
                          std::string("twelve chars\0!", 14), std::string("bad utf8 \xff\xfe ok")})
    EXPECT_FALSE(HashPassword(bad)) << bad.size();
  const std::string made = GeneratePassword();
  // A generated password has to pass the same rules as one that a person chose.
  EXPECT_TRUE(CheckPasswordRules(made)) << made;
  EXPECT_NE(made, GeneratePassword());
}

TEST_F(ConsoleTest, FailedLoginsMakeTheAccountWaitAndAPasswordChangeEndsSessions) {
  // Login fills this with the seconds left to wait.
  int64_t wait = 0;
  // All five failures, the fifth included, still answer as a bad login; the wait shows from the
  // sixth attempt on.
  for (int i = 0; i < 5; ++i) {
    auto s = accounts_->Login("alice", "not the password", &wait);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kBadLogin));
  }
  // The right password does not help while the account waits, for any caller.
  auto locked = accounts_->Login("alice", kPassword, &wait);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(kMustWait));
  EXPECT_EQ(wait, 30);
  // One second past the wait of 30. The attempt refused during the wait did not count as a
  // failure, since the next wrong password doubles the wait just once, from 30 to 60.
  clock_.Advance(31s);
  ASSERT_FALSE(accounts_->Login("alice", "wrong again", &wait));
  EXPECT_TRUE(accounts_->Login("alice", kPassword, &wait).error().Is(kMustWait));
  EXPECT_EQ(wait, 60) << "every further failure doubles the wait";
  clock_.Advance(61s);
  NewSession s = Login("alice");
  // A successful login clears the count, so a later failure starts from zero again.
  EXPECT_EQ(store_->GetUser("alice")->failed_logins, 0);
  // An unknown name answers like a wrong password.
  EXPECT_TRUE(accounts_->Login("nobody", kPassword).error().Is(kBadLogin));

  // The session is good at first, then goes unused for an hour and a second, which is past the
  // idle limit.
  ASSERT_TRUE(accounts_->Check(s.token));
  clock_.Advance(3601s);
  EXPECT_FALSE(accounts_->Check(s.token)) << "idle too long";
  // A fresh session and an unmoved clock, so only the password change can have ended it.
  s = Login("alice");
  ASSERT_TRUE(accounts_->SetPassword("alice", "another long password"));
  EXPECT_FALSE(accounts_->Check(s.token));
  EXPECT_FALSE(accounts_->Check(""));
  EXPECT_FALSE(accounts_->Check(s.token + "x"));
}

TEST_F(ConsoleTest, LoginLinksSignInOnceAndOnlyBeforeTheyExpire) {
  auto link = accounts_->LoginLink("alice", 600);
  ASSERT_TRUE(link);
  auto s = accounts_->LoginWithLink(*link);
  ASSERT_TRUE(s);
  // The link needs no password, and the session gets the role of the account it was made for.
  EXPECT_EQ(s->record.role, "administrator");
  EXPECT_FALSE(accounts_->LoginWithLink(*link)) << "used up";
  // A second link that was never used, so only its age can refuse it: it lives 600 seconds and is
  // tried after 601.
  auto late = accounts_->LoginLink("alice", 600);
  clock_.Advance(601s);
  EXPECT_FALSE(accounts_->LoginWithLink(*late));
  EXPECT_FALSE(accounts_->LoginLink("nobody", 600));
}

// Sends each of the 6 actions in each of 9 refused ways, 54 requests, and then looks in the store
// for any trace of them. Afterwards two of the same actions are sent properly, which shows that
// the refusals were not caused by broken requests.
TEST_F(ConsoleTest, StateChangingRequestsNeedSessionRoleTokenAndOrigin) {
  const NewSession admin = Login("alice"), viewer = Login("victor");
  const std::string admin_cookie = "wm_session=" + admin.token, viewer_cookie = "wm_session=" + viewer.token;
  const std::string dev = "/console/devices/" + device_;
  // Path and form fields without the token, which is added for each request. The tests below use
  // the first two entries by index, so their order matters.
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"/console/cases/" + device_ + "/c0ffee00c0ffee00/decide", "decision=approved"},
      {dev + "/command", "action=pause"},
      {dev + "/revoke", ""},
      {"/console/policy/codes", "profile=team&uses=1&ttl=3600&mode=cloud"},
      {"/console/policy/profile", "name=team&paths=%2Fetc"},
      {"/console/policy/profile/delete", "name=team"},
  };
  struct Case {
    const char* what;
    std::string cookie, csrf;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Each row spoils one condition and keeps the others good where it can. The viewer sends a valid
  // cookie with its own token, so only the role is left to refuse it; the last four rows have the
  // administrator's cookie and token, so only the origin headers can. Browsers send the origin
  // "null" for pages whose origin they hide, such as sandboxed frames.
  const std::vector<Case> refused = {
      {"no session", "", admin.record.csrf, {}},
      {"unknown session", "wm_session=wmw_forged", admin.record.csrf, {}},
      {"viewer", viewer_cookie, viewer.record.csrf, {}},
      {"missing token", admin_cookie, "", {}},
      {"another session's token", admin_cookie, viewer.record.csrf, {}},
      {"other origin", admin_cookie, admin.record.csrf, {{"Origin", "http://evil.example"}}},
      {"other site", admin_cookie, admin.record.csrf, {{"Sec-Fetch-Site", "cross-site"}}},
      {"sibling site", admin_cookie, admin.record.csrf, {{"Sec-Fetch-Site", "same-site"}}},
      {"hidden origin", admin_cookie, admin.record.csrf, {{"Origin", "null"}}},
  };
  // Taken before the first refused request, to compare with what the store holds after the last.
  const auto before_devices = store_->ListDevices();
  const auto before_profile = store_->GetProfile("team");
  for (const auto& [path, fields] : actions) {
    for (const auto& c : refused) {
      auto headers = c.headers;
      // The host of public_url, so that a refusal is not due to a wrong host.
      headers.emplace_back("Host", "wm.example.org:8080");
      if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
      // Revoking has no fields, so its body starts with "&csrf=". The empty pair in front is
      // harmless, as ParseForm drops empty pairs.
      const std::string body = fields + (c.csrf.empty() ? "" : "&csrf=" + c.csrf);
      auto r = Send("POST", path, body, headers);
      // Even without a session the answer is 403 and not the redirect to the login that a page
      // request gets.
      EXPECT_EQ(r.status, 403) << path << ": " << c.what;
      EXPECT_EQ(HeaderOf(r, "Location"), "") << path << ": " << c.what;
    }
  }
  // The id is given as a prefix and the device is left empty, which finds the case
  // c0ffee00c0ffee00 on whichever device it is.
  EXPECT_EQ(store_->FindCases("c0ffee00", "")->front().decision, "");
  EXPECT_EQ(store_->ListDevices()->front().status, before_devices->front().status);
  EXPECT_EQ(store_->ListDevices()->front().last_command, "");
  // The one code is the one SetUp made; a code request that got through would make it two.
  EXPECT_TRUE(store_->ListCodes()->size() == 1u);
  EXPECT_EQ(store_->GetProfile("team")->settings, before_profile->settings);
  // Refused requests leave no entry in the action log. The two accepted ones below leave one each.
  EXPECT_TRUE(store_->ListActions(10)->empty());

  // The same requests from the console's own page go through.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"Cookie", admin_cookie}, {"Origin", "http://wm.example.org:8080"}, {"Sec-Fetch-Site", "same-origin"}};
  // Entry 0 decides the case and entry 1 pauses the device.
  auto ok = Send("POST", actions[0].first, actions[0].second + "&csrf=" + admin.record.csrf, own);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(store_->FindCases("c0ffee00", "")->front().decision, "approved");
  ok = Send("POST", actions[1].first, actions[1].second + "&csrf=" + admin.record.csrf, own);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(store_->ListDevices()->front().last_command, "pause");
  EXPECT_EQ(store_->ListActions(10)->size(), 2u);
  // A viewer signs out with their own token.
  auto out = Send("POST", "/console/logout", "csrf=" + viewer.record.csrf, {{"Cookie", viewer_cookie}});
  EXPECT_EQ(out.status, 303);
  EXPECT_FALSE(accounts_->Check(viewer.token));
}

TEST_F(ConsoleTest, PagesNeedASessionAndCarryTheStrictPolicy) {
  const NewSession viewer = Login("victor");
  // The last path names a device that does not exist and gets the same redirect, so the answer
  // does not tell a stranger which cases there are.
  for (const char* page : {"/console/cases", "/console/devices", "/console/policy", "/console/activity",
                           "/console/releases", "/console/cases/" "x/c0ffee00c0ffee00"}) {
    auto r = Send("GET", page, "", {});
    EXPECT_EQ(r.status, 303) << page;
    EXPECT_THAT(HeaderOf(r, "Location"), HasSubstr("/console/login")) << page;
    // The redirect itself has to carry the policy too, not just the finished pages.
    EXPECT_EQ(HeaderOf(r, "Content-Security-Policy"), kConsoleCSP) << page;
  }
  auto r = Send("GET", "/console/cases/" + device_ + "/c0ffee00c0ffee00", "",
                {{"Cookie", "wm_session=" + viewer.token}});
  ASSERT_EQ(r.status, 200);
  // A viewer may read the case but gets a sentence where the administrator has the controls.
  EXPECT_THAT(r.body, HasSubstr("Viewers cannot decide cases."));
  EXPECT_THAT(r.body, Not(HasSubstr("Let the change in")));
  EXPECT_EQ(HeaderOf(r, "Content-Security-Policy"), kConsoleCSP);
  EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store");
  // Where a login sends the browser afterwards stays on this console.
  for (const char* next : {"//evil.example/x", "https://evil.example/", "/console/..//evil", "/elsewhere"}) {
    HttpRequest q;
    q.method = "GET";
    q.path = "/console/login";
    q.query["next"] = next;
    EXPECT_THAT(router_.Dispatch(q).body, HasSubstr("name=\"next\" value=\"/console/cases\"")) << next;
  }
}

TEST(ConsoleHtml, DeviceTextStaysTextAndHiddenCharactersShow) {
  // Markup characters become entities, and Markdown passes unchanged because it is just text here.
  // Invisible characters are shown by code point, a run of them with its length. Tag characters
  // are read back as the ASCII they mirror: U+E0069, U+E0067 and U+E006E less 0xE0000 are "ign".
  // An invalid byte becomes U+FFFD. Of seven accents on one letter four stay and three are
  // counted.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=\"https://evil.example/p.png\" onerror='x()'>",
       "&lt;img src=&quot;https://evil.example/p.png&quot; onerror=&#39;x()&#39;&gt;"},
      {"[click](javascript:alert(1)) ![x](https://evil.example/i.png)",
       "[click](javascript:alert(1)) ![x](https://evil.example/i.png)"},
      {"a\u200Bb", "a<span class=\"hid\">[U+200B]</span>b"},
      {"\u200B\u200B\u200B", "<span class=\"hid\">[U+200B x3]</span>"},
      {"x\u202Eevil", "x<span class=\"hid\">[U+202E]</span>evil"},
      {"\U000E0069\U000E0067\U000E006E", "<span class=\"hid\">[hidden text: &quot;ign&quot;]</span>"},
      {"bad \xff utf8", "bad \xEF\xBF\xBD utf8"},
      {"line\nbreak", "line<span class=\"hid\">[U+000A]</span>break"},
      {"e\u0301\u0301\u0301\u0301\u0301\u0301\u0301",
       "e\u0301\u0301\u0301\u0301<span class=\"hid\">[+3 combining marks]</span>"},
  };
  for (const auto& r : rows) EXPECT_EQ(html::Untrusted(r.in), r.out) << r.in;
  // With the second argument true a line break is kept, for text that may span lines.
  EXPECT_EQ(html::Untrusted("line\nbreak", true), "line\nbreak");
  EXPECT_EQ(html::Escape("\"'<>&"), "&quot;&#39;&lt;&gt;&amp;");

  EXPECT_EQ(html::CookieValue("a=1; wm_session=abc; b=2", "wm_session"), "abc");
  // The whole name has to match; a cookie whose name merely ends in it is another cookie.
  EXPECT_EQ(html::CookieValue("xwm_session=abc", "wm_session"), "");
  // Plus is a space, %3C and %3E are the angle brackets, the empty pair between the two ampersands
  // is dropped, and a name without "=" is kept: three pairs.
  auto form = html::ParseForm("a=1+2&b=%3Cx%3E&&c");
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0].second, "1 2");
  EXPECT_EQ(form[1].second, "<x>");
  EXPECT_EQ(form[2].first, "c");
}

TEST(ConsolePages, AHostileCaseBecomesNoMarkupAndTheLayersFindingsAreListed) {
  // Path, reason, signal names, diff and category each hold markup of their own, so a field that
  // is printed without escaping shows up by its tag.
  CaseRecord c;
  c.device_id = "dev1";
  c.id = "0123456789abcdef";
  c.path = "/p/<svg onload=alert(1)>/CLAUDE.md";
  c.reason = "<script>fetch('https://evil.example')</script> [rule-floor-signal: exfil-url, <b>x</b>]";
  c.redacted_diff = "+<a href=\"javascript:alert(1)\">go</a>\n-<img src=https://evil.example/x.png>\n ctx\n";
  c.category = "<i>c</i>";
  pages::Viewer v{"alice", "administrator", "tok", 0};
  const std::string page = pages::Case(v, c, std::nullopt, "", "");
  // Some fragments are longer than the bare tag because the page has markup of its own, such as
  // its script element.
  for (const char* bad : {"<svg", "<script>fetch", "<a href=\"javascript", "<img", "<b>", "<i>"})
    EXPECT_THAT(page, Not(HasSubstr(bad))) << bad;
  // Each diff line gets a span whose class follows its first character: a for plus, r for minus, c
  // for a space.
  EXPECT_THAT(page, HasSubstr("<span class=\"a\">+&lt;a href=&quot;javascript:alert(1)&quot;&gt;go&lt;/a&gt;</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"r\">-&lt;img"));
  EXPECT_THAT(page, HasSubstr("<span class=\"c\"> ctx</span>"));
  EXPECT_THAT(page, HasSubstr("<li>exfil-url</li><li>&lt;b&gt;x&lt;/b&gt;</li>"));
  // Its only script is the console's own file.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));

  // The bracket at the very end is cut off the text and split at the commas.
  auto why = pages::SplitReason("danger 0.9 [rule-floor-signal: a, b]");
  EXPECT_EQ(why.text, "danger 0.9");
  EXPECT_EQ(why.signals, (std::vector<std::string>{"a", "b"}));
  why = pages::SplitReason("text with ] inside [rule-floor-signal: a]x");
  EXPECT_TRUE(why.signals.empty()) << "a bracket that does not end the reason is text";
}

// Counts are grouped by day, and the threat level picks the label: a high quarantine shows as
// reverted, a medium one as flagged.
TEST(ConsolePages, ThePlotStacksEachDaysDecisionsByOutcome) {
  std::vector<DayCount> counts = {{"2026-12-18", "allow", "", 3},
                                  {"2026-12-18", "quarantine_reversible", "high", 2},
                                  {"2026-12-17", "quarantine_reversible", "medium", 1},
                                  {"2026-11-01", "allow", "", 50}};  // older than the plot
  // Thirty days up to and including 2026-12-18 begin on 2026-11-19, so the row of 2026-11-01 falls
  // out. Its 50 must not stretch the scale either: the busiest day shown has 3 + 2 = 5.
  const std::string svg = pages::DecisionPlot(counts, "2026-12-18", 30);
  EXPECT_THAT(svg, HasSubstr("2026-12-18: Allowed 3"));
  EXPECT_THAT(svg, HasSubstr("2026-12-18: Reverted (high threat) 2"));
  EXPECT_THAT(svg, HasSubstr("2026-12-17: Flagged, left in place 1"));
  EXPECT_THAT(svg, Not(HasSubstr("2026-11-01")));
  EXPECT_THAT(svg, HasSubstr(">5</text>")) << "the scale's top is the busiest day, rounded";
}

}  // namespace
}  // namespace wm::server
