#include "protect/runner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/chan.h"
#include "core/fs.h"
#include "core/log.h"
#include "discovery/scope.h"

namespace wm::runner {

void Sweeper::MarkNotified(const std::string& path) {
  std::lock_guard l(mu_);
  notified_.insert(path);
}

bool Sweeper::AlreadyNotified(const std::string& path) const {
  std::lock_guard l(mu_);
  return notified_.contains(path);
}

namespace {

// Depth-first, lexical within each directory, never through a link.
void Walk(const std::string& dir, const std::function<void(const std::string&)>& offer) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a real directory
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      std::string p = fs::Join(dir, name);
      is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    std::string p = dir + (dir == "/" ? "" : "/") + name;
    if (is_dir) {
      // Nothing below a dependency or build directory is ever in scope.
      if (!watcher::SkipWatchDir(name)) Walk(p, offer);
    } else {
      offer(p);
    }
  }
}

}  // namespace

std::vector<std::string> CollectInScope(const std::vector<std::string>& roots,
                                        const std::function<bool(const std::string&)>& in_scope) {
  std::vector<std::string> out;
  auto offer = [&](const std::string& p) {
    if (fs::Base(p) == pipeline::kNoticeFile) return;
    if (in_scope && !in_scope(p)) return;
    out.push_back(p);
  };
  for (const auto& root : roots) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(fs::Clean(root), offer);
    } else {
      offer(root);
    }
  }
  return out;
}

Status RunGatedSwept(const Context& ctx, const std::vector<discovery::Found>& found, watcher::Watcher& w,
                     pipeline::Pipeline& p, const Gate& gate, const Options& opts) {
  const auto& cfg = opts.config;
  const auto dirs = discovery::Effective(cfg.ProtectedDirs(), found, cfg.AutoProtectEnabled(), cfg.AutoProtectExcludes);
  p.SetProtectedDirs(dirs);
  auto scope = discovery::Gate(cfg.ProtectedDirs(), found, cfg.AutoProtectEnabled(), cfg.AutoProtectExcludes);
  p.SetSeqMonitor(seqmon::New(*opts.clock, cfg.Thresholds.DangerBlock,
                              ResolveDangerSafe(Thresholds{cfg.Thresholds.DangerBlock, cfg.Thresholds.DangerSafe,
                                                           cfg.Thresholds.EvidenceBlockHigh})));
  auto events = w.Watch(ctx, dirs, scope);
  if (!events) return Fail(events.error());

  Chan<ChangeEvent> sweep_q(0);
  Context sweep_ctx = ctx.WithCancel();
  std::jthread sweeper;
  if (opts.sweeper) {
    sweeper = std::jthread([&, sweep_ctx] {
      do {
        for (const auto& path : CollectInScope(dirs, scope)) {
          if (sweep_ctx.Done()) return;
          if (opts.sweeper->AlreadyNotified(path)) continue;
          if (!sweep_q.Send(sweep_ctx, ChangeEvent{path})) return;
        }
      } while (sweep_ctx.SleepFor(opts.sweep_interval));
    });
  }

  while (true) {
    auto got = RecvAny<ChangeEvent>(ctx, {events->get(), &sweep_q});
    if (!got || !got->item) break;  // round over, or the watcher's queue closed
    const std::string& path = got->item->Path;
    if (gate.Paused()) continue;
    if (got->index == 0) {
      if (auto s = p.Handle(ctx, path); !s)
        log::Printf("wyvernmoat: Bewertung von {} fehlgeschlagen (Daemon läuft weiter): {}", path,
                    s.error().message());
    } else {
      auto r = p.HandleSweep(ctx, path);
      if (!r.status)
        log::Printf("wyvernmoat: sweep handling of {} failed (daemon keeps running): {}", path,
                    r.status.error().message());
      if (r.outcome == pipeline::SweepOutcome::kNotified && opts.sweeper) opts.sweeper->MarkNotified(path);
    }
  }
  sweep_ctx.Cancel();
  return Ok();
}

}  // namespace wm::runner
