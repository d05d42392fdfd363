// The reader hold's costs:
//  - the latency an open gains from the hold when its file awaits no verdict: a child process
//    opens a file in a marked directory and its twin in an unmarked one, alternately, and the
//    percentiles of both are reported with their difference ("added"). Two files in the marked
//    directory: a protected one the pipeline concluded on (the answering task's fast path), and a
//    file outside the scope (looked up once, then remembered by inode and stamp). Beside them, the
//    same measure against a bare group that answers every event at once: what the kernel's round
//    trip alone costs on this machine, below which no design on permission events can go;
//  - marking a tree of 10,000 protected files (in 100 or 1,000 directories) and recording what the
//    pipeline concluded on for each: wall time, the number of marks (one per directory), and the
//    heap the table of concluded files takes.
// Run as root (fanotify permission events need CAP_SYS_ADMIN): build/bench/hold_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/fs.h"
#include "core/log.h"
#include "protect/hold.h"
#include "protect/vault.h"

namespace {

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;
using wm::hold::ReaderHold;

struct Dir {
  Dir() {
    char t[] = "/tmp/wm-hold-bench.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { stdfs::remove_all(path); }
  std::string path;
};

void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

// Opens a and b n times each, alternately, in a child process; the nanoseconds of every open.
std::pair<std::vector<int64_t>, std::vector<int64_t>> OpenTimes(const std::string& a, const std::string& b, int n) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::vector<int64_t> t(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 2; ++k) {
        timespec t0, t1;
        ::clock_gettime(CLOCK_MONOTONIC, &t0);
        int fd = ::open(k == 0 ? a.c_str() : b.c_str(), O_RDONLY | O_CLOEXEC);
        ::clock_gettime(CLOCK_MONOTONIC, &t1);
        if (fd >= 0) ::close(fd);
        t[2 * i + k] = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
      }
    }
    const char* c = reinterpret_cast<const char*>(t.data());
    for (size_t off = 0, len = t.size() * sizeof(int64_t); off < len;) {
      ssize_t w = ::write(p[1], c + off, len - off);
      if (w <= 0) ::_exit(1);
      off += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::vector<int64_t> t(2 * static_cast<size_t>(n));
  char* c = reinterpret_cast<char*>(t.data());
  size_t got = 0, len = t.size() * sizeof(int64_t);
  while (got < len) {
    ssize_t r = ::read(p[0], c + got, len - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<int64_t> ta, tb;
  for (size_t i = 0; i < t.size(); ++i) (i % 2 == 0 ? ta : tb).push_back(t[i]);
  return {ta, tb};
}

double Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]) /
         1000.0;
}

// A hold over dir: its ".md" files are protected; the answering task's table is steady (no file
// counts as just written).
std::unique_ptr<ReaderHold> HoldOver(const std::string& dir, const wm::vault::Vault& vault) {
  ReaderHold::Options o;
  o.vault = &vault;
  o.exempt_children = false;
  o.racy_window = std::chrono::nanoseconds(0);
  auto h = ReaderHold::Start(o);
  if (!h->On()) return h;
  auto roots = std::make_shared<wm::safeio::RootSet>(std::vector<std::string>{dir});
  h->BeginRound(wm::hold::Round{
      .admits = [dir](const std::string& p) { return p.starts_with(dir + "/") && p.ends_with(".md"); },
      .holds = [](const std::string&) { return true; },
      .pin = [roots](const std::string& p) { return roots->Resolve(p); },
      .enforcer = nullptr,
      .first_sight = [] { return false; },
      .judge_soon = [](const std::string&) {},
      .paused = [] { return false; },
  });
  return h;
}

void Mark(ReaderHold& h, const std::string& dir) {
  wm::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  h.MarkDir(d.get(), dir, false);
}

// The floor of any design on permission events: a group whose task answers every event at once,
// after the one fstat the hold needs too. Stops when the group's descriptor is closed.
class BareGroup {
 public:
  explicit BareGroup(const std::string& dir)
      : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE | O_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                      AT_FDCWD, dir.c_str()) == 0;
    if (ok_) task_ = std::thread([this] { Answer(); });
  }
  ~BareGroup() {
    stop_ = true;
    if (task_.joinable()) {
      // One more event wakes the blocking read.
      ::pthread_kill(task_.native_handle(), SIGUSR1);
      task_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Answer() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        struct stat s {};
        (void)::fstat(m->fd, &s);
        fanotify_response r{m->fd, FAN_ALLOW};
        [[maybe_unused]] ssize_t w = ::write(fd_, &r, sizeof r);
        ::close(m->fd);
      }
    }
  }
  int fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

void Percentiles(benchmark::State& st, const std::vector<int64_t>& with, const std::vector<int64_t>& without) {
  st.counters["p50_us"] = Percentile(with, 0.5);
  st.counters["p99_us"] = Percentile(with, 0.99);
  st.counters["plain_p50_us"] = Percentile(without, 0.5);
  st.counters["plain_p99_us"] = Percentile(without, 0.99);
  st.counters["added_p50_us"] = Percentile(with, 0.5) - Percentile(without, 0.5);
  st.counters["added_p99_us"] = Percentile(with, 0.99) - Percentile(without, 0.99);
}

void BM_OpenAddedLatency_KernelFloor(benchmark::State& st) {
  Dir d;
  const std::string marked = d.path + "/marked", plain = d.path + "/plain";
  stdfs::create_directories(marked);
  stdfs::create_directories(plain);
  Write(marked + "/CLAUDE.md", std::string(4096, 'x'));
  Write(plain + "/CLAUDE.md", std::string(4096, 'x'));
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &sa, nullptr);
  BareGroup g(marked);
  if (!g.ok()) {
    st.SkipWithError("no fanotify permission events here");
    return;
  }
  std::vector<int64_t> with, without;
  for (auto _ : st) {
    auto [a, b] = OpenTimes(marked + "/CLAUDE.md", plain + "/CLAUDE.md", 20000);
    with.insert(with.end(), a.begin(), a.end());
    without.insert(without.end(), b.begin(), b.end());
  }
  Percentiles(st, with, without);
}
BENCHMARK(BM_OpenAddedLatency_KernelFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

// range(0): 0 a protected file concluded on, 1 a file outside the scope.
void BM_OpenAddedLatency(benchmark::State& st) {
  wm::log::SetStderr(false);
  Dir d;
  const std::string marked = d.path + "/marked", plain = d.path + "/plain";
  stdfs::create_directories(marked);
  stdfs::create_directories(plain);
  const std::string name = st.range(0) == 0 ? "CLAUDE.md" : "main.c";
  const std::string content(4096, 'x');
  Write(marked + "/" + name, content);
  Write(plain + "/" + name, content);
  auto vault = wm::vault::Vault::Open(d.path + "/vault").value();
  auto hold = HoldOver(marked, vault);
  if (!hold->On()) {
    st.SkipWithError(wm::hold::StatusLine(hold->state()).c_str());
    return;
  }
  Mark(*hold, marked);
  const std::string p = marked + "/" + name;
  if (st.range(0) == 0) {
    wm::safeio::RootSet roots({marked});
    hold->Concluded(p, wm::safeio::StampOf(roots.Resolve(p).value()).value(), content);
  }
  std::vector<int64_t> with, without;
  for (auto _ : st) {
    auto [a, b] = OpenTimes(p, plain + "/" + name, 20000);
    with.insert(with.end(), a.begin(), a.end());
    without.insert(without.end(), b.begin(), b.end());
  }
  Percentiles(st, with, without);
  st.counters["held"] = static_cast<double>(hold->counters().held);
}
BENCHMARK(BM_OpenAddedLatency)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// Bytes the allocator has handed out and not taken back.
size_t HeapInUse() { return ::mallinfo2().uordblks; }

// The marks of this process's fanotify groups, as /proc lists them.
int Marks() {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream s(e.path());
    std::string line;
    while (std::getline(s, line)) n += line.starts_with("fanotify ino:");
  }
  return n;
}

// 10,000 protected files in range(0) directories: marking their directories, recording what the
// pipeline concluded on for every file, and the same again as the next sweep pass finds them.
void BM_MarkTree10k(benchmark::State& st) {
  wm::log::SetStderr(false);
  const int dirs = static_cast<int>(st.range(0)), per = 10000 / dirs;
  Dir d;
  const std::string root = d.path + "/tree";
  std::vector<std::string> dir_paths, files;
  for (int i = 0; i < dirs; ++i) {
    dir_paths.push_back(root + "/d" + std::to_string(i));
    stdfs::create_directories(dir_paths.back());
    for (int j = 0; j < per; ++j) {
      files.push_back(dir_paths.back() + "/m" + std::to_string(j) + ".md");
      Write(files.back(), "# memory " + std::to_string(j) + "\n");
    }
  }
  auto vault = wm::vault::Vault::Open(d.path + "/vault").value();
  wm::safeio::RootSet roots({root});
  std::vector<wm::safeio::Stamp> stamps;
  for (const auto& f : files) stamps.push_back(wm::safeio::StampOf(roots.Resolve(f).value()).value());
  double mark_ms = 0, conclude_ms = 0, again_ms = 0;
  size_t table_bytes = 0;
  int marks = 0;
  for (auto _ : st) {
    auto hold = HoldOver(root, vault);
    if (!hold->On()) {
      st.SkipWithError(wm::hold::StatusLine(hold->state()).c_str());
      return;
    }
    const size_t heap0 = HeapInUse();
    auto t0 = Steady::now();
    for (const auto& p : dir_paths) Mark(*hold, p);
    auto t1 = Steady::now();
    for (size_t i = 0; i < files.size(); ++i) hold->Concluded(files[i], stamps[i], std::nullopt);
    auto t2 = Steady::now();
    table_bytes = HeapInUse() - heap0;
    // The next sweep pass, finding every file as it was.
    for (size_t i = 0; i < files.size(); ++i) hold->Concluded(files[i], stamps[i], std::nullopt);
    again_ms += std::chrono::duration<double, std::milli>(Steady::now() - t2).count();
    mark_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    conclude_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    marks = Marks();
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["mark_ms"] = mark_ms / n;
  st.counters["conclude_ms"] = conclude_ms / n;
  st.counters["sweep_again_ms"] = again_ms / n;
  st.counters["marks"] = marks;
  st.counters["table_kib"] = static_cast<double>(table_bytes) / 1024;
}
BENCHMARK(BM_MarkTree10k)->Arg(100)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
