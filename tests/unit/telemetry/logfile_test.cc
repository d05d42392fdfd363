/*
 * Checks a size-limited log writer that moves a full file to ".1", first at the exact limits and
 * then under four threads.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "telemetry/logfile.h"
#include "testutil.h"

namespace wm::logfile {
namespace {

TEST(RotatingWriter, RotatesBeforeTheLineThatWouldOverflow) {
  test::TempDir dir;
  std::string p = dir / "daemon.log";
  test::WriteFile(p, "12345");  // an existing file counts with its size
  auto w = Writer::OpenPerm(p, 10, 0600);
  ASSERT_TRUE(w);
  // 5 bytes in the file plus 5 written make 10, the limit itself; the next byte would pass it, so
  // that write rotates.
  ASSERT_EQ((*w)->Write("abcde").value(), 5u);  // exactly full: no rotation
  EXPECT_FALSE(std::filesystem::exists(p + ".1"));
  ASSERT_TRUE((*w)->Write("x"));
  EXPECT_EQ(test::ReadFile(p + ".1"), "12345abcde");
  EXPECT_EQ(test::ReadFile(p), "x");
  // A line over the limit rotates first, lands whole, and the next write rotates again.
  ASSERT_TRUE((*w)->Write("0123456789ABC"));
  EXPECT_EQ(test::ReadFile(p + ".1"), "x");
  EXPECT_EQ(test::ReadFile(p), "0123456789ABC");
  ASSERT_TRUE((*w)->Write("y"));
  EXPECT_EQ(test::ReadFile(p + ".1"), "0123456789ABC");
  EXPECT_EQ(test::ReadFile(p), "y");
  ASSERT_TRUE((*w)->Close());
  // Closing twice is reported, not ignored.
  EXPECT_TRUE((*w)->Close().error().IsErrno(EINVAL));
  EXPECT_FALSE(Writer::OpenPerm(dir / "missing/dir/x.log", 10, 0600));
}

TEST(RotatingWriter, ConcurrentLinesStayWhole) {
  test::TempDir dir;
  std::string p = dir / "egress.log";
  auto w = Writer::OpenPerm(p, 4096, 0644);
  ASSERT_TRUE(w);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // 99 letters and a newline make 100 bytes, so 40 lines fit into 4096 and the 41st rotates.
      std::string line(99, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < 100; ++i) ASSERT_TRUE((*w)->Write(line));
    });
  for (auto& t : ts) t.join();
  for (auto f : {p, p + ".1"}) {
    std::string all = test::ReadFile(f);
    EXPECT_EQ(all.size() % 100, 0u);
    EXPECT_LE(all.size(), 4096u);
    // Each block of 100 must hold a single letter up to its newline; a mixed line would break
    // that.
    for (size_t i = 0; i < all.size(); i += 100) EXPECT_EQ(all.find_first_not_of(all[i], i), i + 99);
  }
}

}  // namespace
}  // namespace wm::logfile
