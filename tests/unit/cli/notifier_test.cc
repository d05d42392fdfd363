#include "cli/notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "core/fs.h"
#include "testutil.h"

namespace wm::cli {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

notify::Event Ev(std::string path, std::string action = "revert") {
  notify::Event e;
  e.Ts = "2025-03-01T00:00:00Z";
  e.Action = std::move(action);
  e.Path = std::move(path);
  e.Reason = "bad change";
  return e;
}

// Raw appends: the tests write lines in pieces, as a writer caught in the middle of a line does
// (fs::AppendLine would cut such a piece off as a line left unfinished).
void Append(const std::string& path, const std::string& s) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  ::close(fd);
}

TEST(Notifier, UserCacheDir) {
  struct {
    const char *xdg, *home, *tmp, *want;
  } cases[] = {
      {"/x/cache", "/home/a", "/t", "/x/cache"}, {nullptr, "/home/a", "/t", "/home/a/.cache"},
      {"", "/home/a", "/t", "/home/a/.cache"},  // empty counts as unset
      {"rel/cache", "/home/a", "/t", "/t"},      {nullptr, nullptr, "/t", "/t"},
      {nullptr, nullptr, nullptr, "/tmp"},       {"rel", nullptr, "", "/tmp"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CACHE_HOME", c.xdg);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmp);
    EXPECT_EQ(UserCacheDir(), c.want) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST(Notifier, ToastText) {
  notify::Event e = Ev("/home/a/p/CLAUDE.md");
  e.Danger = 0.9;
  EXPECT_EQ(ToastTitle(e), "Wyvernmoat: change blocked");
  EXPECT_EQ(ToastBody(e), "CLAUDE.md \u2014 bad change");
  e.Action = "quarantine_reversible";
  e.CaseID = "c-7";
  e.Contact = "sec@corp";
  EXPECT_EQ(ToastTitle(e), "Wyvernmoat: review needed");
  EXPECT_EQ(
      ToastBody(e),
      "CLAUDE.md \u2014 bad change\nReview: wyvernmoat quarantine show c-7\nQuestions? Contact: sec@corp");
}

// A notify-send stand-in that appends its arguments, each followed by a zero byte, to a file.
std::string FakeNotifySend(const test::TempDir& dir, const std::string& record) {
  std::string bin = dir / "bin";
  test::MkdirAll(bin);
  test::WriteFile(bin + "/notify-send", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + record + "'\n", 0755);
  return bin;
}

TEST(Notifier, DesktopNotificationRunsNotifySendWithArguments) {
  test::TempDir dir;
  std::string record = dir / "args";
  ScopedEnv env;
  env.Set("PATH", FakeNotifySend(dir, record).c_str());
  notify::Event e = Ev("/p/CLAUDE.md", "quarantine_reversible");
  e.Reason = "it's $(rm -rf /) `x` \"q\"";  // shell syntax stays text
  ShowDesktopNotification(Context::Background(), e);
  std::string want = std::string("-a\0Wyvernmoat\0-u\0critical\0Wyvernmoat: review needed\0", 52) +
                     "CLAUDE.md \u2014 it's $(rm -rf /) `x` \"q\"" + std::string(1, '\0');
  EXPECT_EQ(test::ReadFile(record), want);

  env.Set("PATH", (dir / "empty").c_str());  // no notify-send at all: nothing happens
  ShowDesktopNotification(Context::Background(), e);
}

TEST(Notifier, CancelStopsAHangingNotifySend) {
  test::TempDir dir;
  std::string bin = dir / "bin";
  test::MkdirAll(bin);
  test::WriteFile(bin + "/notify-send", "#!/bin/sh\nexec sleep 600\n", 0755);
  ScopedEnv env;
  env.Set("PATH", (bin + ":/usr/bin:/bin").c_str());
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();  // the child is stopped as soon as it runs
  auto start = std::chrono::steady_clock::now();
  ShowDesktopNotification(ctx, Ev("/p/x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Runs the loop on its own thread and collects what it shows.
class LoopRunner {
 public:
  explicit LoopRunner(const test::TempDir& dir) {
    loop_.spool = dir / "data/notify/spool.jsonl";
    loop_.cursor = dir / "cache/wyvernmoat/notify.cursor";
    loop_.interval = std::chrono::milliseconds(5);
    loop_.show = [this](const notify::Event& e) {
      std::lock_guard lock(mu_);
      shown_.push_back(e.Path);
      cv_.notify_all();
    };
  }
  ~LoopRunner() { Stop(); }
  const NotifierLoop& loop() const { return loop_; }
  void Start() {
    fs::LineCursor pos = loop_.Start();
    th_ = std::thread([this, pos] { loop_.Run(ctx_, pos); });
  }
  void Stop() {
    ctx_.Cancel();
    if (th_.joinable()) th_.join();
  }
  // Waits (up to a deadline) until n paths were shown.
  std::vector<std::string> WaitShown(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return shown_.size() >= n; });
    return shown_;
  }

 private:
  NotifierLoop loop_;
  Context ctx_ = Context::Background().WithCancel();
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> shown_;  // guarded by mu_
};

TEST(Notifier, LoopShowsOnlyNewEventsAndKeepsItsCursor) {
  test::TempDir dir;
  LoopRunner r(dir);
  const std::string& spool = r.loop().spool;
  test::MkdirAll(dir / "data/notify");
  Append(spool, notify::EventJSON(Ev("/old/CLAUDE.md")) + "\n");  // before the first start
  r.Start();
  std::string half = notify::EventJSON(Ev("/b/CLAUDE.md"));
  Append(spool, notify::EventJSON(Ev("/a/CLAUDE.md")) + "\nnot json\n" + half.substr(0, 9));
  EXPECT_EQ(r.WaitShown(1), std::vector<std::string>{"/a/CLAUDE.md"});
  Append(spool, half.substr(9) + "\n");
  EXPECT_EQ(r.WaitShown(2), (std::vector<std::string>{"/a/CLAUDE.md", "/b/CLAUDE.md"}));
  r.Stop();
  EXPECT_EQ(test::ReadFile(r.loop().cursor), std::to_string(test::ReadFile(spool).size()));
  EXPECT_TRUE(fs::Exists(r.loop().cursor + ".file"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cache/wyvernmoat").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // A restart continues from the cursor; a spool that shrank is read from its start.
  Append(spool, notify::EventJSON(Ev("/c/CLAUDE.md")) + "\n");
  LoopRunner again(dir);
  again.Start();
  EXPECT_EQ(again.WaitShown(1), std::vector<std::string>{"/c/CLAUDE.md"});
  test::WriteFile(spool, notify::EventJSON(Ev("/d/CLAUDE.md")) + "\n");
  EXPECT_EQ(again.WaitShown(2), (std::vector<std::string>{"/c/CLAUDE.md", "/d/CLAUDE.md"}));
}

TEST(Notifier, StartPosition) {
  test::TempDir dir;
  LoopRunner r(dir);
  const NotifierLoop& loop = r.loop();
  EXPECT_EQ(loop.Start().offset, 0);  // neither cursor nor spool
  test::MkdirAll(dir / "data/notify");
  test::WriteFile(loop.spool, std::string(100, 'x'));
  struct {
    const char* cursor;  // nullptr: no file
    int64_t want;
  } cases[] = {{nullptr, 100},
               {"42", 42},
               {" \t42\n", 42},
               {"0", 100},
               {"4x2", 100},
               {"", 100},
               {"99999999999999999999", 100},
               {"42 1 2", 42},  // a position in a named spool file
               {"0 1 2", 0},    // the start of a fresh (rotated) spool file: not "no cursor"
               {"42 1", 100}};
  for (const auto& c : cases) {
    test::RemoveAll(loop.cursor);
    if (c.cursor) test::WriteFile(loop.cursor, c.cursor);
    EXPECT_EQ(loop.Start().offset, c.want) << (c.cursor ? c.cursor : "none");
  }
}

// The daemon's spool rotates; the notifier reads the rest of the older generation and then the
// new file: nothing lost, nothing shown twice, also across a restart.
TEST(Notifier, LoopReadsOnAcrossARotatedSpool) {
  test::TempDir dir;
  const std::string spool = dir / "data/notify/spool.jsonl";
  test::MkdirAll(dir / "data/notify");
  Append(spool, "");
  LoopRunner r(dir);
  r.Start();
  Append(spool, notify::EventJSON(Ev("/1")) + "\n");
  ASSERT_EQ(r.WaitShown(1).size(), 1u);
  r.Stop();
  // While it is stopped: one more event, the rotation, and events in the new file.
  Append(spool, notify::EventJSON(Ev("/2")) + "\n");
  ASSERT_EQ(::rename(spool.c_str(), (spool + ".1").c_str()), 0);
  Append(spool, notify::EventJSON(Ev("/3")) + "\n");
  LoopRunner again(dir);
  again.Start();
  EXPECT_EQ(again.WaitShown(2), (std::vector<std::string>{"/2", "/3"}));
  // And while it runs.
  ASSERT_EQ(::rename(spool.c_str(), (spool + ".1").c_str()), 0);
  Append(spool, notify::EventJSON(Ev("/4")) + "\n");
  EXPECT_EQ(again.WaitShown(3), (std::vector<std::string>{"/2", "/3", "/4"}));
  again.Stop();
  EXPECT_EQ(again.WaitShown(3).size(), 3u);
}

TEST(Notifier, UnreadableSpoolIsRetried) {
  test::TempDir dir;
  LoopRunner r(dir);
  test::MkdirAll(r.loop().spool);  // a directory where the spool should be: reading fails
  test::MkdirAll(dir / "cache/wyvernmoat");
  test::WriteFile(r.loop().cursor, "100000");
  r.Start();
  test::RemoveAll(r.loop().spool);
  Append(r.loop().spool, notify::EventJSON(Ev("/e/CLAUDE.md")) + "\n");  // shorter than the cursor
  EXPECT_EQ(r.WaitShown(1), std::vector<std::string>{"/e/CLAUDE.md"});
}

}  // namespace
}  // namespace wm::cli
