#pragma once
// The file watcher: inotify below the protected roots turned into a queue of changed paths, with
// bursts of writes to one file merged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "discovery/runtime.h"
#include "protect/domain.h"
#include "protect/safeio.h"

namespace wm::watcher {

using discovery::IsRuntimeFile;
using discovery::SkipWatchDir;

// Decides whether a changed path is of interest. Called from the event task.
using Filter = std::function<bool(const std::string& path)>;
// Told of every directory a watch is placed on, through a descriptor of it; file_root: the
// directory of a file root. Called from Watch and from the event task.
using DirHook = std::function<void(int fd, const std::string& dir, bool file_root)>;

// Changed paths waiting for the runner: each at most once, in the order first reported. Sending
// never waits, so the event task always drains the kernel's queue while a judgement runs. It
// holds at most max paths; a path beyond that is not kept but marks the queue lost, as does a
// kernel overflow, and the runner then sweeps. Thread-safe.
class PendingPaths {
 public:
  static constexpr size_t kDefaultMax = 65536;
  explicit PendingPaths(size_t max = kDefaultMax) : max_(max) {}

  // False once closed. A path already waiting is not added again.
  bool Send(const Context& ctx, ChangeEvent ev);
  void MarkLost();
  // A lost mark comes first, as ChangeEvent{.Lost = true}; nullopt when nothing waits.
  std::optional<ChangeEvent> TryRecv();
  // Waits for the next item; nullopt when ctx ended, or the queue is closed and drained.
  std::optional<ChangeEvent> Recv(const Context& ctx);
  void Close();
  bool Closed();
  size_t Size();

  // For WaitAny with other channels. Lock order: mu_ before a Waiter's mu.
  void AddWaiter(chan_detail::Waiter* w);
  void RemoveWaiter(chan_detail::Waiter* w);

 private:
  std::optional<ChangeEvent> TakeLocked() WM_REQUIRES(mu_);
  void Notify() WM_REQUIRES(mu_);
  void Refresh() WM_REQUIRES(mu_);

  const size_t max_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> order_ WM_GUARDED_BY(mu_);
  std::unordered_set<std::string> queued_ WM_GUARDED_BY(mu_);  // the same paths
  bool lost_ WM_GUARDED_BY(mu_) = false;
  bool closed_ WM_GUARDED_BY(mu_) = false;
  std::vector<chan_detail::Waiter*> waiters_ WM_GUARDED_BY(mu_);
  // Nothing waits and the queue is open: read without the lock, written only under it.
  std::atomic<bool> idle_{true};
};
using EventQueue = std::shared_ptr<PendingPaths>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches every directory below each root (files named as roots by themselves) and returns the
  // queue of changes; it is closed when ctx ends. Each root is reached through the descriptor that
  // pin_root gives for it (a directory with an empty rel, or a file in its opened directory), so
  // the round's roots are opened once and never resolved by name again; pin_root is only called
  // before Watch returns. The call returns once every initial watch is in place, so a change made
  // after it returns is seen. Roots that cannot be examined are logged and skipped; only a file
  // root that cannot be watched fails the call. Without a filter, every path that is not a runtime
  // file passes. enters decides for a directory with a skipped name (SkipWatchDir) whether it is
  // watched after all; without it, none is.
  virtual Result<EventQueue> Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter,
                                   const safeio::Resolver& pin_root, Filter enters) = 0;
  // For the watches started from now on.
  virtual void SetDirHook(DirHook hook) {}
  // The same with roots opened for this watch alone.
  Result<EventQueue> Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter,
                           Filter enters = nullptr) {
    safeio::RootSet set(roots);
    return Watch(
        ctx, roots, std::move(filter), [&set](const std::string& p) { return set.Lookup(p); },
        std::move(enters));
  }
};

inline constexpr std::chrono::milliseconds kDefaultDebounce{200};

// The inotify watcher. The first write of a burst is reported at once; at most one more report
// follows, one debounce interval after the first, for all later writes of the interval.
// While the receiver is busy, changed paths wait in the queue, each once.
class FSNotify : public Watcher {
 public:
  explicit FSNotify(std::chrono::nanoseconds debounce = kDefaultDebounce);
  // Ends every watch this object started and waits for their tasks.
  ~FSNotify() override;

  using Watcher::Watch;
  Result<EventQueue> Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter,
                           const safeio::Resolver& pin_root, Filter enters) override;
  void SetDirHook(DirHook hook) override { dir_hook_ = std::move(hook); }

 private:
  struct Session;
  std::chrono::nanoseconds debounce_;
  DirHook dir_hook_;
  Mutex mu_;
  std::vector<std::unique_ptr<Session>> sessions_ WM_GUARDED_BY(mu_);
};

std::unique_ptr<FSNotify> New();
std::unique_ptr<FSNotify> NewWithDebounce(std::chrono::nanoseconds debounce);

}  // namespace wm::watcher
