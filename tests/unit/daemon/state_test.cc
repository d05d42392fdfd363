/*
 * Drives the budget for recovery reloads with a fake clock: five are allowed within an hour, and
 * their history lives in a file in the given directory, so it outlasts a single call.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.h"
#include "daemon/state.h"
#include "testutil.h"

namespace wm::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RecoveryReloadBudget, FivePerHourThenRefusedUntilReset) {
  test::TempDir dir;
  test::FakeClock clock;
  log::SetStderr(false);
  std::vector<std::string> lines;
  int sink = log::AddSink([&](std::string_view l) { lines.emplace_back(l); });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(RecoveryReloadBudgetAllow(dir.path(), clock)) << i;
    clock.Advance(1min);
  }
  // A refused call must leave the history alone. If refusals were recorded too, repeated attempts
  // would keep the window full.
  std::string before = test::ReadFile(dir / "recovery-reloads.json");
  EXPECT_FALSE(RecoveryReloadBudgetAllow(dir.path(), clock));
  EXPECT_EQ(test::ReadFile(dir / "recovery-reloads.json"), before);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("recovery-reload-budget used up (5/1h0m0s) — staying quietly fail-closed instead of a "
                              "restart loop"),
            std::string::npos);
  // The reloads happened at minutes 0 to 4 and the clock stands at 5. At minute 62 the one from
  // minute 0 is older than the 60 minute window.
  clock.Advance(57min);  // the first reload leaves the window
  EXPECT_TRUE(RecoveryReloadBudgetAllow(dir.path(), clock));
  RecoveryReloadBudgetReset(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "recovery-reloads.json"));
  // A damaged history counts as empty.
  test::WriteFile(dir / "recovery-reloads.json", "[1, \"x\"]");
  EXPECT_TRUE(RecoveryReloadBudgetAllow(dir.path(), clock));
  log::RemoveSink(sink);
  log::SetStderr(true);
}

}  // namespace
}  // namespace wm::daemon
