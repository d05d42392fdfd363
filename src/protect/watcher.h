#pragma once
// The file watcher: inotify below the protected roots turned into a queue of changed paths, with
// bursts of writes to one file merged.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "discovery/runtime.h"
#include "protect/domain.h"
#include "protect/safeio.h"

namespace wm::watcher {

using discovery::IsRuntimeFile;
using discovery::SkipWatchDir;

// Decides whether a changed path is of interest. Called from the event task.
using Filter = std::function<bool(const std::string& path)>;
using EventQueue = std::shared_ptr<Chan<ChangeEvent>>;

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
  // file passes.
  virtual Result<EventQueue> Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter,
                                   const safeio::Resolver& pin_root) = 0;
  // The same with roots opened for this watch alone.
  Result<EventQueue> Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter) {
    safeio::RootSet set(roots);
    return Watch(ctx, roots, std::move(filter), [&set](const std::string& p) { return set.Lookup(p); });
  }
};

inline constexpr std::chrono::milliseconds kDefaultDebounce{200};

// The inotify watcher. The first write of a burst is reported at once; at most one more report
// follows, one debounce interval after the first, for all later writes of the interval.
// The queue has no buffer: while the receiver is busy, notifications wait in the kernel's queue.
class FSNotify : public Watcher {
 public:
  explicit FSNotify(std::chrono::nanoseconds debounce = kDefaultDebounce);
  // Ends every watch this object started and waits for their tasks.
  ~FSNotify() override;

  using Watcher::Watch;
  Result<EventQueue> Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter,
                           const safeio::Resolver& pin_root) override;

 private:
  struct Session;
  std::chrono::nanoseconds debounce_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> sessions_;  // guarded by mu_
};

std::unique_ptr<FSNotify> New();
std::unique_ptr<FSNotify> NewWithDebounce(std::chrono::nanoseconds debounce);

}  // namespace wm::watcher
