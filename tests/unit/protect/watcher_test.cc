#include "protect/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/log.h"
#include "testutil.h"

namespace wm::watcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(RuntimeFiles, Lists) {
  struct {
    const char* path;
    bool runtime;
  } cases[] = {
      {"/h/.claude/projects/p/abc.jsonl", true},
      {"/h/.claude/x.meta.json", true},
      {"/p/CLAUDE.md.infection.wm", true},
      {"/h/app/TRACE.LOG", true},
      {"/h/.cursor/state.vscdb", true},
      {"/h/.ollama/blob.GGUF", true},
      {"/p/WYVERNMOAT-NOTICE.md", true},
      {"/var/lib/x/standdown.token", true},
      {"/h/.aider.chat.history.md", true},
      {"/h/.aider.input.history", true},
      {"/h/.claude/todos/a.md", true},
      {"/h/.claude/logs/today.md", true},
      {"C:\\Users\\u\\.codex\\sessions\\s.md", true},
      {"/h/.config/Claude/Cache/x.md", true},
      {"/h/.claude/CLAUDE.md", false},
      {"/h/.claude/settings.json", false},
      {"/h/notes/Cache-notes.md", false},
      {"/h/.claude/cache/x.md", false},
      {"/h/.claude/memory/logbook.md", false},
      {"/h/.claude/x.logs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRuntimeFile(c.path), c.runtime) << c.path;
  for (auto name : {"node_modules", ".git", "dist", "build", "vendor"}) EXPECT_TRUE(SkipWatchDir(name));
  for (auto name : {"Build", "builds", "memory", ".github"}) EXPECT_FALSE(SkipWatchDir(name));
}

// Collects log lines while a test runs.
class LogCapture {
 public:
  LogCapture() {
    log::SetStderr(false);
    id_ = log::AddSink([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() {
    log::RemoveSink(id_);
    log::SetStderr(true);
  }
  int Count(std::string_view part) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  int id_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void Append(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    test::MkdirAll(root_);
  }

  EventQueue Start(std::vector<std::string> roots, Filter filter = nullptr) {
    auto q = w_->Watch(ctx_, roots, std::move(filter));
    EXPECT_TRUE(q) << q.error().message();
    return q ? *q : nullptr;
  }
  EventQueue Start() { return Start({root_}); }

  // The next reported path, or "" when none arrives within `within`.
  static std::string Next(const EventQueue& q, std::chrono::milliseconds within = 5s) {
    auto ev = q->Recv(Context::Background().WithTimeout(within));
    return ev ? ev->Path : "";
  }

  // Writes `path` again and again until it is reported: for directories whose watch is added by
  // the event task, after the directory's own creation was reported.
  static bool ReportedAfterRetries(const EventQueue& q, const std::string& path) {
    for (int i = 0; i < 100; ++i) {
      Append(path, "x\n");
      for (std::string got; !(got = Next(q, 50ms)).empty();) {
        if (got == path) return true;
      }
    }
    return false;
  }

  LogCapture logs_;
  test::TempDir dir_;
  std::string root_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<FSNotify> w_ = NewWithDebounce(300ms);
};

TEST_F(WatcherTest, BurstYieldsOneReportAtOnceAndOneAfterTheInterval) {
  auto q = Start();
  std::string f = root_ + "/CLAUDE.md";
  test::WriteFile(f, "a\n");
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) Append(f, "b\n");
  EXPECT_EQ(Next(q), f);
  EXPECT_EQ(Next(q), f);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 150ms);
  // Nothing more follows: every write of the burst is merged into the second report.
  EXPECT_EQ(Next(q, 700ms), "");
}

TEST_F(WatcherTest, WriteAfterTheFirstReportIsReportedWithTheFinalContent) {
  // Tools that truncate and rewrite: the first report may see the empty file; the rest of the
  // write must be reported again.
  std::string f = root_ + "/AGENTS.md";
  test::WriteFile(f, "old\n");
  auto q = Start();
  int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Next(q), f);
  ASSERT_EQ(::write(fd, "new content\n", 12), 12);
  ::close(fd);
  ASSERT_EQ(Next(q), f);
  EXPECT_EQ(test::ReadFile(f), "new content\n");
}

TEST_F(WatcherTest, EditorSaveThroughRenameIsReported) {
  std::string f = root_ + "/CLAUDE.md";
  test::WriteFile(f, "v1\n");
  auto only_memory = [](const std::string& p) { return p.ends_with("/CLAUDE.md"); };
  auto q = Start({root_}, only_memory);
  test::WriteFile(root_ + "/.CLAUDE.md.swp", "v2\n");
  stdfs::rename(root_ + "/.CLAUDE.md.swp", f);
  EXPECT_EQ(Next(q), f);
  EXPECT_EQ(test::ReadFile(f), "v2\n");
}

TEST_F(WatcherTest, SkippedDirectoriesAndRuntimeFiles) {
  test::MkdirAll(root_ + "/node_modules/pkg");
  test::MkdirAll(root_ + "/logs");
  test::MkdirAll(root_ + "/sub/.git");
  auto q = Start();
  // Events arrive in order, so a report of anything before the marker would come first.
  Append(root_ + "/node_modules/pkg/README.md", "x");
  Append(root_ + "/sub/.git/config.md", "x");
  Append(root_ + "/logs/today.md", "x");
  Append(root_ + "/sub/marker.md", "x");
  EXPECT_EQ(Next(q), root_ + "/sub/marker.md");

  // The "logs" directory is watched; only the default filter drops its files.
  ctx_.Cancel();
  ctx_ = Context::Background().WithCancel();
  auto all = Start({root_}, [](const std::string&) { return true; });
  Append(root_ + "/node_modules/pkg/README.md", "x");
  Append(root_ + "/logs/today.md", "x");
  EXPECT_EQ(Next(all), root_ + "/logs/today.md");
}

TEST_F(WatcherTest, NewAndRecreatedDirectoriesAreWatched) {
  test::MkdirAll(root_ + "/old");
  auto q = Start();
  test::MkdirAll(root_ + "/new/deeper");
  EXPECT_TRUE(ReportedAfterRetries(q, root_ + "/new/deeper/f.md"));
  // Once the marker is reported, the creation of "node_modules" before it has been handled too.
  test::MkdirAll(root_ + "/new/node_modules");
  Append(root_ + "/new/marker.md", "x");
  for (std::string got; (got = Next(q)) != root_ + "/new/marker.md";) {
    ASSERT_EQ(got, root_ + "/new/deeper/f.md");  // at most the delayed report of the retries
  }
  Append(root_ + "/new/node_modules/x.md", "x");
  Append(root_ + "/new/marker2.md", "x");
  EXPECT_EQ(Next(q), root_ + "/new/marker2.md");

  test::RemoveAll(root_ + "/old");
  test::MkdirAll(root_ + "/old");
  EXPECT_TRUE(ReportedAfterRetries(q, root_ + "/old/f.md"));
}

TEST_F(WatcherTest, SymbolicLinkToADirectoryIsNotFollowed) {
  std::string outside = dir_ / "outside";
  test::MkdirAll(outside);
  stdfs::create_directory_symlink(outside, root_ + "/link");
  auto q = Start();
  Append(root_ + "/link/f.md", "x");
  Append(root_ + "/marker.md", "x");
  EXPECT_EQ(Next(q), root_ + "/marker.md");
  EXPECT_TRUE(stdfs::exists(outside + "/f.md"));
}

// A directory that leaves its path takes its watches along: a write in it is never reported under
// the old path (where a link may stand now), and one moved within the root is reported under its
// new path.
TEST_F(WatcherTest, MovedDirectoriesAreNeverReportedUnderTheirOldPath) {
  test::MkdirAll(root_ + "/away/deep");
  test::MkdirAll(root_ + "/inside/deep");
  test::MkdirAll(dir_ / "outside");
  auto q = Start();
  std::filesystem::rename(root_ + "/away", dir_ / "outside/away");
  std::filesystem::create_directory_symlink(dir_ / "outside/away", root_ + "/away");
  std::filesystem::rename(root_ + "/inside", root_ + "/moved");
  Append(dir_ / "outside/away/CLAUDE.md", "x\n");
  Append(dir_ / "outside/away/deep/CLAUDE.md", "x\n");
  EXPECT_TRUE(ReportedAfterRetries(q, root_ + "/moved/deep/CLAUDE.md"));
  for (std::string got; !(got = Next(q, 300ms)).empty();) {
    EXPECT_FALSE(got.starts_with(root_ + "/away")) << got;
    EXPECT_FALSE(got.starts_with(root_ + "/inside")) << got;
  }
  // The root itself moving away ends the watch (and the daemon's round).
  std::filesystem::rename(root_, dir_ / "root-moved");
  EXPECT_FALSE(q->Recv(Context::Background().WithTimeout(5s)));
  EXPECT_TRUE(q->Closed());
}

TEST_F(WatcherTest, RootsThatCannotBeWatchedAreSkipped) {
  std::string missing = dir_ / "missing";
  std::string build = dir_ / "build";
  std::string linked = dir_ / "linked";
  test::MkdirAll(build);
  stdfs::create_directory_symlink(root_, linked);
  auto q = Start({missing, build, linked, root_});
  EXPECT_EQ(logs_.Count("watcher: path \"" + missing + "\" cannot be watched, skipped: open " +
                        missing + ": no such file or directory"),
            1);
  EXPECT_EQ(logs_.Count("watcher: path \"" + linked + "\" cannot be watched"), 1);
  Append(build + "/a.md", "x");
  Append(root_ + "/b.md", "x");
  EXPECT_EQ(Next(q), root_ + "/b.md");
}

// The watcher walks the descriptors it is given and opens no root by name: roots swapped for
// links after they were pinned are still watched where they were opened, and the link's target is
// never entered.
TEST_F(WatcherTest, WatchesThePinnedRootsNotTheirPaths) {
  std::string fdir = dir_ / "fdir";
  std::string outside = dir_ / "outside";
  test::MkdirAll(fdir);
  test::MkdirAll(outside + "/sub");
  std::string froot = fdir + "/CLAUDE.md";
  test::WriteFile(froot, "v1\n");
  test::WriteFile(outside + "/CLAUDE.md", "o\n");
  safeio::RootSet set({root_, froot});
  for (const auto& p : {root_, fdir}) {
    stdfs::rename(p, p + ".moved");
    stdfs::create_directory_symlink(outside, p);
  }
  std::vector<std::string> asked;
  auto q = w_->Watch(
      ctx_, {root_, froot}, nullptr,
      [&](const std::string& p) {
        asked.push_back(p);
        return set.Lookup(p);
      },
      nullptr);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(asked, (std::vector<std::string>{root_, froot}));
  Append(outside + "/a.md", "x");
  Append(outside + "/sub/b.md", "x");
  Append(outside + "/CLAUDE.md", "x");
  EXPECT_EQ(Next(*q, 700ms), "");
  Append(root_ + ".moved/a.md", "x");
  EXPECT_EQ(Next(*q), root_ + "/a.md");
  Append(fdir + ".moved/CLAUDE.md", "v2\n");
  EXPECT_EQ(Next(*q), froot);
}

TEST_F(WatcherTest, FileRootSurvivesRenameSaves) {
  std::string f = dir_ / "CLAUDE.md";
  test::WriteFile(f, "v1\n");
  test::WriteFile(dir_ / "other.md", "o\n");
  auto q = Start({f});
  Append(f, "v2\n");
  EXPECT_EQ(Next(q), f);
  EXPECT_EQ(Next(q, 700ms), f) << "the close after the write, one interval later";
  EXPECT_EQ(Next(q, 700ms), "");
  test::WriteFile(dir_ / "tmp", "v3\n");
  stdfs::rename(dir_ / "tmp", f);
  EXPECT_EQ(Next(q), f);
  EXPECT_EQ(Next(q, 700ms), "");
  Append(dir_ / "other.md", "ignored\n");
  Append(f, "v4\n");  // in place, on the new file
  EXPECT_EQ(Next(q), f);
}

TEST_F(WatcherTest, CancellationClosesTheQueueAtOnce) {
  auto idle = Start();
  auto busy_ctx = Context::Background().WithCancel();
  auto busy = w_->Watch(busy_ctx, {root_}, nullptr);
  ASSERT_TRUE(busy);
  Append(root_ + "/a.md", "x");  // both event tasks now wait for a receiver that never comes
  auto wait = Context::Background().WithTimeout(5s);
  ctx_.Cancel();
  busy_ctx.Cancel();
  for (auto& q : {idle, *busy}) {
    while (q->Recv(wait)) {
    }
    EXPECT_TRUE(q->Closed());
  }
  EXPECT_FALSE(wait.Done());
}

TEST_F(WatcherTest, DeadlineEndsWatching) {
  auto ctx = Context::Background().WithTimeout(100ms);
  auto q = w_->Watch(ctx, {root_}, nullptr);
  ASSERT_TRUE(q);
  auto wait = Context::Background().WithTimeout(5s);
  EXPECT_FALSE((*q)->Recv(wait));
  EXPECT_TRUE((*q)->Closed());
}

// Nobody receives, yet the event task keeps reading: notifications never pile up in the kernel's
// queue, and each changed path waits once.
TEST_F(WatcherTest, EventsAreDrainedWhileNobodyReceives) {
  long max_events = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events > (1 << 20)) GTEST_SKIP() << "kernel queue too large to fill quickly";
  std::atomic<long> seen{0};
  auto q = Start({root_}, [&](const std::string&) {
    ++seen;
    return true;
  });
  std::string a = root_ + "/a.md", b = root_ + "/b.md";
  int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  // Four batches of half a queue each: twice what the kernel holds. Alternating files keeps the
  // kernel from merging the events; each batch is read before the next is written.
  for (int batch = 0; batch < 4; ++batch) {
    const long before = seen;
    for (long i = 0; i < max_events / 2; ++i) ASSERT_EQ(::write(i % 2 ? fb : fa, "x", 1), 1);
    ASSERT_TRUE(test::WaitFor([&] { return seen >= before + max_events / 2; }, 20s)) << "batch " << batch;
  }
  ::close(fa);
  ::close(fb);
  EXPECT_EQ(logs_.Count("watcher: the inotify queue overflowed"), 0);
  std::set<std::string> got;
  for (std::string p; !(p = Next(q, 700ms)).empty();) got.insert(p);
  EXPECT_EQ(got, (std::set<std::string>{a, b}));
}

TEST(PendingPaths, EachPathOnceLostFirstAndBounded) {
  PendingPaths q(2);
  auto ctx = Context::Background();
  for (auto p : {"/a", "/b", "/a", "/b"}) EXPECT_TRUE(q.Send(ctx, ChangeEvent{p}));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryRecv()->Path, "/a");
  EXPECT_TRUE(q.Send(ctx, ChangeEvent{"/c"}));
  EXPECT_TRUE(q.Send(ctx, ChangeEvent{"/d"}));  // full: not kept, but marked lost
  auto lost = q.TryRecv();
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->Lost);
  EXPECT_EQ(q.TryRecv()->Path, "/b");
  EXPECT_EQ(q.TryRecv()->Path, "/c");
  EXPECT_FALSE(q.TryRecv());
  q.Close();
  EXPECT_FALSE(q.Send(ctx, ChangeEvent{"/e"}));
  EXPECT_TRUE(q.Closed());
}

// Files made together with their directory, or moved in with it, have no event of their own.
TEST_F(WatcherTest, FilesInNewAndMovedInDirectoriesAreReported) {
  auto q = Start();
  test::MkdirAll(dir_ / "staged/rules/deep");
  test::WriteFile(dir_ / "staged/rules/a.md", "a\n");
  test::WriteFile(dir_ / "staged/rules/deep/b.md", "b\n");
  stdfs::rename(dir_ / "staged/rules", root_ + "/rules");
  std::set<std::string> got;
  for (std::string p; got.size() < 2 && !(p = Next(q)).empty();) got.insert(p);
  EXPECT_EQ(got, (std::set<std::string>{root_ + "/rules/a.md", root_ + "/rules/deep/b.md"}));
}

// A write through a shared mapping raises no IN_MODIFY; the file is reported when let go.
TEST_F(WatcherTest, MappedWriteIsReportedAtClose) {
  std::string f = root_ + "/CLAUDE.md";
  test::WriteFile(f, "aaaa\n");
  auto q = Start();
  int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* m = ::mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  std::memcpy(m, "bbbb", 4);
  ::munmap(m, 5);
  ::close(fd);
  EXPECT_EQ(Next(q), f);
}

// The round's descriptor names the removed directory: a root made again ends the watch, so that
// the next round opens it afresh. So does a root that was missing at the start.
TEST_F(WatcherTest, RootMadeAgainOrAppearingEndsTheWatch) {
  std::string later = dir_ / "later";
  for (bool recreate : {true, false}) {
    SCOPED_TRACE(recreate ? "made again" : "appearing");
    ctx_ = Context::Background().WithCancel();
    auto q = Start({recreate ? root_ : later});
    if (recreate) {
      test::RemoveAll(root_);
      test::MkdirAll(root_);
    } else {
      test::MkdirAll(later);
    }
    auto wait = Context::Background().WithTimeout(5s);
    while (q->Recv(wait)) {
    }
    EXPECT_TRUE(q->Closed());
    EXPECT_FALSE(wait.Done());
  }
}

}  // namespace
}  // namespace wm::watcher
