#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/timefmt.h"
#include "protect/decisions.h"
#include "protect/vault.h"
#include "testutil.h"

namespace wm {
namespace {

TEST(Dispatch, UsageAndUnknownCommand) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{},
       2,
       "usage: wyvernmoat <daemon|enroll|status|stats|log|timeline|quarantine|notifier|egress|redact|"
       "training>\n"},
      {{"Daemon"}, 2, "unknown command: Daemon\n"},
      {{"frobnicate", "x"}, 2, "unknown command: frobnicate\n"},
      {{"--frobnicate"}, 2, "unknown command: --frobnicate\n"},
  };
  for (auto& c : cases) {
    auto r = test::Run(test::Binary(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Every entry is a fresh, empty directory tree: anything the program creates in it is a fault.
class CliTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"WYVERNMOAT_DATA_DIR", dir_ / "data"},
            {"WYVERNMOAT_CONFIG_DIR", dir_ / "etc"},
            {"HOME", dir_ / "home"}};
  }
  test::RunResult Wm(const std::vector<std::string>& args) { return test::Run(test::Binary(), args, Env()); }
  std::vector<std::string> Created() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) out.push_back(e.path());
    return out;
  }

  test::TempDir dir_;
};

TEST_F(CliTest, HelpAndVersionRunNothing) {
  const std::vector<std::string> commands = {"daemon", "status", "log", "quarantine", "notifier", "redact"};
  for (const char* word : {"--help", "-h", "help"}) {
    auto r = Wm({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, "");
    for (const auto& c : commands)
      EXPECT_NE(r.out.find("\n  " + c + " "), std::string::npos) << word << " " << c;
    EXPECT_EQ(r.out.find("__engine"), std::string::npos) << "the hidden command is not listed";
  }
  for (const auto& c : commands) {
    // Before anything runs: the daemon does not start, log does not print the log, redact does
    // not wait for standard input, and "-h" after other arguments counts as well.
    for (const auto& args : {std::vector<std::string>{c, "--help"}, std::vector<std::string>{c, "x", "-h"}}) {
      auto r = Wm(args);
      EXPECT_EQ(r.status, 0) << c;
      EXPECT_EQ(r.err, "") << c;
      EXPECT_TRUE(r.out.starts_with("usage: wyvernmoat " + c)) << r.out;
    }
    auto h = Wm({"help", c});
    EXPECT_TRUE(h.out.starts_with("usage: wyvernmoat " + c)) << h.out;
  }
  auto v = Wm({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("wyvernmoat v")) << v.out;
  EXPECT_EQ(Created(), std::vector<std::string>{});
}

TEST_F(CliTest, ReadOnlyCommandsOnAnEmptyMachineCreateNothingAndSaySo) {
  test::MkdirAll(dir_ / "data");
  const std::string none = "Noch nichts eingerichtet: kein Vault unter " + (dir_ / "data/vault") +
                           " (der Daemon lief hier noch nie).\n";
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // empty: not checked
  } cases[] = {
      // The inspection commands keep standard output to their report; the hint goes to stderr.
      {{"status", "ignored"},
       0,
       "Wyvernmoat Status\n  Total audit entries: 0\n  allow=0 revert=0 quarantine_reversible=0\n  Server: none\n",
       none},
      {{"log"}, 0, "", none},
      {{"quarantine"}, 0, "Keine offenen Quarantäne-Fälle.\n" + none, ""},
      {{"quarantine", "list"}, 0, "Keine offenen Quarantäne-Fälle.\n" + none, ""},
      {{"quarantine", "show", "abc"}, 1, "", ""},
      {{"quarantine", "discard", "abc"}, 1, "", ""},
  };
  for (auto& c : cases) {
    auto r = Wm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_EQ(Created(), std::vector<std::string>{dir_ / "data"});
}

// The exact output of the inspection commands on the files the daemon leaves.
TEST_F(CliTest, InspectionCommandsPrintTheirExactOutput) {
  const std::string data = dir_ / "data";
  test::MkdirAll(data + "/vault");
  auto v = vault::Vault::Open(data + "/vault").value();
  for (const char* a : {"allow", "quarantine_reversible", "decision_applied", "allow"}) {
    vault::AuditEntry e;
    e.Ts = "2025-03-01T00:00:00Z";
    e.Action = a;
    e.Path = std::string("/p/") + a;
    e.Reason = "why";
    ASSERT_TRUE(v.AppendAudit(e));
  }
  decisions::Store store(v.DecisionsPath());
  for (int i = 0; i < 4; ++i) {
    auto r = store.CreateWithMeta("/p/" + std::to_string(i), "h", "r", std::nullopt, {});
    ASSERT_TRUE(r);
    if (i == 3) ASSERT_TRUE(store.Update(r->ID, [](decisions::Record& rec) { rec.Status = "applied"; }));
  }
  // A fresh statistics file, a daemon whose last beat is 90 s old.
  const auto now = std::chrono::system_clock::now();
  test::WriteFile(data + "/stats.json",
                  R"({"blocked":2,"byCategory":{"b":1,"a":1},"byAction":{"quarantine":2},)"
                  R"("period":"2025-03","since":"2025-03-01T00:00:00Z","updatedAt":")" +
                      FormatRFC3339UTC(now) + "\"}");
  test::WriteFile(data + "/liveness.json", R"({"version":"v1.7.1","heartbeat":")" +
                                               FormatRFC3339UTC(now - std::chrono::seconds(90)) + "\"}");
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"status"},
       0,
       "Wyvernmoat Status\n  Total audit entries: 4\n  allow=2 revert=0 quarantine_reversible=1\n"
       "  \u26a0 3 offene Quarantäne-Fälle (siehe 'wyvernmoat quarantine list')\n  Server: none\n"},
      {{"log", "x"},
       0,
       "[allow] /p/allow \u2014 why\n[quarantine_reversible] /p/quarantine_reversible \u2014 why\n"
       "[decision_applied] /p/decision_applied \u2014 why\n[allow] /p/allow \u2014 why\n"},
      {{"stats", "--other"},
       0,
       "Wyvernmoat \u2014 this month (2025-03)\n  Total blocked: 2\n  By category:\n    a: 1\n    b: 1\n"},
      {{"stats", "--statusline"}, 0, "\U0001F6E1 Wyvernmoat \U0001F534 not running\n"},
      {{"timeline"},
       0,
       "Ferngesteuerte \u00c4nderungen \u2014 zuletzt gemeldeter Ist-Zustand:\n  (noch keine Ereignisse "
       "aufgezeichnet)\n\nVerlauf (neueste zuerst):\n"},
      {{"egress"},
       0,
       "Kein Egress protokolliert \u2014 der Daemon hat (noch) nicht nach Hause telefoniert.\n"},
      {{"redact"}, 0, ""},
  };
  for (auto& c : cases) {
    auto r = Wm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }

  // Without a statistics file --json prints zero counters, empty strings and null maps.
  std::filesystem::remove(data + "/stats.json");
  auto j = Wm({"stats", "--json"});
  EXPECT_EQ(j.out,
            "{\n  \"blocked\": 0,\n  \"byCategory\": null,\n  \"byAction\": null,\n  \"period\": \"\",\n  "
            "\"since\": \"\",\n  \"updatedAt\": \"\"\n}\n");
  // A damaged statistics file or an unreadable timeline fails with the reason.
  test::WriteFile(data + "/stats.json", "{broken");
  auto bad = Wm({"stats"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("stats: "), std::string::npos) << bad.err;
  test::MkdirAll(data + "/timeline/events.jsonl");
  auto tl = Wm({"timeline"});
  EXPECT_EQ(tl.status, 1);
  EXPECT_TRUE(tl.err.starts_with("timeline lesen fehlgeschlagen: ")) << tl.err;
  EXPECT_EQ(tl.out, "");
}

TEST_F(CliTest, RootCommandsRunAsAnotherUserSayTheyNeedRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  for (const char* c : {"daemon", "status", "log", "quarantine"}) {
    auto r =
        test::Run("/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", test::Binary(), c, "list"}, Env());
    EXPECT_EQ(r.status, 1) << c;
    EXPECT_EQ(r.err, std::string("wyvernmoat ") + c +
                         ": needs root (the daemon's files belong to root); try: sudo wyvernmoat " + c +
                         "\n");
    EXPECT_EQ(r.out, "");
  }
  // Help needs no rights, and redact none either.
  auto h = test::Run("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", test::Binary(), "status", "--help"},
                     Env());
  EXPECT_EQ(h.status, 0);
  auto r = test::Run("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", test::Binary(), "redact"}, Env(),
                     "plain\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "plain\n");
  EXPECT_EQ(Created(), std::vector<std::string>{});
}

}  // namespace
}  // namespace wm
