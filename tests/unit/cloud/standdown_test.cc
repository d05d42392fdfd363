/*
 * Exercises owner commands that arrive as signed tokens. The handler verifies a token, compares it
 * with the record of commands already seen, and then switches the gate and the state file or calls
 * the uninstall callback. Its result has three outcomes: an error for a refused or failed command,
 * false when the process carries on, and true after a successful uninstall. The order of recording
 * and acting differs between pausing and uninstalling, and two tests pin that down. The closing
 * tests cover the uninstall routine in a temporary tree and the function that runs external
 * programs.
 */
#include "cloud/standdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "fakes/signer.h"
#include "telemetry/timeline.h"
#include "testutil.h"

namespace wm::standdown {
namespace {

using ::testing::HasSubstr;

// The fake clock stands at this instant and the tokens' times are written relative to it, so
// expiry and replay results do not depend on the real time.
constexpr int64_t kNow = 1740787200;

class StanddownTest : public ::testing::Test {
 protected:
  // Signs whatever claims it is given, so a test can present a valid signature over unacceptable
  // contents.
  std::string Cmd(Json claims) const { return key_.Token(R"({"alg":"EdDSA"})", DumpJSON(claims)); }
  // The expiry is fixed at a minute after kNow, which leaves iat and the nonce to decide whether a
  // command is accepted.
  std::string Cmd(const std::string& action, int64_t iat, const std::string& nonce) const {
    return Cmd(
        Json{{"appId", "app"}, {"action", action}, {"iat", iat}, {"exp", kNow + 60}, {"nonce", nonce}});
  }
  // An empty key_pem builds a handler without a key. The callback reads uninstall_result_ through
  // the captured this when it runs, so a test can change the outcome between two commands on the
  // same handler.
  Handler Make(std::string key_pem) {
    return Handler(std::move(key_pem), "app", dir_.path(), &gate_, &clock_, &timeline_, [this] {
      ++uninstalls_;
      return uninstall_result_;
    });
  }
  std::string State() const { return test::ReadFile(dir_ / "standdown.state"); }

  test::TempDir dir_;
  const test::Signer& key_ = test::Signer::Release();
  test::FakeClock clock_;  // kNow
  runner::Gate gate_;
  timeline::Emitter timeline_{dir_ / "timeline", [] { return kNow; }};
  int uninstalls_ = 0;
  Status uninstall_result_ = Ok();
};

TEST_F(StanddownTest, VerificationNamesTheFault) {
  const auto now = std::chrono::system_clock::from_time_t(kNow);
  const Json good = {
      {"appId", "app"}, {"action", "pause"}, {"iat", kNow}, {"exp", kNow + 60}, {"nonce", "n"}};
  // Each case alters one claim of an otherwise valid set, so the message can be traced to that
  // claim.
  auto with = [&](const char* k, Json v) { return test::ClaimsWith(good, k, std::move(v)); };
  test::ExpectRefusals(
      {
          {with("action", "reboot"), R"(standdown: unknown action "reboot")"},
          {with("appId", "other"), "standdown: appId does not match"},
          {with("appId", nullptr), "standdown: appId does not match"},
          {with("exp", nullptr), "standdown: expired"},
          {with("exp", kNow - 1), "standdown: expired"},
          {with("nonce", nullptr), "standdown: the nonce is missing"},
          {with("action", 7), "standdown: parse the claims: "},
      },
      [&](const Json& claims) { return VerifyStanddown(Cmd(claims), key_.public_pem(), "app", now); });
  // The unaltered set is accepted, which shows that the refusals above come from the altered claim
  // and not from the base.
  EXPECT_TRUE(VerifyStanddown(Cmd(good), key_.public_pem(), "app", now).has_value());
}

TEST_F(StanddownTest, PauseAndResumeActOnceEach) {
  Handler h = Make(key_.public_pem());
  test::LogCapture logs;
  // The expected false is the value inside a successful result: the command was carried out and
  // the process goes on. A refusal would hold an error instead.
  ASSERT_EQ(h.Apply(Cmd("pause", kNow - 10, "p1")), false);
  EXPECT_TRUE(gate_.Paused());
  EXPECT_EQ(State(), "paused");
  EXPECT_EQ(logs.Count("standdown: PAUSE — watching stopped (owner command, appId=app)."), 1u);

  // The same command again, and an older one with a fresh nonce: replays, nothing changes.
  auto again = h.Apply(Cmd("pause", kNow - 10, "p1"));
  EXPECT_EQ(again.error().message(),
            "standdown: replay (nothing done): standdown-seen: the nonce was already used (replay)");
  gate_.SetPaused(false);  // so that a wrongly accepted command would show
  // The nonce r0 is unused, but iat kNow - 20 is not later than the kNow - 10 of the accepted
  // pause. A fresh nonce alone is therefore not enough.
  auto older = h.Apply(Cmd("resume", kNow - 20, "r0"));
  EXPECT_THAT(older.error().message(),
              HasSubstr("standdown-seen: iat " + std::to_string(kNow - 20) + " <= "));
  EXPECT_FALSE(gate_.Paused());
  // The gate was opened by hand, so the state file is what would reveal a resume that went
  // through.
  EXPECT_EQ(State(), "paused");

  gate_.SetPaused(true);
  // With iat kNow, later than kNow - 10, and a new nonce, this command passes both replay checks.
  ASSERT_EQ(h.Apply(Cmd("resume", kNow, "r1")), false);
  EXPECT_FALSE(gate_.Paused());
  EXPECT_EQ(State(), "active");
  // Both state changes are on the timeline.
  auto events = timeline::ReadAll(dir_ / "timeline").value();
  // ElementsAre demands exactly these two events in this order, so the refused commands must have
  // added none to the pause domain.
  std::vector<std::string> fps;
  for (const auto& e : events)
    if (e.Domain == "pause") fps.push_back(e.Fingerprint);
  EXPECT_THAT(fps, ::testing::ElementsAre(timeline::Fingerprint({"pause", "1"}),
                                          timeline::Fingerprint({"pause", "0"})));
}

TEST_F(StanddownTest, NoKeyOrNoTokenDoesNothingAndAnUnwritableStateIsNotCommitted) {
  Handler without = Make("");
  // Without a key even a correctly signed command is ignored, and the result is a plain false, not
  // an error.
  EXPECT_EQ(without.Apply(Cmd("pause", kNow, "p")), false);
  EXPECT_FALSE(gate_.Paused());
  Handler h = Make(key_.public_pem());
  EXPECT_EQ(h.Apply(""), false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "standdown.seen"));

  // A directory at this path makes writing the file fail even for root, whom permission bits would
  // not stop.
  test::MkdirAll(dir_ / "standdown.state");  // cannot be written
  EXPECT_FALSE(h.Apply(Cmd("pause", kNow, "p")).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "standdown.seen")) << "tried again once the state is writable";
  std::filesystem::remove(dir_ / "standdown.state");
  // Carries the same nonce and iat as the failed attempt. It is accepted because the failure left
  // no seen record behind.
  EXPECT_EQ(h.Apply(Cmd("pause", kNow, "p")), false);
  EXPECT_EQ(State(), "paused");
}

TEST_F(StanddownTest, UninstallIsCommittedBeforeItRunsAndAFailureKeepsTheProcess) {
  Handler h = Make(key_.public_pem());
  uninstall_result_ = Fail("systemctl kaputt");
  auto failed = h.Apply(Cmd("uninstall", kNow, "u1"));
  EXPECT_EQ(failed.error().message(), "standdown: uninstall: systemctl kaputt");
  // The command was recorded before the callback ran, so repeating it is a replay and the count
  // stays at 1. Trying again takes a new command, such as u2 with a later iat below.
  EXPECT_THAT(h.Apply(Cmd("uninstall", kNow, "u1")).error().message(), HasSubstr("(replay)"));
  EXPECT_EQ(uninstalls_, 1);
  uninstall_result_ = Ok();
  EXPECT_EQ(h.Apply(Cmd("uninstall", kNow + 1, "u2")), true);
  EXPECT_EQ(uninstalls_, 2);
}

TEST_F(StanddownTest, FileCommandIsReadTrimmedAndErrorsAreLogged) {
  Handler h = Make(key_.public_pem());
  test::LogCapture logs;
  EXPECT_FALSE(h.ApplyFile(dir_ / "missing.token"));
  // The line breaks and spaces around the token must be stripped before it is verified.
  test::WriteFile(dir_ / "standdown.token", "\n  " + Cmd("pause", kNow, "f1") + "  \n");
  EXPECT_FALSE(h.ApplyFile(dir_ / "standdown.token"));
  EXPECT_TRUE(gate_.Paused());
  // The replay logged here shows that the first call left the token file in place. ApplyFile
  // reports the error in the log and returns a plain false.
  EXPECT_FALSE(h.ApplyFile(dir_ / "standdown.token"));
  EXPECT_EQ(logs.Count("standdown(file): standdown: replay (nothing done): "), 1u);
}

TEST(SelfUninstall, DisablesTheServiceAndRemovesItsFilesButNotTheConfiguration) {
  test::TempDir dir;
  for (const char* d : {"data/vault", "etc", "sys/etc/systemd/system", "sys/etc/xdg/autostart"})
    test::MkdirAll(dir / d);
  test::WriteFile(dir / "data/vault/audit.log", "{}\n");
  test::WriteFile(dir / "wyvernmoat", "exe", 0755);
  SystemPaths sys{dir / "sys"};
  test::WriteFile(sys.Unit(), "unit");
  test::WriteFile(sys.Autostart(), "autostart");
  test::WriteFile(dir / "etc/enroll", "{}");
  std::vector<std::string> ran;
  // Joins each argument list into one line for comparison and then fails, so the files must be
  // removed whatever the tools report.
  auto runner = [&](const std::vector<std::string>& argv) -> Status {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    ran.push_back(line);
    return Fail("not here");  // every tool failing stops nothing
  };
  ASSERT_TRUE(SelfUninstall(dir / "data", dir / "wyvernmoat", runner, sys));
  // The order is part of the check: the service is disabled first, chattr clears the immutable
  // flag that would block changes to a file, and systemd rereads its units last.
  EXPECT_THAT(ran, ::testing::ElementsAre("systemctl disable --now wyvernmoat.service",
                                          "chattr -i " + (dir / "wyvernmoat"),
                                          "chattr -i " + sys.ConfigJSON(), "systemctl daemon-reload"));
  for (const std::string& gone : {dir / "data", dir / "wyvernmoat", sys.Unit(), sys.Autostart()})
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(dir / "etc/enroll"));
  // With no root given, the paths point at the real system.
  EXPECT_EQ(SystemPaths{}.Unit(), "/etc/systemd/system/wyvernmoat.service");
}

TEST(ExecRunner, ReportsTheExitStatus) {
  EXPECT_TRUE(ExecRunner({"true"}));
  EXPECT_EQ(ExecRunner({"false"}).error().message(), "false: exit status 1");
  // A program that cannot be started is an error as well, not only one that exits with a nonzero
  // status.
  EXPECT_FALSE(ExecRunner({"/nonexistent/tool"}).has_value());
}

}  // namespace
}  // namespace wm::standdown
