// The "redact" filter and the per-user desktop notifier, driven through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/fs.h"
#include "telemetry/notify.h"
#include "testutil.h"

extern char** environ;

namespace wm {
namespace {

TEST(RedactCommand, FiltersStandardInput) {
  struct {
    std::string in, out;
  } cases[] = {
      {"key AKIAIOSFODNN7EXAMPLE and mail bob@example.com",
       "key [REDACTED:apikey] and mail [REDACTED:email]"},
      {"no line feed is added\n\n", "no line feed is added\n\n"},
      {"", ""},
      {"password: hunter2hunter2\n/home/alice/x", "password: [REDACTED:secret]\n/home/[REDACTED:user]/x"},
  };
  for (const auto& c : cases) {
    auto r = test::Run(test::Binary(), {"redact"}, {}, c.in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Large input goes through whole.
  std::string big;
  for (int i = 0; i < 20000; ++i)
    big += "line " + std::to_string(i) + " with 10.0.0." + std::to_string(i % 250) + "\n";
  auto r = test::Run(test::Binary(), {"redact"}, {}, big);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("10.0.0."), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20000);
}

// The binary running in the background, its output in files.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& out_dir)
      : out_(out_dir + "/stdout"), err_(out_dir + "/stderr") {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv_s = {test::Binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) Stop(SIGKILL);
  }
  // Sends sig and returns the exit status (128 + signal when killed).
  int Stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Out() const { return test::ReadFile(out_); }
  std::string Err() const { return test::ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

// Waits up to a deadline for pred.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Context::Background().SleepFor(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(NotifierCommand, ShowsNewSpoolEventsWithNotifySend) {
  test::TempDir dir;
  std::string spool = dir / "data/notify/spool.jsonl";
  std::string cursor = dir / "cache/wyvernmoat/notify.cursor";
  std::string record = dir / "toasts";
  test::MkdirAll(dir / "bin");
  test::WriteFile(dir / "bin/notify-send", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + record + "'\n", 0755);
  test::MkdirAll(dir / "data/notify");
  notify::Event old;
  old.Ts = "2025-03-01T00:00:00Z";
  old.Action = "revert";
  old.Path = "/home/a/p/OLD.md";
  old.Reason = "before";
  test::WriteFile(spool, notify::EventJSON(old) + "\n");
  // The cursor already points past the old event, so the test does not race the first start.
  test::MkdirAll(dir / "cache/wyvernmoat");
  test::WriteFile(cursor, std::to_string(test::ReadFile(spool).size()) + "\n");

  Background proc(
      {"notifier"},
      {{"WYVERNMOAT_DATA_DIR", dir / "data"}, {"XDG_CACHE_HOME", dir / "cache"}, {"PATH", dir / "bin"}},
      dir.path());
  notify::Event e = old;
  e.Action = "quarantine_reversible";
  e.Path = "/home/a/p/CLAUDE.md";
  e.Reason = "suspicious";
  e.CaseID = "case-9";
  e.Contact = "sec@corp";
  ASSERT_TRUE(fs::AppendLine(spool, notify::EventJSON(e) + "\n", 0644));
  const std::string want =
      std::string("-a\0Wyvernmoat\0-u\0critical\0Wyvernmoat: review needed\0", 52) +
      "CLAUDE.md \u2014 suspicious\nReview: wyvernmoat quarantine show case-9\nQuestions? Contact: "
      "sec@corp" +
      std::string(1, '\0');
  // The fake appends its arguments in pieces: wait for the whole call, not just the file.
  ASSERT_TRUE(Eventually([&] { return fs::Exists(record) && test::ReadFile(record).size() >= want.size(); }));
  EXPECT_EQ(test::ReadFile(record), want);
  std::string size = std::to_string(test::ReadFile(spool).size());
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(cursor) == size; }));
  EXPECT_EQ(proc.Stop(SIGTERM), 0);
  EXPECT_EQ(proc.Out(), "");
  EXPECT_EQ(proc.Err(), "");
}

}  // namespace
}  // namespace wm
