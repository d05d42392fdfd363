#include "protect/runner.h"
#include "core/i18n.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "core/chan.h"
#include "core/fs.h"
#include "core/log.h"
#include "discovery/scope.h"

namespace wm::runner {

void Sweeper::MarkNotified(const std::string& path) {
  MutexLock l(mu_);
  notified_.insert(path);
}

bool Sweeper::AlreadyNotified(const std::string& path) const {
  MutexLock l(mu_);
  return notified_.contains(path);
}

namespace {

// Called with a file's path, its directory's descriptor and its name in that directory.
using Offer = std::function<void(std::string&&, int, const char*)>;

// Depth-first, lexical within each directory, never through a link. Takes fd (a directory).
void Walk(int fd, const std::string& dir, const Offer& offer,
          const std::function<bool(const std::string&)>& enters) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a real directory
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    std::string p = dir + (dir == "/" ? "" : "/") + name;
    if (!is_dir) {
      offer(std::move(p), ::dirfd(d), name.c_str());
      continue;
    }
    // Nothing below a dependency directory is ever in scope, below build output only what a glob
    // names.
    if (watcher::SkipWatchDir(name) && !(enters && enters(p))) continue;
    int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) Walk(sub, p, offer, enters);
  }
  ::closedir(d);
}

}  // namespace

namespace {

void Collect(const std::vector<std::string>& roots, const safeio::Resolver& pin_root,
             const std::function<bool(const std::string&)>& in_scope,
             const std::function<bool(const std::string&)>& enters, const Offer& take) {
  auto offer = [&](std::string&& p, int dirfd, const char* name) {
    if (fs::Base(p) == pipeline::kNoticeFile) return;
    if (in_scope && !in_scope(p)) return;
    take(std::move(p), dirfd, name);
  };
  for (const auto& root : roots) {
    auto pinned = pin_root(root);
    if (!pinned) {
      // A root behind a link is never listed; the root itself goes to the pipeline, which reports
      // the escape once.
      if (pinned.error().Is(Errc::kBaseSymlink)) take(fs::Clean(root), -1, nullptr);
      continue;
    }
    if (!pinned->rel.empty()) {
      struct stat st {};
      if (::fstatat(pinned->root->fd(), pinned->rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        offer(fs::Clean(root), pinned->root->fd(), pinned->rel.c_str());
      continue;
    }
    int fd = ::openat(pinned->root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) Walk(fd, pinned->root->path(), offer, enters);
  }
}

}  // namespace

std::vector<std::string> CollectInScope(const std::vector<std::string>& roots,
                                        const safeio::Resolver& pin_root,
                                        const std::function<bool(const std::string&)>& in_scope,
                                        const std::function<bool(const std::string&)>& enters) {
  std::vector<std::string> out;
  Collect(roots, pin_root, in_scope, enters,
          [&](std::string&& p, int, const char*) { out.push_back(std::move(p)); });
  return out;
}

std::vector<SweepItem> CollectSweepPass(const std::vector<std::string>& roots,
                                        const safeio::Resolver& pin_root,
                                        const std::function<bool(const std::string&)>& in_scope,
                                        const std::function<bool(const std::string&)>& enters) {
  std::vector<SweepItem> out;
  Collect(roots, pin_root, in_scope, enters, [&](std::string&& p, int dirfd, const char* name) {
    SweepItem item{std::move(p), std::nullopt};
    // The directory was reached beneath the root without following a link, so the stamp is the
    // file's at the protected path; the pipeline reads it only when the stamp tells of a change.
    struct stat st {};
    if (dirfd >= 0 && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      item.stamp = safeio::StampFrom(st);
    out.push_back(std::move(item));
  });
  return out;
}

std::vector<std::string> CollectInScope(const std::vector<std::string>& roots,
                                        const std::function<bool(const std::string&)>& in_scope) {
  safeio::RootSet set(roots);
  return CollectInScope(
      roots, [&](const std::string& p) { return set.Lookup(p); }, in_scope);
}

namespace {

// The round's change queue, once the watcher made it; the reader hold sends held paths there.
class SoonQueue {
 public:
  void Set(watcher::EventQueue q) {
    MutexLock l(mu_);
    q_ = std::move(q);
  }
  void Send(const std::string& path) {
    watcher::EventQueue q;
    {
      MutexLock l(mu_);
      q = q_;
    }
    if (q) q->Send(Context::Background(), ChangeEvent{path});
  }

 private:
  Mutex mu_;
  watcher::EventQueue q_ WM_GUARDED_BY(mu_);
};

// The reader hold's part in one round: its scope, pinned roots and enforcer, from the start of the
// watch until the round's last path.
class HoldRound {
 public:
  HoldRound(hold::ReaderHold& h, pipeline::Pipeline& p, const discovery::ScopeGates& gates, const Gate& gate,
            std::shared_ptr<SoonQueue> soon)
      : h_(h), p_(p) {
    p_.SetHold(&h_);
    h_.BeginRound(hold::Round{
        .admits = gates.admits,
        .holds = gates.holds,
        .pin = [&p](const std::string& path) { return p.Pin(path); },
        .enforcer = p.enforcer(),
        .first_sight = [&p] { return p.FirstSight(); },
        .judge_soon = [soon](const std::string& path) { soon->Send(path); },
        .paused = [&gate] { return gate.Paused(); },
    });
  }
  ~HoldRound() {
    h_.EndRound();
    p_.SetHold(nullptr);
  }
  HoldRound(const HoldRound&) = delete;
  HoldRound& operator=(const HoldRound&) = delete;

 private:
  hold::ReaderHold& h_;
  pipeline::Pipeline& p_;
};

}  // namespace

bool RunOnPipeline(const Context& ctx, Jobs& jobs, const std::function<void(const safeio::Resolver&)>& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  Job job = [&](pipeline::Pipeline& p) {
    fn([&p](const std::string& path) { return p.Pin(path); });
    done.set_value();
  };
  // A job the runner took is always run to its end, so waiting for it cannot hang.
  if (!jobs.Send(ctx, std::move(job))) return false;
  finished.wait();
  return true;
}

Status RunGatedSwept(const Context& ctx, const std::vector<discovery::Found>& found, watcher::Watcher& w,
                     pipeline::Pipeline& p, const Gate& gate, const Options& opts) {
  const auto& cfg = opts.config;
  const auto dirs =
      discovery::Effective(cfg.ProtectedDirs(), found, cfg.AutoProtectEnabled(), cfg.AutoProtectExcludes);
  p.SetProtectedDirs(dirs);
  std::vector<std::string> agent_dirs;
  for (const auto& f : found) agent_dirs.push_back(f.Root);
  p.SetSessionRoots(agent_dirs);
  if (opts.sweeper) {
    p.SetSeenFiles(&opts.sweeper->Seen());
    p.SetCapabilityMemory(&opts.sweeper->Capabilities());
  }
  auto gates =
      discovery::Gates(cfg.ProtectedDirs(), found, cfg.AutoProtectEnabled(), cfg.AutoProtectExcludes);
  const auto& scope = gates.admits;
  p.SetSeqMonitor(
      seqmon::New(*opts.clock, cfg.Thresholds.DangerBlock,
                  ResolveDangerSafe(Thresholds{cfg.Thresholds.DangerBlock, cfg.Thresholds.DangerSafe,
                                               cfg.Thresholds.EvidenceBlockHigh})));
  // The reader hold learns of the round's directories as the watcher walks them, and asks for
  // held paths to be handled before the sweep goes on.
  auto soon = std::make_shared<SoonQueue>();
  std::optional<HoldRound> hold_round;
  if (opts.hold && opts.hold->On()) {
    hold_round.emplace(*opts.hold, p, gates, gate, soon);
    w.SetDirHook([h = opts.hold](int fd, const std::string& dir, bool file_root) { h->MarkDir(fd, dir, file_root); });
  }
  // The watcher walks the round's own root descriptors: no root is opened a second time.
  auto events = w.Watch(
      ctx, dirs, scope, [&p](const std::string& r) { return p.PinRoot(r); }, gates.enters);
  if (!events) return Fail(events.error());
  soon->Set(*events);

  // The sweep runs on this task, one path at a time, and a waiting watcher event always goes
  // first. Handing each swept path over from a task of its own cost two task switches per path,
  // more than reading the file and its snapshot.
  watcher::PendingPaths& q = **events;
  std::vector<SweepItem> pass;  // the current sweep pass; empty between passes
  size_t next = 0;
  bool first_pass = true;
  bool again = false;  // events were lost during the current pass: another follows at once
  auto due = std::chrono::steady_clock::now();  // of the next pass; the first runs at once
  auto end_first_pass = [&] {
    if (!std::exchange(first_pass, false)) return;
    p.SetFirstSight(false);
    if (opts.first_pass_done) opts.first_pass_done();
  };
  auto handle = [&](const std::string& path, bool settled) {
    if (gate.Paused()) return;
    auto s = settled ? p.HandleSettled(ctx, path) : p.Handle(ctx, path);
    if (!s)
      log::Print(Trf("wyvernmoat: judging {} failed (the daemon keeps running): {}", path, s.error().message()));
  };
  while (!ctx.Done()) {
    if (opts.jobs) {
      while (auto job = opts.jobs->TryRecv()) (*job)(p);
    }
    if (!pass.empty() && next == pass.size()) {
      pass.clear();
      next = 0;
      due = std::chrono::steady_clock::now() + (again ? std::chrono::nanoseconds(0) : opts.sweep_interval);
      again = false;
      end_first_pass();
    }
    if (p.NextSettle())
      for (const auto& path : p.TakeSettled(std::chrono::steady_clock::now())) handle(path, true);
    const bool sweeping = next < pass.size();
    std::optional<ChangeEvent> ev;
    if (sweeping) {
      ev = q.TryRecv();
    } else {
      auto until = p.NextSettle();
      if (opts.sweeper) until = until ? std::min(*until, due) : due;
      const Context wait = until ? ctx.WithDeadline(*until) : ctx;
      if (opts.jobs) {
        WaitAny(wait, q, *opts.jobs);
        if (opts.jobs->Size() > 0) continue;
        ev = q.TryRecv();
      } else {
        ev = q.Recv(wait);
      }
    }
    if (ev && ev->Lost) {
      // Notifications were dropped; what they named is only found by reading every file.
      if (!opts.sweeper) continue;
      if (sweeping) {
        again = true;
      } else {
        due = std::chrono::steady_clock::now();
      }
      continue;
    }
    if (ev) {
      handle(ev->Path, false);
      continue;
    }
    if (q.Closed()) break;  // the round is over
    if (!sweeping) {
      if (opts.sweeper && !ctx.Done() && std::chrono::steady_clock::now() >= due) {
        p.BeginSweepPass();
        pass = CollectSweepPass(
            dirs, [&p](const std::string& r) { return p.PinRoot(r); }, scope, gates.enters);
        next = 0;
        if (pass.empty()) {
          due = std::chrono::steady_clock::now() + opts.sweep_interval;
          end_first_pass();
        }
      }
      continue;
    }
    const SweepItem item = std::move(pass[next++]);
    const std::string& path = item.path;
    if (opts.sweeper->AlreadyNotified(path) || gate.Paused()) continue;
    auto r = p.HandleSweep(ctx, path, item.stamp ? &*item.stamp : nullptr);
    if (!r.status)
      log::Printf("wyvernmoat: handling {} in the sweep failed (the daemon keeps running): {}", path,
                  r.status.error().message());
    if (r.outcome == pipeline::SweepOutcome::kNotified) opts.sweeper->MarkNotified(path);
  }
  return Ok();
}

}  // namespace wm::runner
