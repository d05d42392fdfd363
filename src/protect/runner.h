#pragma once
// One daemon round: the watcher's events and a periodic sweep of every in-scope file feed the
// pipeline, one path at a time, unless the pause gate is closed.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "discovery/registry.h"
#include "protect/hold.h"
#include "protect/pipeline.h"
#include "protect/policy.h"
#include "protect/safeio.h"
#include "protect/watcher.h"

namespace wm::runner {

// Closed while owner commands have paused protection. Lives as long as the daemon.
class Gate {
 public:
  bool Paused() const { return paused_.load(); }
  void SetPaused(bool p) { paused_.store(p); }

 private:
  std::atomic<bool> paused_{false};
};

// Remembers paths whose sweep already issued a notice that must not repeat (symlink escapes).
// Lives as long as the daemon, so the set survives rounds. Thread-safe.
class Sweeper {
 public:
  void MarkNotified(const std::string& path);
  bool AlreadyNotified(const std::string& path) const;
  // The files each pass found unchanged, so that the next pass need not read them again.
  pipeline::SeenFiles& Seen() { return seen_; }
  // What each agent session's trusted files use and what its recent changes brought: kept across
  // rounds, since a pass skips the files it already read.
  capabilities::Memory& Capabilities() { return capabilities_; }

 private:
  mutable Mutex mu_;
  std::set<std::string> notified_ WM_GUARDED_BY(mu_);
  pipeline::SeenFiles seen_;
  capabilities::Memory capabilities_;
};

// Work that changes protected files outside a judgement (an administrator's decision): the runner
// runs it on its own task between two paths, so no judgement of the same file interleaves with it.
using Job = std::function<void(pipeline::Pipeline&)>;
// A rendezvous queue: a job is handed over only to a running round.
using Jobs = Chan<Job>;

// Runs fn on the runner's task with the round's pinned roots and waits until it is done; false
// (fn not run) when ctx ends before a round takes it.
bool RunOnPipeline(const Context& ctx, Jobs& jobs, const std::function<void(const safeio::Resolver&)>& fn);

struct Options {
  policy::Config config;
  Sweeper* sweeper = nullptr;
  std::chrono::nanoseconds sweep_interval = std::chrono::minutes(5);
  const Clock* clock = &SystemClock();
  // Run between two paths; may be null.
  Jobs* jobs = nullptr;
  // Called once when the round's first sweep pass has offered every path; the pipeline's first
  // sight ends there.
  std::function<void()> first_pass_done;
  // Holds readers of files whose change awaits its verdict; may be null.
  hold::ReaderHold* hold = nullptr;
};

// The files below roots (walked without following links; a file root stands for itself) that are
// not notice files and that in_scope admits, in walk order. Each root is walked from its pinned
// descriptor (pin_root), never by its path. A directory with a skipped name (SkipWatchDir) is
// entered only when enters says so.
std::vector<std::string> CollectInScope(const std::vector<std::string>& roots,
                                        const safeio::Resolver& pin_root,
                                        const std::function<bool(const std::string&)>& in_scope,
                                        const std::function<bool(const std::string&)>& enters = nullptr);
// A file of a sweep pass with its stamp as the walk found it (none for what is no regular file).
struct SweepItem {
  std::string path;
  std::optional<safeio::Stamp> stamp;
};
// CollectInScope's files, each stamped from its directory's descriptor during the walk: a pass
// costs one stat per unchanged file.
std::vector<SweepItem> CollectSweepPass(const std::vector<std::string>& roots,
                                        const safeio::Resolver& pin_root,
                                        const std::function<bool(const std::string&)>& in_scope,
                                        const std::function<bool(const std::string&)>& enters = nullptr);
// The same with the roots opened now.
std::vector<std::string> CollectInScope(const std::vector<std::string>& roots,
                                        const std::function<bool(const std::string&)>& in_scope);

// Runs until ctx ends; fails only when the watcher cannot start.
Status RunGatedSwept(const Context& ctx, const std::vector<discovery::Found>& found, watcher::Watcher& w,
                     pipeline::Pipeline& p, const Gate& gate, const Options& opts);

}  // namespace wm::runner
