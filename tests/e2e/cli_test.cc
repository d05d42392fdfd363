#include <gtest/gtest.h>

#include "testutil.h"

namespace wm {
namespace {

TEST(Dispatch, UsageAndUnknownCommand) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2,
       "usage: wyvernmoat <daemon|enroll|status|stats|log|timeline|quarantine|notifier|egress|redact|"
       "training>\n"},
      {{"Daemon"}, 2, "unknown command: Daemon\n"},
      {{"frobnicate", "x"}, 2, "unknown command: frobnicate\n"},
  };
  for (auto& c : cases) {
    auto r = test::Run(test::Binary(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace wm
