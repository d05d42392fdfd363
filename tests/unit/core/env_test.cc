/*
 * Checks how directories are made canonical, how the device mode is normalised and stored, and how
 * log lines are laid out; the working directory and the stderr logging changed on the way are put
 * back.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/fs.h"
#include "core/log.h"
#include "testutil.h"

namespace wm::env {
namespace {

TEST(CanonicalDir, ResolvesLinksAndKeepsMissingTail) {
  test::TempDir dir;
  test::MkdirAll(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(CanonicalDir(dir / "link"), dir / "real");
  // The part that exists is resolved, and the missing a/b is appended unchanged.
  EXPECT_EQ(CanonicalDir(dir / "link/a/b"), dir / "real/a/b");
  EXPECT_EQ(CanonicalDir(dir / "link/../real/./x"), dir / "real/x");
  EXPECT_EQ(CanonicalDir(""), "");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // A relative path is resolved against the working directory, so the test moves there first.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(CanonicalDir("link/new"), dir / "real/new");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(DeviceMode, NormalizeAndPersist) {
  struct {
    const char *in, *want;
  } cases[] = {{" Private \n", "private"}, {"PRIVATE", "private"}, {"", "cloud"},
               {"privat", "cloud"},         {"cloud", "cloud"},     {"private x", "cloud"}};
  // Case and outer white space are ignored; anything else that is not "private" falls back to
  // "cloud".
  for (auto& c : cases) EXPECT_EQ(NormalizeDeviceMode(c.in), c.want) << c.in;
  test::TempDir dir;
  EXPECT_EQ(LoadDeviceMode(dir.path()), "cloud");
  test::WriteFile(dir / "devicemode", "  Private \n");
  EXPECT_EQ(LoadDeviceMode(dir.path()), "private");
  ASSERT_TRUE(PersistDeviceMode(dir.path(), "PRIVATE"));
  EXPECT_EQ(test::ReadFile(dir / "devicemode"), "private");
}

TEST(Log, LinePrefixIsLocalDateTime) {
  log::SetStderr(false);
  std::string line;
  int sink = log::AddSink([&](std::string_view l) { line = l; });
  log::Printf("hello {}", 42);
  log::RemoveSink(sink);
  log::SetStderr(true);
  // "YYYY/MM/DD HH:MM:SS hello 42\n"
  ASSERT_EQ(line.size(), 20u + 8 + 1);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  // The prefix takes 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(line.substr(20), "hello 42\n");
}

}  // namespace
}  // namespace wm::env
