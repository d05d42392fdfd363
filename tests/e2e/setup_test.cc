// The setup commands as a user meets them: the real binary, writing into a home whose ".claude" the
// running daemon protects.

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_harness.h"

namespace wm {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(SetupCommands, MessagesAndExitStatuses) {
  test::TempDir dir;
  const std::map<std::string, std::string> env = {{"HOME", dir.path()}, {"SUDO_USER", ""}};
  auto wrong = test::Run(test::Binary(), {"setup-gemini", "--statusline-only"}, env);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "setup error: --statusline-only is only supported by setup-claude\n");
  auto skipped = test::Run(test::Binary(), {"setup-claude", "--statusline-only"}, env);
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.err, "status line skipped: Claude Code (~/.claude) not found — nothing to do\n");
  EXPECT_FALSE(stdfs::exists(dir / ".claude"));
  auto ok = test::Run(test::Binary(), {"setup-cursor"}, env);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err + ok.out, "");
  EXPECT_TRUE(stdfs::exists(dir / ".cursor/commands/wm.md"));
  auto unknown_user =
      test::Run(test::Binary(), {"setup-codex"}, {{"HOME", dir.path()}, {"SUDO_USER", "no-such-user-wm"}});
  EXPECT_EQ(unknown_user.status, 1);
  EXPECT_TRUE(unknown_user.err.starts_with("setup error: ")) << unknown_user.err;
}

TEST(SetupCommands, OwnFilesAreNotQuarantinedByTheRunningDaemon) {
  test::TempDir dir;
  test::DaemonLayout layout(dir / "wm");
  test::FakeEvaluator evaluator(layout);
  const std::string claude = layout.Home(".claude"), settings = claude + "/settings.json";
  test::MkdirAll(claude);
  test::WriteFile(settings, R"({"model":"opus"})");
  layout.Protect({});
  test::DaemonProcess daemon;
  daemon.Start(layout);
  ASSERT_TRUE(test::WaitFor([&] { return layout.Snapshot(settings).has_value(); }, 60s));

  const std::map<std::string, std::string> env = {{"HOME", layout.Home()}, {"SUDO_USER", ""}};
  ASSERT_EQ(test::Run(test::Binary(), {"setup-claude"}, env).status, 0);
  auto status_line = test::Run(test::Binary(), {"setup-claude", "--statusline-only"}, env);
  ASSERT_EQ(status_line.status, 0) << status_line.err;
  const std::string written = test::ReadFile(settings);
  ASSERT_NE(written.find(test::Binary() + " stats --statusline"), std::string::npos) << written;

  // The settings change is judged; whatever the verdict, the file keeps the entry.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        for (const auto& e : layout.Audit())
          if (e.Path == settings) return true;
        return false;
      },
      60s));
  EXPECT_EQ(test::ReadFile(settings), written);
  // The user's slash commands are protected too: the product's own are judged like any new file,
  // and, whatever the verdict, stay where they are as they were written.
  for (const char* name : {"wyvernmoat.md", "wm.md"}) {
    const std::string path = claude + "/commands/" + name;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          for (const auto& e : layout.Audit())
            if (e.Path == path) return true;
          return false;
        },
        60s))
        << path << "\n"
        << test::ReadFile(layout.Log());
    EXPECT_TRUE(stdfs::exists(path)) << path;
    EXPECT_FALSE(stdfs::exists(path + ".infection.wm")) << path;
    for (const auto& e : layout.Audit())
      if (e.Path == path) EXPECT_NE(e.Action, "revert") << path << ": " << e.Reason;
  }
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace wm
