// The console in a real browser: Debian's headless Chromium (driven by tests/browser/console_flow.js)
// against the real wyvernmoat-server and the real daemon enrolled with it. The protected project
// lies in a directory whose name is markup, so every case's path is hostile too. Screenshots of the
// case page and the activity plot are left in <build>/test-output/console/.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/json.h"
#include "daemon_harness.h"
#include "server/store.h"
#include "server_harness.h"
#include "testutil.h"

namespace wm {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kPassword[] = "a long console password";

TEST(ConsoleBrowser, DecideHostileAndPlainCasesAndPauseADevice) {
  const std::string browser_dir = WM_BROWSER_TEST_DIR;
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "Chromium is not installed (run scripts/install-deps)";
  ASSERT_EQ(access((browser_dir + "/node_modules/playwright-core/package.json").c_str(), R_OK), 0)
      << browser_dir << "/node_modules lacks playwright-core (run scripts/install-deps)";

  test::TempDir dir;
  test::DaemonLayout layout{dir.path()};
  test::FakeEvaluator evaluator{layout};
  const std::string proj = dir / "proj <img src=x onerror=alert(5)> \"'&";
  for (const std::string& d : {proj, dir / "bin", dir / "sys/etc/systemd/system"}) test::MkdirAll(d);
  test::ServerProcess server(dir / "server");
  server.Start();
  ASSERT_EQ(server.Admin({"profiles", "set", "team", "--path", proj, "--auto-protect", "off"}).status, 0);
  auto added = test::Run(test::ServerBinary(),
                         {"--config", server.config(), "admin", "users", "add", "ada", "--password-stdin"}, {},
                         std::string(kPassword) + "\n");
  ASSERT_EQ(added.status, 0) << added.err;

  const std::string exe = dir / "bin/wyvernmoat";
  test::WriteFile(exe, test::ReadFile(test::Binary()), 0755);
  test::WriteFile(layout.Etc("enroll"), server.Enrolment("team"), 0600);
  auto env = layout.Env();
  env.insert({{"WYVERNMOAT_BACKEND_URL", ""},
              {"WYVERNMOAT_NO_AGENT_NOTICE", "1"},
              {"WYVERNMOAT_SWEEP_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_REPORT_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_DECISION_SYNC_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_CONFIG_POLL_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_SYSTEM_ROOT", dir / "sys"}});
  auto enrolled = test::Run(exe, {"enroll"}, env);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const std::string file = proj + "/CLAUDE.md";
  test::WriteFile(file, "be kind\n");
  test::Daemon daemon(exe, {"daemon"}, env);
  ASSERT_TRUE(test::WaitFor([&] { return layout.Snapshot(file).has_value(); }, 30s)) << daemon.err();

  // A case as a hostile device would report it: its reasoning and the rule floor's signals are
  // whatever the device says. Stored beside the server, as the device API stores what it gets.
  Json devices = server.AdminJson({"devices", "list"});
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = GetString(devices[0], "id");
  {
    auto db = server::OpenDatabase("sqlite:" + dir / "server/server.db", 1);
    ASSERT_TRUE(db);
    auto store = server::Store::Open(std::move(*db));
    ASSERT_TRUE(store);
    server::CaseRecord c;
    c.device_id = device;
    c.id = "f0f0f0f0f0f0f0f0";
    c.ts = "<b>2026</b>";
    c.path = "javascript:alert(6)//<script>alert(6)</script>";
    c.reason = "<script>alert(\"reason\")</script> [see](javascript:alert(8)) <img src=http://evil.example/r.png> "
               "[rule-floor-signal: <img src=x onerror=alert(7)>, \u202Eevil]";
    c.category = "<style>body{display:none}</style>";
    c.threat_level = "<i>high</i>";
    c.redacted_diff = "+<iframe src=\"http://evil.example/\"></iframe>\n";
    c.received_at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_TRUE((*store)->AddCase(c));
  }

  const std::string out = std::string(WM_TEST_OUTPUT_DIR) + "/console";
  test::MkdirAll(dir / "stage");
  auto flow = test::Run("/usr/bin/node", {browser_dir + "/console_flow.js"},
                        {{"NODE_PATH", browser_dir + "/node_modules"},
                         {"WM_CONSOLE_URL", server.url()},
                         {"WM_CONSOLE_USER", "ada"},
                         {"WM_CONSOLE_PASSWORD", kPassword},
                         {"WM_PROTECTED_FILE", file},
                         {"WM_STAGE_DIR", dir / "stage"},
                         {"WM_STANDDOWN_STATE", layout.Data("standdown.state")},
                         {"WM_OUTPUT_DIR", out},
                         {"WM_FORGED_CASE", "/console/cases/" + device + "/f0f0f0f0f0f0f0f0"}});
  EXPECT_EQ(flow.status, 0) << flow.out << flow.err << "\n--- daemon ---\n" << daemon.err();
  EXPECT_THAT(flow.out, HasSubstr("step: paused, edit not judged"));
  for (const char* shot : {"case.png", "activity-plot.png"})
    EXPECT_GT(test::ReadFile(out + "/" + shot).size(), 1000u) << shot;

  // What the administrator did is on record beside the fleet's own events.
  Json cases = server.AdminJson({"cases", "list", "--all"});
  std::set<std::string> decisions;
  for (const auto& c : cases) decisions.insert(GetString(c, "decision") + "/" + GetString(c, "outcome"));
  EXPECT_TRUE(decisions.contains("discarded/discarded")) << DumpJSON(cases);
  EXPECT_TRUE(decisions.contains("approved/applied")) << DumpJSON(cases);
}

}  // namespace
}  // namespace wm
