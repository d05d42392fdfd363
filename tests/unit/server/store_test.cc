// One storage suite, run against SQLite and against a real PostgreSQL server the test starts.

#include "server/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "postgres.h"
#include "testutil.h"

namespace wm::server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Each test runs once per engine and gets a database of its own, so no test sees rows of another.
// Tests talk to the store alone and pass every time as a plain number, which makes expiry exact
// without a clock.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (Postgres()) {
      pg_ = test::PostgresServer::Start();
      // Skipping here also skips the test body, so a machine without PostgreSQL still runs the
      // SQLite half.
      if (!pg_) GTEST_SKIP() << "PostgreSQL is not installed";
      url_ = pg_->CreateDatabase();
    } else {
      // Nothing here makes the "db" directory, so opening the database has to.
      url_ = "sqlite:" + dir_.path() + "/db/server.db";
    }
    store_ = Reopen();
    ASSERT_TRUE(store_);
    // The codes made by AddCode name this profile, so it has to be there before any of them.
    ASSERT_TRUE(store_->PutProfile("team", R"({"paths":["/srv/p"]})", 100));
  }
  bool Postgres() const { return std::string(GetParam()) == "postgres"; }
  // Opens the same URL again, which is how a test sees what a restarted server would find. A
  // failure is recorded and gives null, so callers assert on the result before they use it.
  std::unique_ptr<Store> Reopen() {
    auto db = OpenDatabase(url_, 4);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return nullptr;
    auto s = Store::Open(std::move(*db));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // A code for profile "team" with uses, expiring at 1000; its secret is "code-" + id.
  void AddCode(const std::string& id, int64_t uses, const std::string& app = "app") {
    // uses stands twice, as the number granted and the number left. The store gets "hash-" + id,
    // and Enroll below presents the same string.
    CodeRecord c{id, app, "team", "cloud", uses, uses, 1000, false, 10};
    ASSERT_TRUE(store_->AddCode(c, "hash-" + id));
  }
  // The default time 50 lies well before the 1000 at which the codes expire. The sign-in token is
  // "signin-" + device and lasts 300 from the enrolment.
  Result<DeviceRecord> Enroll(const std::string& code, const std::string& device, int64_t now = 50,
                              const std::string& app = "app") {
    DeviceRecord fresh;
    fresh.id = device;
    fresh.detected = "[]";
    return store_->Enroll("hash-" + code, app, fresh, "signin-" + device, now + 300, now);
  }
  // Enrols device with its own code and a case "case-<device>".
  void DeviceWithCase(const std::string& device) {
    AddCode(device, 1);
    ASSERT_TRUE(Enroll(device, device));
    CaseRecord c;
    c.device_id = device;
    c.id = "case-" + device;
    c.path = "/home/x/CLAUDE.md";
    c.received_at = 60;
    ASSERT_TRUE(store_->AddCase(c));
  }

  // The store is declared last and so closes first, while the PostgreSQL server or the directory
  // it works on still exists.
  test::TempDir dir_;
  std::unique_ptr<test::PostgresServer> pg_;
  std::string url_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, SchemaMigratesOnceAndRefusesANewerOne) {
  EXPECT_EQ(store_->SchemaVersion().value(), kSchemaVersion);
  // Closed before the second open, so that what the new store reads has to come from the database
  // and not from memory.
  store_.reset();
  auto again = Reopen();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SchemaVersion().value(), kSchemaVersion);
  EXPECT_EQ(again->GetProfile("team")->settings, R"({"paths":["/srv/p"]})") << "data survives a reopen";
  // Plants a version far above kSchemaVersion beside the row that is there, as a newer server
  // would have left it. Opening then has to go by the highest version and refuse, since this code
  // cannot know what the newer schema means.
  ASSERT_TRUE(again->db().Transact(true, [](SqlTx& tx) -> Status {
    auto r = tx.Exec("INSERT INTO schema_version (version) VALUES (?)", {int64_t{99}});
    if (!r) return Fail(r.error());
    return Ok();
  }));
  again.reset();
  auto db = OpenDatabase(url_, 1);
  ASSERT_TRUE(db);
  auto newer = Store::Open(std::move(*db));
  ASSERT_FALSE(newer);
  EXPECT_THAT(newer.error().message(), ::testing::HasSubstr("newer than this server knows"));
}

TEST_P(StoreTest, EnrolmentCodesServeTheirUsesAndNothingElse) {
  AddCode("two", 2);
  AddCode("gone", 1);
  ASSERT_TRUE(store_->RevokeCode("gone"));
  EXPECT_TRUE(Enroll("two", "d1"));
  EXPECT_TRUE(Enroll("two", "d2"));
  // Used up, revoked and unknown codes give the same error, so the caller cannot find out which
  // codes exist.
  const struct {
    const char* code;
    const char* device;
    int64_t now;
    const char* app;
  } refused[] = {
      {"two", "d3", 50, "app"},   // used up
      {"gone", "d4", 50, "app"},  // revoked
      {"nope", "d5", 50, "app"},  // unknown
  };
  for (const auto& r : refused) {
    auto d = Enroll(r.code, r.device, r.now, r.app);
    ASSERT_FALSE(d) << r.device;
    EXPECT_TRUE(d.error().Is(kNotFound)) << r.device;
  }
  AddCode("late", 5);
  // The expiry is exclusive: 1000 is already too late, while 999 below still serves.
  EXPECT_FALSE(Enroll("late", "d6", 1000)) << "expired at 1000";
  EXPECT_FALSE(Enroll("late", "d7", 50, "other-app")) << "another application id";
  EXPECT_TRUE(Enroll("late", "d8", 999));
  // Of the five uses of "late" only d8 took one, so four are left.
  auto codes = store_->ListCodes().value();
  for (const auto& c : codes)
    if (c.id == "late") EXPECT_EQ(c.uses_left, 4) << "refused attempts took no use";
  // d1, d2 and d8. A refused enrolment must not leave a device behind.
  EXPECT_EQ(store_->ListDevices()->size(), 3u);
}

// Several enrolments race for the last uses of one code (several server processes on PostgreSQL):
// exactly as many win as the code has uses.
TEST_P(StoreTest, RacingEnrolmentsNeverOverspendACode) {
  AddCode("race", 3);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // Eight threads for three uses, each with its own device id, so nothing but the code's count can
  // turn one away. If reading the count and lowering it were separate steps, two threads could
  // both take the last use.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (Enroll("race", "racer" + std::to_string(i))) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 3);
  // The losers left no device rows, so taking a use and adding the device succeed or fail
  // together.
  EXPECT_EQ(store_->ListDevices()->size(), 3u);
}

TEST_P(StoreTest, SignInOnceRefreshUntilRevoked) {
  AddCode("c", 1);
  ASSERT_TRUE(Enroll("c", "dev"));
  // The enrolment at 50 gave the token until 350, so 60 is in time.
  auto d = store_->SignIn("signin-dev", "refresh-1", 60);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->token_gen, 0);
  EXPECT_FALSE(store_->SignIn("signin-dev", "refresh-2", 60)) << "a sign-in token serves once";
  EXPECT_EQ(store_->DeviceByRefresh("refresh-1")->id, "dev");
  ASSERT_TRUE(store_->RevokeDevice("dev"));
  // The refresh token worked a moment ago; revoking the device is enough to end it.
  EXPECT_FALSE(store_->DeviceByRefresh("refresh-1"));
  auto revoked = store_->GetDevice("dev");
  EXPECT_EQ(revoked->status, "revoked");
  EXPECT_EQ(revoked->token_gen, 1) << "identity tokens issued before are void";
  AddCode("c2", 1);
  ASSERT_TRUE(Enroll("c2", "dev2", 50));
  // Enrolled at 50 plus 300 is 350, so 351 is too late. The token was never used, which leaves its
  // age as the only reason.
  EXPECT_FALSE(store_->SignIn("signin-dev2", "refresh-3", 351)) << "sign-in tokens expire";
}

// A device reaches only its own cases: deciding, listing and acknowledging go through the device id.
TEST_P(StoreTest, CasesBelongToTheirDevice) {
  DeviceWithCase("a");
  DeviceWithCase("b");
  // The case exists, but under another device, and the answer is the same as for a case that does
  // not exist.
  EXPECT_TRUE(store_->DecideCase("a", "case-b", "approved", 70).error().Is(kNotFound));
  ASSERT_TRUE(store_->DecideCase("b", "case-b", "approved", 70));
  EXPECT_FALSE(store_->DecideCase("b", "case-b", "discarded", 71)) << "decided once";
  // Pending means decided but not yet acknowledged. The failed attempt through device a must not
  // have queued anything for it.
  EXPECT_TRUE(store_->PendingDecisions("a")->empty());
  EXPECT_THAT(store_->PendingDecisions("b").value(), ElementsAre(Pair("case-b", "approved")));
  EXPECT_TRUE(store_->AckDecision("a", "case-b", "applied", 80).error().Is(kNotFound));
  EXPECT_TRUE(store_->AckDecision("b", "case-a", "applied", 80).error().Is(kNotFound)) << "undecided";
  ASSERT_TRUE(store_->AckDecision("b", "case-b", "applied", 80));
  // A device may repeat an acknowledgement whose answer it never got, so the repeat succeeds, but
  // its differing outcome "stale" is not taken over.
  ASSERT_TRUE(store_->AckDecision("b", "case-b", "stale", 81)) << "a repeated acknowledgement is no error";
  auto b = store_->FindCases("case-b", "").value();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].outcome, "applied") << "the first acknowledgement stands";
  EXPECT_TRUE(store_->PendingDecisions("b")->empty());
  // A case reported again keeps what it had.
  CaseRecord again = b[0];
  again.path = "/other";
  ASSERT_TRUE(store_->AddCase(again));
  EXPECT_EQ(store_->FindCases("case-b", "b")->front().path, "/home/x/CLAUDE.md");
  // Prefixes are text, not patterns.
  EXPECT_TRUE(store_->FindCases("case%", "")->empty());
  EXPECT_EQ(store_->FindCases("case-", "")->size(), 2u);
}

// Text goes in and comes out byte for byte, whatever it holds: statements are parameterised.
TEST_P(StoreTest, TextIsStoredVerbatim) {
  DeviceWithCase("v");
  // Quotes, comment marks, both placeholder styles, backslashes, LIKE wildcards, characters beyond
  // ASCII, a NUL and a long text. The NUL entry needs its length of 8, since the literal would
  // otherwise end at "nul".
  const std::string texts[] = {
      "'; DROP TABLE devices; --",
      "\" OR 1=1 --",
      "?",
      "$1",
      "\\x00\\'",
      "100% _under_",
      "Grüße 👋 \u2028",
      std::string("nul\0byte", 8),
      std::string(100000, 'x'),
  };
  int i = 0;
  for (const auto& t : texts) {
    CaseRecord c;
    c.device_id = "v";
    c.id = "verbatim-" + std::to_string(++i);
    c.path = t;
    c.reason = t;
    c.redacted_diff = t;
    c.category = t;
    ASSERT_TRUE(store_->AddCase(c)) << i;
    auto got = store_->FindCases(c.id, "v");
    ASSERT_TRUE(got && got->size() == 1) << i;
    // PostgreSQL text cannot hold a NUL, so there the value ends before it: "nul". In the other
    // texts find gives npos and substr keeps the whole.
    const std::string want = Postgres() ? t.substr(0, t.find('\0')) : t;
    EXPECT_EQ(got->front().path, want) << i;
    EXPECT_EQ(got->front().reason, want) << i;
    EXPECT_EQ(got->front().redacted_diff, want) << i;
    ASSERT_TRUE(store_->AddAudit("v", {{"k" + std::to_string(i), t, t, t, t, t, t, 0.5, 1}})) << i;
  }
  // The device table is still there with its single row, whatever the texts said.
  EXPECT_EQ(store_->ListDevices()->size(), 1u);
  EXPECT_EQ(store_->ListAudit("v", 100)->size(), std::size(texts));
}

TEST_P(StoreTest, AuditBatchesSentAgainAreStoredOnce) {
  AddCode("c", 1);
  ASSERT_TRUE(Enroll("c", "dev"));
  std::vector<AuditRecord> batch = {{"k1", "t", "allow", "/p", "r", "", "", std::nullopt, 1},
                                    {"k2", "t", "revert", "/p", "r", "cat", "high", 0.9, 1}};
  // AddAudit returns how many records were new. The first batch gives 2; sent again with k3 added
  // it gives 1, because k1 and k2 are recognised by their keys.
  EXPECT_EQ(store_->AddAudit("dev", batch).value(), 2);
  batch.push_back({"k3", "t", "allow", "/q", "r", "", "", std::nullopt, 2});
  EXPECT_EQ(store_->AddAudit("dev", batch).value(), 1);
  auto all = store_->ListAudit("dev", 10).value();
  ASSERT_EQ(all.size(), 3u);
  // k2 is the middle one of three, so this holds whether the list runs from the oldest or from the
  // newest.
  EXPECT_EQ(all[1].danger, 0.9);
  EXPECT_FALSE(all[0].danger.has_value());
}

TEST_P(StoreTest, GenerationsOnlyGrowAndCommandsExpire) {
  // Compared with greater-than and not with fixed numbers: what matters is that the generation
  // grows with each change.
  const int64_t g1 = store_->GetProfile("team")->generation;
  ASSERT_TRUE(store_->PutProfile("team", R"({"paths":[]})", 200));
  const int64_t g2 = store_->GetProfile("team")->generation;
  EXPECT_GT(g2, g1);
  AddCode("c", 1);
  auto d = Enroll("c", "dev");
  ASSERT_TRUE(d);
  EXPECT_GT(d->generation, g2);
  ASSERT_TRUE(store_->PutProfile("other", "{}", 300));
  ASSERT_TRUE(store_->SetDeviceProfile("dev", "other"));
  // Moving to another profile has to raise the device's generation, or the change would look like
  // nothing new.
  EXPECT_GT(store_->GetDevice("dev")->generation, d->generation);
  EXPECT_FALSE(store_->SetDeviceProfile("dev", "missing"));
  EXPECT_FALSE(store_->DeleteProfile("other")) << "in use";

  EXPECT_EQ(store_->LastCommandIat("dev").value(), 0);
  // Both commands are unexpired at 550, so the newer one wins. c2 runs until 601 and is gone at
  // 601 itself, and by then c1 has expired as well, so nothing is active.
  ASSERT_TRUE(store_->AddCommand({"c1", "dev", "pause", "tok1", 500, 600, 500}));
  ASSERT_TRUE(store_->AddCommand({"c2", "dev", "resume", "tok2", 501, 601, 501}));
  EXPECT_EQ(store_->LastCommandIat("dev").value(), 501);
  EXPECT_EQ(store_->ActiveCommand("dev", 550).value()->token, "tok2");
  EXPECT_FALSE(store_->ActiveCommand("dev", 601).value().has_value());
  EXPECT_EQ(store_->GetDevice("dev")->last_command, "resume");
}

TEST_P(StoreTest, ReleasesByKindPlatformAndProfile) {
  ASSERT_TRUE(store_->AddRelease({"r1", "daemon", "v1.0.1", "linux-amd64", "", "", "aa", 1, "", "", "", 10}));
  ASSERT_TRUE(
      store_->AddRelease({"r2", "daemon", "v1.0.2", "linux-amd64", "", "", "bb", 1, "", "", "team", 20}));
  ASSERT_TRUE(store_->AddRelease({"r3", "daemon", "v1.0.3", "linux-arm64", "", "", "cc", 1, "", "", "", 30}));
  // r2 is bound to "team" and is the newest for it. Another profile gets r1, which is bound to
  // none, and r3 is for a different platform.
  EXPECT_EQ(store_->LatestRelease("daemon", "linux-amd64", "team").value()->id, "r2");
  EXPECT_EQ(store_->LatestRelease("daemon", "linux-amd64", "other").value()->id, "r1");
  // No matching release is a successful answer without a value, not an error.
  EXPECT_FALSE(store_->LatestRelease("model", "", "team").value().has_value());
  EXPECT_EQ(store_->DaemonRelease("v1.0.3", "linux-arm64").value()->sha256, "cc");
  EXPECT_EQ(store_->ReleaseBySha("bb").value()->version, "v1.0.2");
  // The call counts and returns the new total, separately for each day, so a new date starts at 1
  // again.
  EXPECT_EQ(store_->CountEvaluation("dev", "2026-01-01").value(), 1);
  EXPECT_EQ(store_->CountEvaluation("dev", "2026-01-01").value(), 2);
  EXPECT_EQ(store_->CountEvaluation("dev", "2026-01-02").value(), 1);
}

// The name function puts the engine into the test name, so one engine can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

TEST(NumberPlaceholders, OutsideQuotesOnly) {
  // Statements are written with question marks, and PostgreSQL wants numbered parameters. A
  // question mark inside either kind of quotes is text and uses up no number, so the last one is
  // $2.
  EXPECT_EQ(NumberPlaceholders("SELECT ? , '?' , \"?\" , ?"), "SELECT $1 , '?' , \"?\" , $2");
}

}  // namespace
}  // namespace wm::server
