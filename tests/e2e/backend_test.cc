// The enrolment, egress and cloud-mode daemon against a fake backend on loopback.

#include "fakes/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil.h"

namespace wm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a temporary tree with its own data, configuration and home directories, plus a
// fake backend that knows one app id and code. The program runs as a separate process and learns
// of both only through its environment, so what one run saves in the data directory is there for
// the next.
class EnrollE2E : public ::testing::Test {
 protected:
  EnrollE2E() {
    for (const char* d : {"data", "etc", "home"}) test::MkdirAll(dir_ / d);
    fake_.SetEnrollment("app-e2e", "code-e2e-secret");
  }
  std::map<std::string, std::string> Env() const {
    return {{"WYVERNMOAT_DATA_DIR", dir_ / "data"},
            {"WYVERNMOAT_CONFIG_DIR", dir_ / "etc"},
            {"HOME", dir_ / "home"},
            {"WYVERNMOAT_BACKEND_URL", fake_.url()}};
  }
  test::RunResult Run(const std::string& word) { return test::Run(test::Binary(), {word}, Env()); }

  // Both members are constructed before the constructor body uses them.
  test::TempDir dir_;
  test::FakeBackend fake_{false};  // plain http is allowed to 127.0.0.1 only
};

TEST_F(EnrollE2E, EnrolWritesCredentialsAndDeviceMode) {
  // Replaces the enrolment set by the constructor, adding a mode with outer blanks and a capital
  // letter. The devicemode file must hold plain "private", so the value has to be trimmed and
  // lowercased on the way.
  fake_.SetEnrollment("app-e2e", "code-e2e-secret", " Private ");
  test::WriteFile(dir_ / "etc/enroll", R"({"appId":"app-e2e","code":"code-e2e-secret"})", 0600);
  // Planted so that its absence after the run proves that enrolling removed it.
  test::WriteFile(dir_ / "data/standdown.state", "paused");
  auto r = Run("re-enroll");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Private mode enabled — daemon will contact the network at most once every 30 days (plus opt-in "
            "analytics).\nEnrollment successful. Refresh token saved at " +
                (dir_ / "data/credentials") + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(dir_ / "data/credentials"), R"({"appId":"app-e2e","refreshToken":"rt-secret-1"})");
  EXPECT_EQ(test::ReadFile(dir_ / "data/devicemode"), "private");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/standdown.state"));
  // One success takes exactly two calls, the enrolment and then the sign-in, with no repeats.
  EXPECT_EQ(fake_.ReceivedAt("/enroll").size(), 1u);
  EXPECT_EQ(fake_.ReceivedAt("/authSignIn").size(), 1u);
}

TEST_F(EnrollE2E, FailuresNameNoSecret) {
  struct Case {
    const char* file;  // nullptr: no enroll file
    const char* want;
  } cases[] = {
      {nullptr, "read enroll file ("},
      {R"({"appId":"app-e2e","code":"code-e2e-secret)", "parse enroll file: "},
      {R"({"appId":"app-e2e","code":""})", "enroll file requires appId and code\n"},
      {R"({"appId":"app-e2e","code":"code-e2e-wrong"})", "enroll failed: enroll http 403\n"},
  };
  for (const auto& tc : cases) {
    // The result is ignored because the first case has no file to remove.
    std::remove((dir_ / "etc/enroll").c_str());
    if (tc.file) test::WriteFile(dir_ / "etc/enroll", tc.file, 0600);
    auto r = Run("enroll");
    EXPECT_EQ(r.status, 1) << tc.want;
    EXPECT_THAT(r.err, HasSubstr(tc.want));
    // "code-e2e" starts both the right and the wrong code, so one check covers all rows, including
    // the cut-off JSON, which a parse error might quote.
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("code-e2e")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/credentials"));
  }
  // Only the wrong code reached the backend.
  EXPECT_EQ(fake_.received().size(), 1u);
}

TEST_F(EnrollE2E, EgressPrintsOlderGenerationFirst) {
  auto r = Run("egress");
  EXPECT_EQ(r.status, 0);
  // Which requests the ledger covers, and where the evaluations went instead (not said yet here).
  EXPECT_EQ(r.out,
            "No request has been sent to the management backend (the only requests this ledger lists).\n"
            "Evaluations: not known (the daemon has not said). Requests to a local model or an on-premises "
            "server are not in this ledger.\n");
  test::MkdirAll(dir_ / "data/notify");
  test::WriteFile(dir_ / "data/notify/egress.log.1", "old\n");
  auto one = Run("egress");
  // Once there are entries, standard output holds the ledger alone and the explanation moves to
  // standard error.
  EXPECT_EQ(one.out, "old\n");
  EXPECT_TRUE(one.err.starts_with("The ledger above lists every request sent to the management backend.\n"))
      << one.err;
  test::WriteFile(dir_ / "data/notify/egress.log", "new\n");
  EXPECT_EQ(Run("egress").out, "old\nnew\n");
}

TEST_F(EnrollE2E, CloudDaemonFetchesConfigurationAndRecordsEgress) {
  // A real enrolment comes first, so that the daemon finds credentials in the same data directory.
  test::WriteFile(dir_ / "etc/enroll", R"({"appId":"app-e2e","code":"code-e2e-secret"})", 0600);
  ASSERT_EQ(Run("enroll").status, 0);
  test::MkdirAll(dir_ / "home/proj");
  // The stand-down token is planted here for the leak check at the end; generation 3 must turn up
  // in the cached file.
  fake_.SetReply("/getConfig", {200, R"({"profiles":[{"name":"p","paths":[")" + (dir_ / "home/proj") +
                                         R"("]}],"generation":3,"standdownToken":"sd-secret"})"});
  test::Daemon d(test::Binary(), {"daemon"}, Env());
  // Waiting for the request and then for the cache file shows which of the two steps failed.
  ASSERT_TRUE(test::WaitFor([&] { return !fake_.ReceivedAt("/getConfig").empty(); }));
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(dir_ / "data/config.cache.json"); }));
  EXPECT_THAT(test::ReadFile(dir_ / "data/config.cache.json"), HasSubstr("\"generation\":3"));
  // The daemon is stopped before its error output and the ledger are examined, so the checks below
  // also cover what it wrote while shutting down.
  EXPECT_EQ(d.Stop(), 0) << d.err();
  auto eg = test::Run(test::Binary(), {"egress"}, Env());
  EXPECT_THAT(eg.out, HasSubstr("endpoint=/getConfig bytes="));
  EXPECT_THAT(eg.out + d.err(), Not(HasSubstr("rt-secret")));
  EXPECT_THAT(eg.out + d.err(), Not(HasSubstr("id-token")));
  EXPECT_THAT(eg.out + d.err(), Not(HasSubstr("sd-secret")));
}

}  // namespace
}  // namespace wm
