// The protection loop under load:
// - EventToDecision/InProcess: from an appending write to the audit line of the allowed change,
//   through the real watcher (200 ms debounce), gated runner, pipeline, enforcer and vault, with an
//   evaluator that answers at once. Files are written round-robin, so every write is the first of
//   its burst (the debounce only holds back later writes to the same file).
// - EventToDecision/Daemon: the same for the real binary and a pure removal (an allowed change that
//   needs no evaluator): from the rename of the new content to the audit line in "audit.log".
// - SweepPass: one sweep pass of the real runner over 10,000 unchanged protected files of 2-8 KiB,
//   in process CPU time (sweeper and runner tasks together), after a first pass found them
//   unchanged; PipelineOnly/0 is the cost of a pass that reads every file (the first); WalkOnly
//   is the walk alone; "faults" counts the page faults per pass; StatFloor walks the same tree
//   with one lstat per file and nothing else, the least any pass that looks at every file can cost.
// bench/daemon.sh runs these on a tree it shares with `aide --check` and sha256sum.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc.h"
#include "core/fs.h"
#include "core/log.h"
#include "protect/enforcer.h"
#include "protect/pipeline.h"
#include "protect/runner.h"
#include "protect/vault.h"
#include "protect/watcher.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

std::string TempDir(const char* tag) {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/wm-bench-" + tag + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return fsys::canonical(tmpl).string();
}

void Write(const std::string& path, const std::string& content) {
  if (!wm::fs::WriteFile(path, content, 0644)) std::abort();
}

// Text lines of about `size` bytes, different for every seed.
std::string Text(size_t size, uint32_t seed) {
  static const char* words[] = {"build", "test", "module", "prefer", "small", "commits", "review", "tabs",
                                "lint",  "docs", "keep",   "every",  "api",   "stable",  "never",  "push"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    std::string line = "-";
    for (int w = 0; w < 8; ++w) line += std::string(" ") + words[rng() % 16];
    out += line + "\n";
  }
  return out;
}

void Percentiles(benchmark::State& st, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  st.counters["p50_us"] = at(0.50);
  st.counters["p90_us"] = at(0.90);
  st.counters["p99_us"] = at(0.99);
  st.counters["max_us"] = us.back();
}

class InstantEvaluator : public wm::Evaluator {
 public:
  wm::Result<wm::Evaluation> Evaluate(const wm::Context&, const wm::Diff&) override {
    wm::Evaluation e;
    e.Danger = 0.05;
    e.Category = "benign";
    return e;
  }
};

// A watcher that never reports: a sweep pass is measured without the watcher's work.
class SilentWatcher : public wm::watcher::Watcher {
 public:
  wm::Result<wm::watcher::EventQueue> Watch(const wm::Context&, const std::vector<std::string>&,
                                            wm::watcher::Filter, const wm::safeio::Resolver&,
                                            wm::watcher::Filter) override {
    return std::make_shared<wm::watcher::PendingPaths>();
  }
};

// A vault, an enforcer and a pipeline protecting `root`, as the daemon builds them for a round.
struct Round {
  explicit Round(const std::string& root, const std::string& vault_dir)
      : vault(wm::vault::Vault::Open(vault_dir).value()), enf(&vault) {
    cfg.Profiles.push_back({"bench", {root}});
    cfg.AutoProtect = false;
    pipe = std::make_unique<wm::pipeline::Pipeline>(cfg, &vault, std::make_shared<InstantEvaluator>(), &enf,
                                                    wm::Thresholds{0.7, 0.3, 0});
  }
  wm::policy::Config cfg;
  wm::vault::Vault vault;
  wm::enforcer::Enforcer enf;
  std::unique_ptr<wm::pipeline::Pipeline> pipe;
  wm::runner::Gate gate;
  wm::runner::Sweeper sweeper;
};

void BM_EventToDecision_InProcess(benchmark::State& st) {
  wm::log::SetStderr(false);
  const std::string dir = TempDir("latency");
  const std::string root = dir + "/proj";
  fsys::create_directories(root);
  constexpr int kFiles = 2000;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(root + "/mem" + std::to_string(i) + ".md");
    Write(files.back(), Text(2048, i));
  }
  Round r(root, dir + "/vault");
  for (const auto& f : files) r.vault.Snapshot(f, wm::fs::ReadFile(f).value());

  std::mutex mu;
  std::condition_variable cv;
  std::string seen_path, seen_action;  // guarded by mu
  SteadyClock::time_point seen_at;     // guarded by mu
  r.vault.SetAuditHook([&](const wm::vault::AuditEntry& e) {
    auto now = SteadyClock::now();
    std::lock_guard l(mu);
    seen_path = e.Path;
    seen_action = e.Action;
    seen_at = now;
    cv.notify_all();
  });

  wm::watcher::FSNotify w;  // the daemon's 200 ms debounce
  auto ctx = wm::Context::Background().WithCancel();
  wm::runner::Options opts{r.cfg, &r.sweeper, std::chrono::hours(1)};
  std::jthread run([&] { (void)wm::runner::RunGatedSwept(ctx, {}, w, *r.pipe, r.gate, opts); });
  std::this_thread::sleep_for(500ms);  // watches in place, first (unchanged) sweep pass over

  std::vector<double> us;
  size_t not_allowed = 0;
  int n = 0;
  for (auto _ : st) {
    const std::string& f = files[n % kFiles];
    std::string line = "- note " + std::to_string(n++) + ": keep functions short\n";
    int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    auto t0 = SteadyClock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return seen_path == f && seen_at >= t0; })) {
      st.SkipWithError("no audit line within 10 s");
      break;
    }
    if (seen_action != "allow") ++not_allowed;
    double d = std::chrono::duration<double>(seen_at - t0).count();
    us.push_back(d * 1e6);
    st.SetIterationTime(d);
  }
  ctx.Cancel();
  run.join();
  Percentiles(st, us);
  st.counters["not_allowed"] = static_cast<double>(not_allowed);
  fsys::remove_all(dir);
}
BENCHMARK(BM_EventToDecision_InProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The wyvernmoat binary beside the bench directory (build/bench/wyvernmoat), or WM_BINARY.
std::string Binary() {
  if (const char* b = std::getenv("WM_BINARY"); b && *b) return b;
  return fsys::canonical("/proc/self/exe").parent_path().parent_path() / "wyvernmoat";
}

pid_t SpawnDaemon(const std::string& dir) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.push_back(*e);
  env_s.push_back("WYVERNMOAT_DATA_DIR=" + dir + "/data");
  env_s.push_back("WYVERNMOAT_CONFIG_DIR=" + dir + "/etc");
  env_s.push_back("HOME=" + dir + "/home");
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = Binary(), cmd = "daemon";
  char* argv[] = {bin.data(), cmd.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void BM_EventToDecision_Daemon(benchmark::State& st) {
  const std::string dir = TempDir("daemon");
  const std::string root = dir + "/proj";
  for (auto d : {"/data", "/etc", "/home", "/proj", "/stage"}) fsys::create_directories(dir + d);
  Write(dir + "/data/credentials", R"({"appId":"bench","refreshToken":"rt"})");
  Write(dir + "/data/devicemode", "private");
  Write(dir + "/data/config.cache.json", R"({"profiles":[{"name":"bench","paths":[")" + root + R"("]}]})");
  constexpr int kFiles = 1000;
  std::vector<std::string> files, content;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(root + "/mem" + std::to_string(i) + ".md");
    std::string text;
    for (int l = 0; l < 64; ++l)
      text += "- rule " + std::to_string(l) + " of file " + std::to_string(i) + "\n";
    content.push_back(text);
    Write(files.back(), text);
  }
  pid_t pid = SpawnDaemon(dir);
  if (pid < 0) {
    st.SkipWithError(("cannot start " + Binary()).c_str());
    return;
  }
  auto vault = wm::vault::Vault::Open(dir + "/data/vault").value();
  auto deadline = SteadyClock::now() + 60s;
  while (!vault.CleanContent(files.back())->found && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  int in = inotify_init1(IN_CLOEXEC);
  const std::string audit = vault.AuditLogPath();
  // The audit log appears with its first line: watch its directory.
  inotify_add_watch(in, vault.root().c_str(), IN_MODIFY | IN_CREATE);
  int audit_fd = -1;
  off_t audit_off = 0;

  std::vector<double> us;
  int n = 0;
  for (auto _ : st) {
    const int i = n % kFiles;
    std::string& text = content[i];
    text.erase(0, text.find('\n') + 1);  // one line fewer: a pure removal
    if (text.empty()) {
      st.SkipWithError("files used up");
      break;
    }
    std::string staged = dir + "/stage/" + std::to_string(n++);
    Write(staged, text);
    auto t0 = SteadyClock::now();
    if (::rename(staged.c_str(), files[i].c_str()) != 0) std::abort();
    bool found = false;
    while (!found) {
      alignas(inotify_event) char buf[4096];
      if (::read(in, buf, sizeof buf) <= 0) break;
      if (audit_fd < 0) audit_fd = ::open(audit.c_str(), O_RDONLY | O_CLOEXEC);
      if (audit_fd < 0) continue;
      char lines[65536];
      ssize_t got;
      while ((got = ::pread(audit_fd, lines, sizeof lines, audit_off)) > 0) {
        audit_off += got;
        if (std::string_view(lines, got).find(files[i] + "\"") != std::string_view::npos) found = true;
      }
    }
    auto took = SteadyClock::now() - t0;
    if (!found) {
      st.SkipWithError("audit log watch failed");
      break;
    }
    double d = std::chrono::duration<double>(took).count();
    us.push_back(d * 1e6);
    st.SetIterationTime(d);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (audit_fd >= 0) ::close(audit_fd);
  ::close(in);
  Percentiles(st, us);
  fsys::remove_all(dir);
}
BENCHMARK(BM_EventToDecision_Daemon)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// 10,000 unchanged protected files, all with their snapshots: the tree of WM_SWEEP_TREE, or files
// of 2-8 KiB in 100 directories made here.
struct SweepSetup {
  SweepSetup() {
    wm::KeepWorkingMemory();  // as the daemon does at its start
    wm::log::SetStderr(false);
    if (const char* t = std::getenv("WM_SWEEP_TREE"); t && *t) {
      tree = fsys::canonical(t).string();
    } else {
      tree = made = TempDir("sweep");
      std::mt19937 rng(7);
      for (int d = 0; d < 100; ++d) {
        std::string sub = made + "/d" + std::to_string(d);
        fsys::create_directories(sub);
        for (int f = 0; f < 100; ++f)
          Write(sub + "/f" + std::to_string(f) + ".md", Text(2048 + rng() % 6145, d * 100 + f));
      }
    }
    round.emplace(tree, vault_dir);
    all = wm::runner::CollectInScope({tree}, nullptr);
    for (const auto& f : all) round->vault.Snapshot(f, wm::fs::ReadFile(f).value());
  }
  ~SweepSetup() {
    fsys::remove_all(vault_dir);
    if (!made.empty()) fsys::remove_all(made);
  }
  std::string made;  // the tree when made here
  std::string tree;
  const std::string vault_dir = TempDir("sweep-vault");
  std::optional<Round> round;
  std::vector<std::string> all;  // in walk order
};

// Lets the files' ctimes age past the racy window, then has one pass find every file unchanged,
// as every pass of a running daemon after its first does.
void WarmSeen(SweepSetup& s) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(wm::pipeline::kRacyWindowNs) + 200ms);
  auto ctx = wm::Context::Background();
  s.round->pipe->SetSeenFiles(&s.round->sweeper.Seen());
  s.round->pipe->BeginSweepPass();
  for (const auto& f : s.all) (void)s.round->pipe->HandleSweep(ctx, f);
}

void BM_SweepPass(benchmark::State& st) {
  SweepSetup s;
  Round& r = *s.round;
  WarmSeen(s);
  // The pass has reached its last file when the runner has read that file's snapshot; the file is
  // written anew before each pass, so that it is read (the only file read in a pass).
  const std::string last = s.all.back();
  const std::string last_content = wm::fs::ReadFile(last).value();
  int in = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(in, r.vault.SnapshotPath(last).c_str(), IN_CLOSE_NOWRITE);

  SilentWatcher w;
  double wall_ms = 0;
  long f0 = MinorFaults();
  for (auto _ : st) {
    Write(last, last_content);
    auto ctx = wm::Context::Background().WithCancel();
    wm::runner::Options opts{r.cfg, &r.sweeper, std::chrono::hours(1)};
    double cpu0 = ProcessCpuSeconds();
    auto t0 = SteadyClock::now();
    std::jthread run([&] { (void)wm::runner::RunGatedSwept(ctx, {}, w, *r.pipe, r.gate, opts); });
    alignas(inotify_event) char buf[4096];
    if (::read(in, buf, sizeof buf) <= 0) std::abort();
    double cpu = ProcessCpuSeconds() - cpu0;
    auto wall = SteadyClock::now() - t0;
    ctx.Cancel();
    run.join();
    st.SetIterationTime(cpu);
    wall_ms += std::chrono::duration<double, std::milli>(wall).count();
  }
  st.counters["wall_ms"] = wall_ms / static_cast<double>(st.iterations());
  st.counters["files"] = static_cast<double>(s.all.size());
  st.counters["faults"] = double(MinorFaults() - f0) / st.iterations();
  ::close(in);
}
// Manual time is process CPU time of the pass.
BENCHMARK(BM_SweepPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same files handed to the pipeline directly, without the runner: the pipeline's share.
// Argument 0 reads every file and its snapshot (a first pass, or a pipeline without the record of
// unchanged files); 1 skips the files found unchanged before.
void BM_SweepPass_PipelineOnly(benchmark::State& st) {
  SweepSetup s;
  if (st.range(0) == 1) WarmSeen(s);
  auto ctx = wm::Context::Background();
  auto pin_root = [&](const std::string& r) { return s.round->pipe->PinRoot(r); };
  for (auto _ : st) {
    double cpu0 = ProcessCpuSeconds();
    s.round->pipe->BeginSweepPass();
    for (const auto& f : wm::runner::CollectSweepPass({s.tree}, pin_root, nullptr)) {
      auto r = s.round->pipe->HandleSweep(ctx, f.path, f.stamp ? &*f.stamp : nullptr);
      if (r.outcome != wm::pipeline::SweepOutcome::kUnchanged) std::abort();
    }
    st.SetIterationTime(ProcessCpuSeconds() - cpu0);
  }
}
BENCHMARK(BM_SweepPass_PipelineOnly)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Only the walk with its one stat per file: the runner's and the pipeline's share are the rest.
void BM_SweepPass_WalkOnly(benchmark::State& st) {
  SweepSetup s;
  auto pin_root = [&](const std::string& r) { return s.round->pipe->PinRoot(r); };
  size_t n = 0;
  long f0 = MinorFaults();
  for (auto _ : st) {
    double cpu0 = ProcessCpuSeconds();
    n += wm::runner::CollectSweepPass({s.tree}, pin_root, nullptr).size();
    st.SetIterationTime(ProcessCpuSeconds() - cpu0);
  }
  st.counters["faults"] = double(MinorFaults() - f0) / st.iterations();
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SweepPass_WalkOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

size_t StatWalk(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (e->d_type == DT_DIR) {
      n += StatWalk(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

void BM_SweepPass_StatFloor(benchmark::State& st) {
  const char* tree = std::getenv("WM_SWEEP_TREE");
  if (!tree || !*tree) {
    st.SkipWithError("WM_SWEEP_TREE is not set (bench/daemon.sh sets it)");
    return;
  }
  size_t files = 0;
  for (auto _ : st) {
    double cpu0 = ProcessCpuSeconds();
    files = StatWalk(::open(tree, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    st.SetIterationTime(ProcessCpuSeconds() - cpu0);
  }
  st.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SweepPass_StatFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
