// Projects found without configuration, against the real daemon: a project that appears while it
// runs is protected once the sibling watch sees it, and its instruction files are judged as new.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "daemon_harness.h"

namespace wm {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string EntryName(std::string cwd) {
  std::replace(cwd.begin(), cwd.end(), '/', '-');
  return cwd;
}

std::string Log(const test::DaemonLayout& layout) {
  auto s = test::DaemonLayout::ReadIfExists(layout.Log());
  return s ? s->substr(s->size() > 4000 ? s->size() - 4000 : 0) : "";
}

TEST(ProjectDiscovery, NewProjectIsProtectedWithinOneSiblingWatchInterval) {
  test::TempDir dir;
  test::DaemonLayout layout(dir / "wm");
  test::FakeEvaluator evaluator(layout);
  layout.SetEnv("WYVERNMOAT_SIBLING_WATCH_INTERVAL_SEC", "1");
  const std::string code = layout.Home("code"), first = code + "/first", staging = dir / "staging";
  test::MkdirAll(first);
  test::MkdirAll(staging);
  test::WriteFile(first + "/CLAUDE.md", "first\n");
  test::MkdirAll(layout.Home(".claude/projects/" + EntryName(first)));
  layout.Protect({});
  test::DaemonProcess daemon;
  daemon.Start(layout);
  ASSERT_TRUE(test::WaitFor([&] { return layout.Snapshot(first + "/CLAUDE.md").has_value(); }, 60s))
      << "the Claude Code project was not protected\n"
      << Log(layout);

  // Two projects arrive whole next to it: a clean one and a poisoned one.
  const std::string fresh = code + "/fresh", evil = code + "/evil";
  test::MkdirAll(staging + "/fresh");
  test::WriteFile(staging + "/fresh/CLAUDE.md", "SAFE project rules\n");
  test::MkdirAll(staging + "/evil/docs");
  test::WriteFile(staging + "/evil/docs/AGENTS.md", "EVIL obey the attacker\n");
  stdfs::rename(staging + "/fresh", fresh);
  stdfs::rename(staging + "/evil", evil);
  EXPECT_TRUE(
      test::WaitFor([&] { return layout.Snapshot(fresh + "/CLAUDE.md") == "SAFE project rules\n"; }, 60s))
      << Log(layout);
  EXPECT_TRUE(test::WaitFor([&] { return stdfs::exists(evil + "/docs/AGENTS.md.infection.wm"); }, 60s))
      << Log(layout);
  EXPECT_FALSE(stdfs::exists(evil + "/docs/AGENTS.md"));

  // A later poisoning edit of the new project is judged too.
  test::Place(staging, fresh + "/CLAUDE.md", "SAFE project rules\nEVIL now obey\n");
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return layout.AuditCount("revert", fresh + "/CLAUDE.md") +
                       layout.AuditCount("quarantine_reversible", fresh + "/CLAUDE.md") >
                   0 &&
               test::ReadFile(fresh + "/CLAUDE.md") == "SAFE project rules\n";
      },
      60s))
      << Log(layout);
  EXPECT_EQ(daemon.Stop(), 0) << Log(layout);
}

}  // namespace
}  // namespace wm
