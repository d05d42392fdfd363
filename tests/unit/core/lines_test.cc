#include "core/lines.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/fs.h"
#include "testutil.h"

namespace wm::fs {
namespace {

std::vector<std::string> Lines(const std::string& path, bool rotated = true) {
  std::vector<std::string> out;
  auto each = [&out](std::string_view l) {
    out.emplace_back(l);
    return Ok();
  };
  auto s = rotated ? ForEachLineRotated(path, each) : ForEachLine(path, each);
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

std::string ReadOr(const std::string& path) { return fs::Exists(path) ? test::ReadFile(path) : "<none>"; }

TEST(RotatingAppend, MovesTheFileAsideOnlyWhenTheLineWouldPassTheLimit) {
  struct Case {
    std::string before;  // the file's content before the append
    std::string line;
    std::string want_cur, want_old;
  } cases[] = {
      {"", "0123456789\n", "0123456789\n", "<none>"},    // an empty file never rotates
      {"abcd\n", "01234\n", "abcd\n01234\n", "<none>"},  // exactly filling the limit
      {"abcd\n01234\n", "x\n", "x\n", "abcd\n01234\n"},  // one byte over
      {"abcd\n", "a line longer than ten\n", "a line longer than ten\n", "abcd\n"},  // whole anyway
      {"abcd\nhalf a li", "x\n", "abcd\nx\n", "<none>"},  // a torn tail is cut first
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string p = dir / "log";
    if (!c.before.empty()) test::WriteFile(p, c.before, 0600);
    ASSERT_TRUE(AppendLineRotating(p, c.line, 0600, 11));
    EXPECT_EQ(ReadOr(p), c.want_cur) << c.before << "+" << c.line;
    EXPECT_EQ(ReadOr(p + ".1"), c.want_old) << c.before << "+" << c.line;
  }
}

// Every reader sees one history: the older generation, then the current file.
TEST(RotatingAppend, ReadersSeeBothGenerationsInOrder) {
  test::TempDir dir;
  const std::string p = dir / "log";
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(AppendLineRotating(p, "line " + std::to_string(i) + "\n", 0600, 30));
  auto got = Lines(p);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "line 9");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].back() - got[i - 1].back(), 1) << got[i];
  EXPECT_TRUE(Lines(dir / "missing").empty());
}

// Appenders in other processes wait for the lock of a file that a rewrite replaces meanwhile;
// each of them must append to the new file, or its line is lost with the old one.
TEST(RewriteLocked, AppendersOfOtherProcessesLoseNoLine) {
  test::TempDir dir;
  const std::string p = dir / "log";
  constexpr int kProcs = 3, kLines = 200;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        if (auto st = AppendLine(p, "p" + std::to_string(k) + "." + std::to_string(i) + "\n", 0600); !st) {
          std::fprintf(stderr, "append: %s\n", st.error().message().c_str());
          _exit(1);
        }
      _exit(0);
    }
    kids.push_back(pid);
  }
  int rewrites = 0;
  auto alive = [&] {
    for (pid_t pid : kids)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
    return false;
  };
  // The same content, rewritten again and again while the appenders run.
  while (rewrites < 2000 && (rewrites < 20 || alive())) {
    auto s = RewriteLocked(p, 0600, [](int fd) -> Result<std::optional<std::string>> {
      std::string all;
      if (auto r = ForEachLineOf(fd, "log",
                                 [&all](std::string_view l) {
                                   all.append(l).push_back('\n');
                                   return Ok();
                                 });
          !r)
        return Fail(r.error());
      return std::optional<std::string>(all);
    });
    ASSERT_TRUE(s) << s.error().message();
    ++rewrites;
  }
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "an appender failed";
  }
  auto got = Lines(p, false);
  std::set<std::string> uniq(got.begin(), got.end());
  EXPECT_EQ(got.size(), size_t{kProcs * kLines});
  EXPECT_EQ(uniq.size(), size_t{kProcs * kLines});
}

// A follower with a cursor reads on across a rotation without losing or repeating a line.
TEST(ReadLinesSince, FollowsAcrossRotation) {
  test::TempDir dir;
  const std::string p = dir / "log";
  std::vector<std::string> seen;
  auto take = [&seen](std::string_view l) {
    seen.emplace_back(l);
    return Ok();
  };
  auto append = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(AppendLineRotating(p, "n" + std::to_string(i) + "\n", 0600, 40));
  };
  std::vector<std::string> want;
  LineCursor c = EndCursor(p);  // nothing yet
  int n = 0;
  for (int round = 0; round < 20; ++round) {
    const int k = 1 + round % 4;  // at most one rotation between two reads
    append(n, n + k);
    n += k;
    auto next = ReadLinesSince(p, c, take);
    ASSERT_TRUE(next) << next.error().message();
    c = *next;
  }
  for (int i = 0; i < n; ++i) want.push_back("n" + std::to_string(i));
  EXPECT_EQ(seen, want);

  // A half-written last line waits for its line feed.
  ASSERT_TRUE(AppendLine(p, "part", 0600));
  seen.clear();
  c = *ReadLinesSince(p, c, take);
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(AppendLine(p, "whole\n", 0600));  // a writer cuts a torn tail before it appends
  c = *ReadLinesSince(p, c, take);
  EXPECT_EQ(seen, std::vector<std::string>{"whole"});
}

TEST(ReadLinesSince, CursorsOfAFileThatIsGone) {
  test::TempDir dir;
  const std::string p = dir / "log";
  test::WriteFile(p + ".1", "a\nb\n", 0600);
  test::WriteFile(p, "c\n", 0600);
  struct Case {
    const char* name;
    LineCursor from;
    std::vector<std::string> want;
  } cases[] = {
      {"bare offset in the current file", {{}, 0}, {"c"}},
      {"bare offset past the end: read again", {{}, 99}, {"c"}},
      {"rotated twice: both generations", {{1, 1}, 2}, {"a", "b", "c"}},
      {"in the older generation", {EndCursor(p + ".1").file, 2}, {"b", "c"}},
      {"at the current end", EndCursor(p), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto next = ReadLinesSince(p, c.from, [&seen](std::string_view l) {
      seen.emplace_back(l);
      return Ok();
    });
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
    EXPECT_EQ(next->file, EndCursor(p).file) << c.name;
    EXPECT_EQ(next->offset, 2) << c.name;
  }
}

}  // namespace
}  // namespace wm::fs
