/*
 * Tests device sign-in, the HTTP client and the config cache, mostly against servers on the local
 * machine. The BackendTest fixture ties a fake backend, a fake clock, one auth manager and one
 * ledger file together; a request takes its token from the manager, goes to the fake, which
 * records it, and leaves a line in the ledger, so tests can check both ends. Tests that send
 * requests through the fixture's manager must call Enroll() first. Config syncing runs on an
 * in-memory client instead, and the decoders are called directly on text.
 */
#include "cloud/backend.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "cloud/auth.h"
#include "cloud/configsync.h"
#include "core/sha256.h"
#include "fakes/backend.h"
#include "fakes/tls_cert.h"
#include "telemetry/logfile.h"
#include "testutil.h"

namespace wm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds the test CA to the trusted certificates so that clients accept the fake backend. The
// cut-off test does without it because its server speaks plain HTTP.
http::Options TrustTestCA() { return http::Options{.extra_ca_pem = test::SharedCert("ca").cert_pem}; }

// Returns only lines that end in a newline, without it; a remainder is dropped. "a\nb" gives just
// "a", so a half-written ledger line lowers the count.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = s.find('\n', start)) != std::string::npos; start = i + 1)
    out.push_back(s.substr(start, i - start));
  return out;
}

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    fake_.SetEnrollment("app-1", "code-secret-42");
    // The trailing slash is deliberate: other managers here get the URL without one, and both
    // forms have to reach the same endpoints.
    manager_ = std::make_shared<auth::Manager>("app-1", fake_.url() + "/", dir_ / "credentials",
                                               TrustTestCA(), &clock_);
    ledger_path_ = dir_ / "egress.log";
    auto w = logfile::Writer::OpenPerm(ledger_path_, backend::kEgressMax, 0644);
    EXPECT_TRUE(w.has_value());
    ledger_ = std::shared_ptr<logfile::Writer>(std::move(*w));
  }
  // Leaves manager_ holding the first ID token, id-token-1, and a credentials file in dir_. Later
  // refreshes and loads start from these two.
  void Enroll() {
    ASSERT_TRUE(manager_->Enroll(Context::Background(), "code-secret-42", "linux", "v1.7.1", {}).has_value());
  }
  // Every client shares the manager and the ledger, so a token refresh or ledger line caused by
  // one is visible through the others.
  backend::HTTP Client(std::string version = "v1.7.1") {
    return backend::HTTP(fake_.url(), manager_, ledger_, std::move(version), TrustTestCA(), &clock_);
  }

  test::TempDir dir_;
  test::FakeClock clock_;
  test::FakeBackend fake_;
  std::shared_ptr<auth::Manager> manager_;
  std::string ledger_path_;
  std::shared_ptr<logfile::Writer> ledger_;
};

TEST_F(BackendTest, EnrollWritesOwnerOnlyCredentialsAndSendsNoToken) {
  auth::Manager m("app-1", fake_.url(), dir_ / "credentials", TrustTestCA(), &clock_);
  fake_.SetEnrollment("app-1", "code-secret-42", " Private ");
  ASSERT_TRUE(
      m.Enroll(Context::Background(), "code-secret-42", "linux", "v1.7.1", {{"Cursor", "/home/a/.cursor"}})
          .has_value());
  // The mode is kept exactly as the server sent it, spaces included.
  EXPECT_EQ(m.DeviceMode(), " Private ");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the app id and the refresh token are stored; the one-time code and the ID token stay out
  // of the file.
  EXPECT_EQ(test::ReadFile(dir_ / "credentials"), R"({"appId":"app-1","refreshToken":"rt-secret-1"})");
  auto enroll = fake_.ReceivedAt("/enroll");
  ASSERT_EQ(enroll.size(), 1u);
  EXPECT_EQ(
      enroll[0].body,
      R"({"agentVersion":"v1.7.1","appId":"app-1","code":"code-secret-42","detectedPaths":[{"label":"Cursor","path":"/home/a/.cursor"}],"platform":"linux"})");
  EXPECT_FALSE(enroll[0].HasHeader("authorization"));

  // A wrong code fails with the status alone: the code never shows in the error.
  auth::Manager bad("app-1", fake_.url(), dir_ / "c2", TrustTestCA(), &clock_);
  auto st2 = bad.Enroll(Context::Background(), "wrong-code", "linux", "v1", {});
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "enroll http 403");
}

TEST_F(BackendTest, TokenIsReusedUntilItsLastMinuteThenRefreshedOnce) {
  Enroll();
  auto c = Client();
  ASSERT_TRUE(c.ReportAudit(Context::Background(), {}).has_value());
  EXPECT_EQ(fake_.IssuedTokens(), 1);  // the sign-in's token serves
  // The token lives 3600 s. After 3539 s it has 61 s left and is still used; two seconds later it
  // has 59 s left, which is inside the last minute and forces a refresh.
  clock_.Advance(std::chrono::seconds(3600 - 61));
  ASSERT_TRUE(c.ReportAudit(Context::Background(), {}).has_value());
  EXPECT_EQ(fake_.IssuedTokens(), 1);
  clock_.Advance(std::chrono::seconds(2));  // 59 s left
  ASSERT_TRUE(c.ReportAudit(Context::Background(), {}).has_value());
  // This call repeats the request at the same clock time and must use the refreshed token, which
  // is why /authToken is seen once and not twice.
  ASSERT_TRUE(c.ReportAudit(Context::Background(), {}).has_value());
  EXPECT_EQ(fake_.IssuedTokens(), 2);
  EXPECT_EQ(fake_.ReceivedAt("/authToken").size(), 1u);
}

TEST_F(BackendTest, LoadedCredentialsRefreshFirstAndKeepRefreshTokenWhenReplyHasNone) {
  Enroll();
  fake_.SetRefreshToken("");
  // Starts without an app id, so Load() has to supply it from the file. No ID token is stored
  // there, so the first IDToken() call must refresh and gets id-token-2.
  auth::Manager m("", fake_.url(), dir_ / "credentials", TrustTestCA(), &clock_);
  ASSERT_TRUE(m.Load().has_value());
  EXPECT_EQ(m.AppID(), "app-1");
  auto t = m.IDToken(Context::Background());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, "id-token-2");
  // The old refresh token must survive a reply that brings none; otherwise the device could not
  // sign in again after a restart.
  EXPECT_THAT(test::ReadFile(dir_ / "credentials"), HasSubstr("rt-secret-1"));
}

TEST_F(BackendTest, RevokedDeviceFailsClosedWithoutRequestOrSecret) {
  Enroll();
  fake_.Revoke();
  // Moves past the token's one-hour life. Without this the cached token would still serve and the
  // revocation would not be noticed by the client.
  clock_.Advance(std::chrono::hours(2));
  auto c = Client();
  auto st = c.GetDecisions(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "id-token: authToken http 401");
  EXPECT_TRUE(fake_.ReceivedAt("/getDecisions").empty());
  EXPECT_EQ(test::ReadFile(ledger_path_), "");  // no request, no ledger line
  auth::Manager none("", fake_.url(), dir_ / "missing", TrustTestCA(), &clock_);
  EXPECT_EQ(none.IDToken(Context::Background()).error().message(), "no refresh token (not enrolled)");
}

TEST(ExpiryTest, UnusableLifetimesAreAnHour) {
  // The whole string has to be a positive number: "12x" is not read as 12 but falls back to 3600
  // like the others.
  for (const char* s : {"0", "-5", "abc", "", "12x"}) EXPECT_EQ(auth::ParseExpiry(s).count(), 3600) << s;
  EXPECT_EQ(auth::ParseExpiry("90").count(), 90);
}

TEST(DetectTest, TableOrderOncePerPathDirectoriesOnly) {
  test::TempDir home;
  test::MkdirAll(home / ".openclaw/skills");
  test::MkdirAll(home / ".gemini");
  test::WriteFile(home / ".cursor", "not a dir");
  // The home is passed twice, yet each path is reported once. Creating .openclaw/skills also
  // creates .openclaw, so two created trees give three finds, while .cursor is skipped as a plain
  // file.
  auto d = auth::Detect({home.path(), home.path()});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Label, "OpenClaw Skills");
  EXPECT_EQ(d[1].Label, "OpenClaw");
  EXPECT_EQ(d[2].Path, home / ".gemini");
}

TEST_F(BackendTest, EveryRequestLeavesOneLedgerLineWithoutTokenOrBody) {
  Enroll();
  auto c = Client("");
  ASSERT_TRUE(c.AckDecision(Context::Background(), "case-1", "applied").has_value());
  ASSERT_TRUE(c.GetConfig(Context::Background()).has_value());
  fake_.SetReply("/reportQuarantine", {500, "not json"});
  backend::QuarantineReport q{
      .ID = "q1", .TS = "t", .Path = "/p", .Reason = "r", .RedactedDiff = "+secret line"};
  auto st = c.ReportQuarantine(Context::Background(), q);
  ASSERT_FALSE(st.has_value());
  // The parentheses stay empty because the reply is not JSON; its text is not quoted in the error.
  EXPECT_EQ(st.error().message(), "/reportQuarantine http 500 ()");
  // The HTTP status also travels as an error code in its own category, so callers can tell
  // statuses apart without parsing the message.
  EXPECT_EQ(st.error().code(), std::error_code(500, backend::APIStatusCategory()));

  auto cfg_req = fake_.ReceivedAt("/getConfig").at(0);
  EXPECT_EQ(cfg_req.body, R"({"arch":"amd64","platform":"linux-amd64"})");  // no version: no key
  EXPECT_EQ(cfg_req.Header("content-type"), "application/json");
  EXPECT_EQ(cfg_req.Header("authorization"), "Bearer id-token-1");

  std::string ledger = test::ReadFile(ledger_path_);
  auto lines = Lines(ledger);
  ASSERT_EQ(lines.size(), 3u);
  // This body is 35 bytes long, the number expected in the ledger line. The hash lets someone
  // match a line to a known body although the body itself is not logged.
  std::string ack_body = R"({"id":"case-1","outcome":"applied"})";
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(R"(20[0-9-]+T[0-9:]+Z endpoint=/ackDecision bytes=35 sha256=)" +
                                      Sha256Hex(ack_body) + " status=200"));
  EXPECT_THAT(lines[2], HasSubstr("endpoint=/reportQuarantine bytes="));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" status=500"));
  for (const char* secret : {"id-token", "rt-secret", "code-secret", "secret line", "case-1"})
    EXPECT_THAT(ledger, Not(HasSubstr(secret)));
  struct stat st2 {};
  ASSERT_EQ(::stat(ledger_path_.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 0777, 0644u);
}

TEST_F(BackendTest, WireBodies) {
  Enroll();
  auto c = Client();
  // The setting stays in the client and shows up in the /getConfig body; the heartbeat and
  // evaluate bodies below do not carry it.
  c.SetEngineSupport({false, "CPU nicht unterstützt"});
  ASSERT_TRUE(c.GetConfig(Context::Background()).has_value());
  ASSERT_TRUE(c.Heartbeat(Context::Background(), {}).has_value());
  ASSERT_TRUE(c.Evaluate(Context::Background(), "/p/CLAUDE.md", "+x").has_value());
  ASSERT_TRUE(c.DeathPing(Context::Background()).has_value());
  EXPECT_EQ(
      fake_.ReceivedAt("/getConfig").at(0).body,
      R"({"agentVersion":"v1.7.1","arch":"amd64","engineSupported":false,"engineUnsupportedReason":"CPU nicht unterstützt","platform":"linux-amd64"})");
  // A heartbeat goes to the same endpoint as an audit report and is marked by its flag. With no
  // events the list is sent as null, not as [].
  EXPECT_EQ(fake_.ReceivedAt("/reportAudit").at(0).body,
            R"({"agentVersion":"v1.7.1","events":null,"heartbeat":true,"platform":"linux-amd64"})");
  EXPECT_EQ(fake_.ReceivedAt("/evaluate").at(0).body, R"({"path":"/p/CLAUDE.md","unified":"+x"})");
  EXPECT_EQ(fake_.ReceivedAt("/deviceDeathPing").at(0).body, "{}");

  backend::QuarantineReport q{.ID = "i",
                              .TS = "t",
                              .Path = "p",
                              .Reason = "r",
                              .Danger = 0.5,
                              .RedactedDiff = "d",
                              .OriginalHash = "h",
                              .Grounded = false,
                              .EvidenceLen = 3,
                              .ChunkCount = 2};
  // The keys follow the declaration order of the struct, unlike the request bodies above, whose
  // keys are sorted.
  EXPECT_EQ(
      backend::EncodeQuarantineReport(q),
      R"({"id":"i","ts":"t","path":"p","reason":"r","danger":0.5,"redactedDiff":"d","originalHash":"h","grounded":false,"evidenceLen":3,"chunkCount":2})");
  EXPECT_EQ(
      backend::EncodeAuditEvents({{.TS = "t", .Action = "allow", .Path = "<p>", .Reason = "r", .Danger = 0}}),
      R"({"events":[{"ts":"t","action":"allow","path":"\u003cp\u003e","reason":"r","danger":0.0}]})");
}

TEST_F(BackendTest, StatusHandling) {
  Enroll();
  auto c = Client();
  fake_.SetReply("/ackDecision", {204, ""});
  fake_.SetReply("/evaluate", {429, R"({"error":"daily_limit"})"});
  fake_.SetReply("/getAgentRegistry", {302, ""});
  auto ack = c.AckDecision(Context::Background(), "a", "b");
  ASSERT_FALSE(ack.has_value());
  // Even 204 counts as a failure for an acknowledgement, although it belongs to the 2xx group.
  EXPECT_EQ(ack.error().message(), "/ackDecision http 204 ()");
  // A 429 whose body says daily_limit is turned into a sentence for the user instead of the usual
  // "http 429" form.
  EXPECT_EQ(
      c.Evaluate(Context::Background(), "p", "u").error().message(),
      "Daily limit reached (2,000 checks per device) \u2014 protection paused until midnight UTC; changes are "
      "reverted as a precaution.");
  auto reg = c.GetRegistry(Context::Background());
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().code(), std::error_code(302, backend::APIStatusCategory()));  // redirects are not followed
}

TEST_F(BackendTest, HostileRepliesAreErrors) {
  Enroll();
  auto c = Client();
  // Every reply has status 200, so the error has to come from reading the body. The deep case
  // nests 100000 arrays and must end in an error, not exhaust the stack.
  struct Case {
    const char* name;
    test::Reply reply;
  } cases[] = {
      {"wrong type", {200, R"({"decisions":[{"id":5,"status":"approved"}]})"}},
      {"not a list", {200, R"({"decisions":{"id":"x"}})"}},
      {"not an object", {200, R"([1,2])"}},
      {"cut off", {200, R"({"decisions":[{"id":"x")"}},
      {"deep", {200, std::string(100000, '[') + std::string(100000, ']')}},
      {"over the cap", {200, R"({"decisions":[)", "application/json", false, backend::kMaxReply + 1}},
  };
  for (auto& tc : cases) {
    fake_.SetReply("/getDecisions", tc.reply);
    auto r = c.GetDecisions(Context::Background());
    EXPECT_FALSE(r.has_value()) << tc.name;
  }
  // One field of the wrong type rejects the whole reply: a string where a list of paths belongs
  // must not pass as a profile without paths.
  fake_.SetReply("/getConfig", {200, R"({"profiles":[{"name":"p","paths":"/not/a/list"}]})"});
  EXPECT_FALSE(c.GetConfig(Context::Background()).has_value());
  fake_.SetReply("/evaluate", {200, R"({"danger":"high"})"});
  EXPECT_FALSE(c.Evaluate(Context::Background(), "p", "u").has_value());
}

TEST_F(BackendTest, UnreachableBackendLeavesNetworkErrorLine) {
  Enroll();
  test::TempDir d;
  // A port nothing listens on: the one the fake had is still busy, so open and close another server.
  std::string dead;
  {
    test::FakeServer s([](const test::Received&) { return test::Reply{}; });
    dead = s.url();
  }
  // The manager still points at the running fake, so a token is available and only the request
  // itself fails. That is what puts a network-error line into the ledger.
  backend::HTTP c(dead, manager_, ledger_, "v1", TrustTestCA(), &clock_);
  ASSERT_FALSE(c.AckDecision(Context::Background(), "x", "y").has_value());
  std::string body = R"({"id":"x","outcome":"y"})";
  EXPECT_THAT(
      test::ReadFile(ledger_path_),
      HasSubstr("endpoint=/ackDecision bytes=24 sha256=" + Sha256Hex(body) + " status=network-error\n"));
}

// A backend that announces more body than it sends and then closes the connection.
class CutShortServer {
 public:
  // Port 0 is left in the address, so the kernel picks a free one and getsockname reads it back
  // for the URL. The thread serves a single connection and then ends.
  explicit CutShortServer(std::string partial) : partial_(std::move(partial)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::jthread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Announces 4096 bytes more than it sends; the close that follows is what the client sees as
      // a body cut short.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(partial_.size() + 4096) + "\r\n\r\n" + partial_;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~CutShortServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still waiting in accept. The socket is closed only
    // after the join, so the thread cannot touch a descriptor number that has been reused.
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  std::string partial_;
  int fd_ = -1;
  std::string url_;
  std::jthread thread_;
};

// Hands out a constant token, so a client can send requests without any sign-in.
struct FixedToken : backend::TokenSource {
  Result<std::string> IDToken(const Context&) override { return std::string("tok"); }
};

TEST_F(BackendTest, CutOffBodyOverTCPIsAnError) {
  // The part that arrives is complete, valid JSON. The parser would accept it, so the error must
  // come from the missing bytes.
  CutShortServer srv(R"({"decisions":[{"id":"0123","status":"approved"}]})");
  backend::HTTP c(srv.url(), std::make_shared<FixedToken>(), ledger_, "v1");
  auto r = c.GetDecisions(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(http::Fault::kBody)) << r.error().message();
  // The request body "{}" is 2 bytes. The request was sent, so it is in the ledger even though the
  // reply was unusable.
  EXPECT_THAT(test::ReadFile(ledger_path_), HasSubstr("endpoint=/getDecisions bytes=2 sha256="));
}

TEST(DecodeTest, RemoteConfigKeepsAbsentSwitchesAbsent) {
  auto rc = backend::DecodeRemoteConfig(
      R"({"profiles":[{"name":"a","paths":["/x","/y"]}],"thresholds":{"dangerBlock":0.8},"notifications":{"agentNotice":false},
          "autoProtect":false,"otel":{"enabled":true,"authHeader":"k"},"generation":7,"modelManifest":{"x":1}})");
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  auto c = configsync::Convert(*rc);
  EXPECT_EQ(configsync::ProtectedPathCount(c), 2u);
  EXPECT_EQ(c.Thresholds.DangerBlock, 0.8);
  // Absent and false must stay apart: DesktopToasts was not sent and has no value, while
  // AgentNotice was sent as false and holds it.
  EXPECT_FALSE(c.Notifications.DesktopToasts.has_value());
  EXPECT_EQ(c.Notifications.AgentNotice, false);
  EXPECT_EQ(c.AutoProtect, false);
  EXPECT_FALSE(c.ProtectAllMd.has_value());
  EXPECT_FALSE(c.ExternalCheck.has_value());
  ASSERT_TRUE(c.Otel.has_value());
  EXPECT_EQ(c.Otel->AuthHeader, "k");
  EXPECT_EQ(c.Generation, 7);
  EXPECT_THAT(rc->Raw, HasSubstr("modelManifest"));
  auto none = backend::DecodeRemoteConfig("{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(configsync::Convert(*none).AutoProtect.has_value());
}

class FakeConfigClient : public backend::Client {
 public:
  // What GetConfig returns; a test sets it before each Fetch. The other methods just succeed with
  // empty results.
  Result<backend::RemoteConfig> next;
  Status AckDecision(const Context&, const std::string&, const std::string&) override { return Ok(); }
  Result<backend::Verdict> Evaluate(const Context&, const std::string&, const std::string&) override {
    return {};
  }
  Result<backend::RemoteConfig> GetConfig(const Context&) override { return next; }
  Result<std::vector<backend::ResolvedDecision>> GetDecisions(const Context&) override { return {}; }
  Result<discovery::Registry> GetRegistry(const Context&) override { return {}; }
  Result<backend::HeartbeatResult> Heartbeat(const Context&,
                                             const std::vector<backend::AuditEvent>&) override {
    return {};
  }
  Status ReportAudit(const Context&, const std::vector<backend::AuditEvent>&) override { return Ok(); }
  Status ReportDiscovered(const Context&, const std::vector<discovery::Found>&) override { return Ok(); }
  Status ReportQuarantine(const Context&, const backend::QuarantineReport&) override { return Ok(); }
  Status UploadTrainingSamples(const Context&, const std::vector<backend::TrainingSample>&) override {
    return Ok();
  }
};

// Builds one profile with the given number of distinct paths: Remote(2, 1) holds /srv/p0 and
// /srv/p1 at generation 1.
backend::RemoteConfig Remote(int paths, int64_t generation) {
  backend::RemoteConfig rc;
  rc.Profiles.push_back({"p", {}});
  for (int i = 0; i < paths; ++i) rc.Profiles[0].Paths.push_back("/srv/p" + std::to_string(i));
  rc.Generation = generation;
  return rc;
}

TEST(ConfigSyncTest, ShrinkGuard) {
  struct Case {
    int paths;
    int64_t generation;
    size_t want_paths;
  } cases[] = {
      {3, 7, 5},             // fewer paths, same generation: the cache holds
      {3, 6, 5}, {3, 8, 3},  // newer generation may shrink
      {9, 2, 9},             // more paths at a lower generation are accepted
      {5, 7, 5},
  };
  // Each row gets its own directory and syncer, so it starts from a cache of 5 paths at generation
  // 7. Fewer paths need a higher generation: 3 paths at 7 leave 5 in force, 3 at 8 are taken.
  for (const auto& tc : cases) {
    test::TempDir d;
    FakeConfigClient client;
    configsync::Syncer s(&client, d / "config.cache.json");
    client.next = Remote(5, 7);
    ASSERT_TRUE(s.Fetch(Context::Background()).has_value());
    client.next = Remote(tc.paths, tc.generation);
    auto got = s.Fetch(Context::Background());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(configsync::ProtectedPathCount(*got), tc.want_paths) << tc.paths << "@" << tc.generation;
    // The cache must agree with the returned config; otherwise a refused shrink could take effect
    // at the next outage.
    EXPECT_EQ(configsync::ProtectedPathCount(*s.Cached()), tc.want_paths);
  }
}

TEST(ConfigSyncTest, OutageUsesCacheAndWithoutOneFails) {
  test::TempDir d;
  FakeConfigClient client;
  configsync::Syncer s(&client, d / "config.cache.json");
  client.next = std::unexpected(Error("down"));
  auto none = s.Fetch(Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "get-config failed and there is no cache: down");
  // The client still reports an outage here, so a damaged cache must give an error, not an empty
  // config that protects nothing.
  test::WriteFile(d / "config.cache.json", "{corrupt");
  EXPECT_FALSE(s.Fetch(Context::Background()).has_value());
  // A successful fetch replaces the damaged file, and the later outage is then answered from it
  // with the same 2 paths.
  client.next = Remote(2, 1);
  ASSERT_TRUE(s.Fetch(Context::Background()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((d / "config.cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  client.next = std::unexpected(Error("down"));
  auto cached = s.Fetch(Context::Background());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(configsync::ProtectedPathCount(*cached), 2u);
}

}  // namespace
}  // namespace wm
