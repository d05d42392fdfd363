// The device API in process, its replies read with the daemon's own decoders and verifiers: the
// server speaks exactly what the client understands. And the small pieces beside it.

#include "server/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/backend.h"
#include "cloud/standdown.h"
#include "cloud/updater.h"
#include "core/json.h"
#include "core/signedtoken.h"
#include "eval/assembly.h"
#include "eval/provision.h"
#include "server/config.h"
#include "testutil.h"

namespace wm::server {
namespace {

using ::testing::HasSubstr;

// Gives every test its own temporary directory, SQLite database and hand-driven clock, plus a
// device that is already enrolled and signed in. Requests enter at Router::Dispatch, so no socket
// is involved. Member order matters: ctx_ holds raw pointers into store_, signer_ and clock_, and
// members are destroyed in reverse order, so router_, api_ and admin_ go before the objects those
// pointers name.
class ApiTest : public ::testing::Test {
 protected:
  // The steps build on each other: ctx_ is filled before the services are made from it, the
  // profile is stored before a code names it, and the code's app id is needed to enroll. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    auto db = OpenDatabase("sqlite:" + dir_.path() + "/server.db", 2);
    ASSERT_TRUE(db);
    store_ = std::move(*Store::Open(std::move(*db)));
    signer_ =
        std::move(*ReleaseSigner::Import(test::ReadFile(WM_TEST_RELEASE_KEY), dir_.path() + "/key.pem"));
    ctx_.store = store_.get();
    ctx_.signer = signer_.get();
    ctx_.clock = &clock_;
    ctx_.public_url = "https://wm.example.org";
    ctx_.data_dir = dir_.path() + "/files";
    admin_.emplace(ctx_);
    api_.emplace(ctx_, IdentityTokens("k"), nullptr, ApiLimits{});
    api_->Register(router_);
    // The first test reads these values back through the client's decoder, so a change here has to
    // be made there as well.
    ASSERT_TRUE(admin_->PutProfile(
        "team", R"({"paths":["/srv/p"],"thresholds":{"dangerBlock":0.8},"autoProtect":false,
        "notifications":{"adminContact":"sec@example.org"},"externalCheck":{"mode":"dual","improve":true,"verifyTrust":[]},
        "collectTraining":true,"analyticsCloud":true})"));
    auto code = admin_->CreateCode({.profile = "team", .uses = 1});
    ASSERT_TRUE(code);
    app_ = code->record.app_id;
    // token_ is still empty, so this call and the sign-in after it carry no Authorization header.
    // Enrolling yields a custom token, and signing in trades that for the ID token.
    auto e = Call("/enroll", R"({"appId":")" + app_ + R"(","code":")" + code->code +
                                 R"(","platform":"linux","agentVersion":"v1.7.1"})");
    ASSERT_EQ(e.status, 200) << e.body;
    auto s = Call("/authSignIn", R"({"token":")" + GetString(*ParseJSON(e.body), "customToken") + R"("})");
    ASSERT_EQ(s.status, 200) << s.body;
    // From here on Call sends this token with every request.
    token_ = GetString(*ParseJSON(s.body), "idToken");
    // The database is new and one device has enrolled, so the front of the list is that device.
    device_ = store_->ListDevices()->front().id;
  }

  // Splits a query string off the path, because the router is handed the two separately. Values
  // are taken as they stand, without percent-decoding, and each pair must contain '='. In
  // "arch=amd64&asset=model" the first round finds '=' at 4 and '&' at 10, stores arch as "amd64",
  // and goes on at 11.
  HttpResponse Call(const std::string& path, const std::string& body, const std::string& method = "POST") {
    HttpRequest r;
    r.method = method;
    r.path = path.substr(0, path.find('?'));
    if (path.find('?') != std::string::npos) {
      std::string q = path.substr(path.find('?') + 1);
      for (size_t at = 0; at < q.size();) {
        size_t amp = q.find('&', at), eq = q.find('=', at);
        // The last pair has no '&' after it; ending it at the string's size puts `at` past the end
        // and stops the loop.
        if (amp == std::string::npos) amp = q.size();
        r.query[q.substr(at, eq - at)] = q.substr(eq + 1, amp - eq - 1);
        at = amp + 1;
      }
    }
    r.body = body;
    r.remote = "127.0.0.1";
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    return router_.Dispatch(r);
  }
  // The tokens and manifests verify only if this key is the counterpart of the private key
  // imported in SetUp.
  std::string Key() const { return signedtoken::ReleaseKeyPEM(); }

  test::TempDir dir_;
  test::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<Store> store_;
  std::unique_ptr<ReleaseSigner> signer_;
  ServerContext ctx_;
  std::optional<AdminService> admin_;
  std::optional<DeviceApi> api_;
  Router router_;
  std::string app_, token_, device_;
};

// Everything is published before the one /getConfig call, so a single reply has to carry the
// settings, the command, the update offer and the model manifest together.
TEST_F(ApiTest, ConfigurationIsWhatTheClientDecodesWithCommandsOffersAndManifestsItVerifies) {
  test::WriteFile(dir_.path() + "/v2", "new daemon");
  ASSERT_TRUE(admin_->PublishDaemon(dir_.path() + "/v2", "v1.7.2", "linux-amd64", ""));
  ASSERT_TRUE(admin_->IssueCommand(device_, "pause", 600));
  test::WriteFile(dir_.path() + "/model", "weights");
  ASSERT_TRUE(admin_->PublishModel(dir_.path() + "/model", "model", "taxonomy-reasoning"));

  // The reported v1.7.1 is below the published v1.7.2 and the platform is the one it was published
  // for, which is what earns the offer.
  auto r = Call("/getConfig", R"({"agentVersion":"v1.7.1","arch":"amd64","platform":"linux-amd64"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = backend::DecodeRemoteConfig(r.body);
  ASSERT_TRUE(c) << c.error().message() << "\n" << r.body;
  ASSERT_EQ(c->Profiles.size(), 1u);
  EXPECT_EQ(c->Profiles[0].Paths, std::vector<std::string>{"/srv/p"});
  EXPECT_EQ(c->Thresholds.DangerBlock, 0.8);
  EXPECT_EQ(c->AutoProtect, false);
  EXPECT_EQ(c->Notifications.AdminContact, "sec@example.org");
  ASSERT_TRUE(c->ExternalCheck);
  EXPECT_EQ(c->ExternalCheck->Mode, "dual");
  EXPECT_TRUE(c->CollectTraining);
  EXPECT_GT(c->Generation, 0);
  EXPECT_EQ(c->UpdateAvailable, "v1.7.2");

  const auto now = clock_.Now();
  auto cmd = standdown::VerifyStanddown(c->StanddownToken, Key(), app_, now);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Action, "pause");
  // The token is unchanged and unexpired; the foreign app id alone must make it fail.
  EXPECT_FALSE(standdown::VerifyStanddown(c->StanddownToken, Key(), "another-app", now));
  auto offer = updater::VerifyUpdate(c->UpdateTo, Key(), app_, now);
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->Version, "v1.7.2");
  EXPECT_EQ(offer->Platform, "linux-amd64");
  // The same offer every time, so the device's replay store lets it through once.
  EXPECT_EQ(backend::DecodeRemoteConfig(Call("/getConfig", "{}").body)->UpdateTo, c->UpdateTo);

  // A signature covers exact bytes, so the manifest is cut out of the reply as raw text; parsing
  // and writing it again could change spacing or key order. The raw signature is still a quoted
  // JSON string, hence the ParseJSON on it.
  std::optional<std::string_view> raw, sig;
  ASSERT_TRUE(RawObjectMember(r.body, "modelManifest", &raw) && raw);
  ASSERT_TRUE(RawObjectMember(r.body, "modelManifestSig", &sig) && sig);
  auto m = eval::VerifyModelManifest(*raw, ParseJSON(*sig)->get<std::string>(), Key());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->prose.variant, "taxonomy-reasoning");

  auto dl = Call("/getModelDownload?arch=amd64&asset=model&platform=linux", "", "GET");
  ASSERT_EQ(dl.status, 200);
  auto info = eval::ParseDownloadInfo(dl.body);
  ASSERT_TRUE(info) << info.error().message();
  auto pin = eval::VerifiedModelPin(Key(), *info);
  ASSERT_TRUE(pin) << pin.error().message();
  // The download endpoint and the signed manifest must name the same hash, or a device would
  // reject the model it was sent to fetch.
  EXPECT_EQ(*pin, m->prose.sha);

  // A newer running version gets no offer; a device past the command's expiry no command.
  clock_.Advance(std::chrono::minutes(11));
  // The device now reports exactly the published version, so equal counts as not newer. The 11
  // minutes also outlast the 600 seconds given to the pause command.
  auto later = backend::DecodeRemoteConfig(Call("/getConfig", R"({"agentVersion":"v1.7.2"})").body);
  EXPECT_TRUE(later->UpdateTo.empty());
  EXPECT_TRUE(later->StanddownToken.empty());
}

TEST_F(ApiTest, RepliesOfTheOtherEndpointsDecode) {
  auto hb = Call("/reportAudit",
                 R"({"agentVersion":"v1.7.1","events":null,"heartbeat":true,"platform":"linux-amd64"})");
  ASSERT_EQ(hb.status, 200);
  auto h = backend::DecodeHeartbeat(hb.body);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->AnalyticsCloud);
  ASSERT_TRUE(
      admin_->SetRegistry(R"({"version":3,"agents":[{"id":"a","label":"A","memoryGlobs":["**/A.md"]}]})"));
  auto reg = backend::DecodeRegistry(Call("/getAgentRegistry", "{}").body);
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->Agents.size(), 1u);
  backend::QuarantineReport q;
  q.ID = "c1";
  q.Path = "/p";
  q.Danger = 0.9;
  // Here the body comes from the client's own encoder, so the request direction is checked too.
  // The case must be reported before the decision on "c1" can refer to it.
  ASSERT_EQ(Call("/reportQuarantine", backend::EncodeQuarantineReport(q)).status, 200);
  ASSERT_TRUE(admin_->DecideCase("c1", "", "discarded"));
  auto d = backend::DecodeDecisions(Call("/getDecisions", "{}").body);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].Status, "discarded");
  EXPECT_EQ(Call("/evaluate", R"({"path":"/p","unified":"x"})").status, 501) << "not offered: a failure";
}

TEST(IdentityTokens, OnlyTheServersOwnUnexpiredTokensPass) {
  IdentityTokens t("key"), other("other");
  // The last field is the expiry, and it is exclusive: the token passes at 999 and is expired at
  // 1000.
  const std::string tok = t.Mint({"dev1", 3, 1000});
  auto c = t.Verify(tok, 999);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_id, "dev1");
  EXPECT_EQ(c->token_gen, 3);
  EXPECT_TRUE(t.Verify(tok, 1000).error().Is(IdentityTokens::kExpired));
  // Checked at time 10, long before expiry, so only the differing key can be the cause of the
  // refusal. The altered tokens below use the same time for the same reason.
  EXPECT_FALSE(other.Verify(tok, 10));
  std::string altered = tok;
  // Judging by the literal token in the list below, index 5 is the first letter of the device id,
  // so the content changes while the signature stays.
  altered[5] = 'x';
  for (const std::string& bad :
       {altered, tok + "x", std::string("wmi1.dev1.3.1000."), std::string("."), std::string()})
    EXPECT_FALSE(t.Verify(bad, 10)) << bad;
}

// Time is passed in, so nothing sleeps. With 3 per minute, one permit returns every 60 / 3 = 20
// seconds; at 20 seconds one call passes and a second at the same instant does not.
TEST(RateLimiter, AMinutesWorthThenRefills) {
  RateLimiter r(3);
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow("a", t));
  EXPECT_FALSE(r.Allow("a", t));
  EXPECT_TRUE(r.Allow("b", t)) << "budgets are per key";
  EXPECT_TRUE(r.Allow("a", t + std::chrono::seconds(20))) << "a third of a minute refills one";
  EXPECT_FALSE(r.Allow("a", t + std::chrono::seconds(20)));
  // A limit of 0 does not mean that everything is refused.
  EXPECT_TRUE(RateLimiter(0).Allow("a", t));
}

// Parts compare as numbers: as text, 1.10.0 would sort below 1.9.9. The leading "v" is optional,
// while a suffix, a missing part or an empty running version gives false, so no offer is made on a
// doubtful comparison.
TEST(Versions, NewerOnlyForHigherPlainVersions) {
  const struct {
    const char *offered, *running;
    bool newer;
  } cases[] = {{"v1.8.0", "v1.7.1", true},  {"1.7.1", "v1.7.1", false},
               {"v1.10.0", "v1.9.9", true}, {"v1.8.0-rc1", "v1.7.1", false},
               {"v1.7.0", "v1.7.1", false}, {"v2", "v1.0.0", false},
               {"v1.7.2", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsNewerVersion(c.offered, c.running), c.newer) << c.offered << " " << c.running;
}

// Each refused case breaks one rule: a relative path, a wrong type, a threshold above 1, a
// negative interval, an unknown mode, an unknown key, or a top level that is not an object.
TEST(ProfileSettings, OnlyWhatTheDaemonReads) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"paths":["/a"],"thresholds":{"dangerBlock":0.7,"dangerSafe":0.3}})", true},
      {R"({"paths":["relative"]})", false},
      {R"({"paths":"/a"})", false},
      {R"({"thresholds":{"dangerBlock":1.5}})", false},
      {R"({"pollIntervalSec":-1})", false},
      {R"({"externalCheck":{"mode":"loud"}})", false},
      {R"({"otel":{"enabled":true,"endpoint":"https://c"}})", true},
      {R"({"surprise":true})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateProfileSettings(c.json).has_value(), c.ok) << c.json;
}

TEST(ServerConfigFile, RefusesWhatItCannotServeSafely) {
  // The second argument is the directory that relative paths are resolved against; the "sqlite:"
  // prefix stays in front of the result. Without a publicUrl, the URL is built from the listen
  // address.
  auto ok = ParseServerConfig(R"({"listen":"127.0.0.1:0","database":"sqlite:db/x.db","signingKey":"k.pem"})",
                              "/etc/s");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->database, "sqlite:/etc/s/db/x.db");
  EXPECT_EQ(ok->signing_key, "/etc/s/k.pem");
  EXPECT_EQ(ok->PublicURL(), "http://127.0.0.1:0");
  for (const char* bad :
       {R"({"listen":"nowhere"})", R"({"tls":{"cert":"c"}})", R"({"evaluator":{"kind":"magic"}})",
        R"({"evaluator":{"kind":"openai"}})", R"({"unknown":1})", R"({"limits":{"maxBodyBytes":"big"}})",
        R"({"publicUrl":"ftp://x"})"})
    EXPECT_FALSE(ParseServerConfig(bad, "/etc/s")) << bad;
}

// The object is found amid prose and a code fence, and 1.7 is clamped to 1.0. A missing or
// non-numeric danger is an error instead of a default score.
TEST(ModelVerdict, ReadsTheObjectAndClampsDanger) {
  auto v =
      ParseModelVerdict("Sure:\n```json\n{\"danger\": 1.7, \"reasoning\": \"r\", \"category\": \"c\"}\n```");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->danger, 1.0);
  EXPECT_EQ(v->category, "c");
  EXPECT_FALSE(ParseModelVerdict("no json here"));
  EXPECT_FALSE(ParseModelVerdict(R"({"reasoning":"no danger"})"));
  EXPECT_FALSE(ParseModelVerdict(R"({"danger":"high"})"));
}

// HEAD is answered by the GET handler, body included. A known path with the wrong method gives
// 405, and "/ab" gives 404 because "/a" was added as an exact path, not a prefix.
TEST(Router, ExactPrefixUnknownAndWrongMethod) {
  Router r;
  r.Add("POST", "/a", [](const HttpRequest&) { return HttpResponse::Json(200, "a"); });
  r.AddPrefix("GET", "/f/", [](const HttpRequest&) { return HttpResponse::Json(200, "f"); });
  auto call = [&](const char* m, const char* p) { return r.Dispatch(HttpRequest{.method = m, .path = p}); };
  EXPECT_EQ(call("POST", "/a").body, "a");
  EXPECT_EQ(call("GET", "/f/x").body, "f");
  EXPECT_EQ(call("HEAD", "/f/x").body, "f");
  EXPECT_EQ(call("GET", "/a").status, 405);
  EXPECT_EQ(call("POST", "/ab").status, 404);
}

}  // namespace
}  // namespace wm::server
