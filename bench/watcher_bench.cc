// Watch set-up on a large tree: the watcher's Watch call (it returns once every initial watch is in
// place) against `inotifywait -r -m` until it prints "Watches established.", on the same tree in the
// same run. bench/watch_setup.sh builds the tree and names it in WM_WATCH_TREE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "protect/watcher.h"

// Times two ways of putting recursive watches on one directory tree: in-process through FSNotify,
// and by spawning a command and waiting for its ready message. Both loops measure their own
// interval with a steady clock and hand it over with SetIterationTime, so tear-down is left out of
// the figure. A missing tree or a failed start ends the benchmark with an error instead of a time.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* Tree(benchmark::State& st) {
  const char* tree = std::getenv("WM_WATCH_TREE");
  // An empty value is still returned as a non-null pointer; the callers then reach their loop,
  // which runs no iteration once the error is set.
  if (!tree || !*tree) st.SkipWithError("WM_WATCH_TREE is not set (run bench/watch_setup.sh)");
  return tree;
}

void BM_WatchSetup_FSNotify(benchmark::State& st) {
  const char* tree = Tree(st);
  if (!tree) return;
  for (auto _ : st) {
    wm::watcher::FSNotify w;
    auto ctx = wm::Context::Background().WithCancel();
    auto start = Clock::now();
    auto q = w.Watch(ctx, {tree}, nullptr);
    auto took = Clock::now() - start;
    if (!q) {
      st.SkipWithError(q.error().message().c_str());
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(took).count());
    // Cancelled after the time is recorded, so stopping this round's watch does not count and the
    // next round starts with a new watcher.
    ctx.Cancel();
  }
}
BENCHMARK(BM_WatchSetup_FSNotify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WatchSetup_Inotifywait(benchmark::State& st) {
  const char* tree = Tree(st);
  if (!tree) return;
  for (auto _ : st) {
    int err[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 2 stays open there.
    if (pipe2(err, O_CLOEXEC) != 0) {
      st.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"inotifywait", "-r", "-m", tree, nullptr};
    pid_t pid;
    auto start = Clock::now();
    int rc = posix_spawnp(&pid, "inotifywait", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read below would never see end of file when the
    // child exits early.
    close(err[1]);
    if (rc != 0) {
      close(err[0]);
      st.SkipWithError("inotifywait not found (scripts/install-deps installs inotify-tools)");
      return;
    }
    std::string out;
    char buf[4096];
    bool ready = false;
    ssize_t n;
    // The message may arrive split over two reads, so the search covers all the text so far. End
    // of file or a read error leaves ready false.
    while (!ready && (n = read(err[0], buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      ready = out.find("Watches established") != std::string::npos;
    }
    auto took = Clock::now() - start;
    // With -m the child keeps running after set-up, so it is stopped and reaped in each round,
    // also when it never became ready.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(err[0]);
    if (!ready) {
      st.SkipWithError(("inotifywait failed: " + out).c_str());
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_WatchSetup_Inotifywait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
