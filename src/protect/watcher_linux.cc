// The inotify side of the watcher: one event task per Watch call that waits in ppoll() on the inotify
// descriptor and an eventfd written on cancellation, so it never wakes without a reason.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/fd.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/log.h"
#include "protect/watcher.h"

namespace wm::watcher {
namespace {

using SteadyClock = std::chrono::steady_clock;

// IN_MOVED_FROM and IN_MOVE_SELF only tell that a watched directory left its path: its watches
// would go on reporting names below the old path, so they are dropped.
// IN_CLOSE_WRITE: a write through a shared mapping raises no IN_MODIFY, only this when the file
// is let go.
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF |
                              IN_MOVED_FROM | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF;
// A directory root's parent, for the root's name appearing again. Added to whatever the parent is
// watched for already.
constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
// The per-path emission times only matter for one interval; older ones are dropped once this many
// have piled up, so a storm of new names cannot grow the map without bound.
constexpr size_t kEmitTimesPrune = 4096;

std::string JoinName(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p != "/") p += '/';
  p += name;
  return p;
}

// A directory that vanished or turned into something else between listing and opening is not
// a failure worth a log line.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV; }

// What one watch descriptor stands for.
struct WatchEntry {
  std::string path;
  bool file = false;                        // a file root: its events carry no name
  bool whole_dir = false;                   // every name in the directory counts
  size_t root = 0;                          // whole_dir: index into roots_
  std::vector<std::string> file_roots;      // names of file roots in this directory (creation only)
  std::vector<std::string> root_names;      // names of directory roots in this directory
  std::shared_ptr<const safeio::Root> dir;  // file roots' directory, where they are opened again
};

}  // namespace

struct FSNotify::Session {
  Session(Context c, std::chrono::nanoseconds d, Filter f, Filter enters, DirHook hook)
      : ctx_(std::move(c)),
        debounce_(d),
        filter_(std::move(f)),
        enters_(std::move(enters)),
        dir_hook_(std::move(hook)),
        out_(std::make_shared<PendingPaths>()) {}
  ~Session() {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
    on_cancel_.reset();
  }

  Status Start(const std::vector<std::string>& roots, const safeio::Resolver& pin_root);
  void Run();

  // Setting up.
  void WatchRoot(std::shared_ptr<const safeio::Root> root);
  void WatchRootParent(int parent_fd, const std::string& root_path);
  Status WatchFileRoot(const std::string& given, const safeio::Pinned& file);
  // files: when given, the non-directory entries met are collected (a directory that is new).
  void Walk(size_t root, std::string dir, std::vector<std::string>* files = nullptr);
  Fd OpenBeneath(size_t root, const std::string& dir);
  void AddDirWatch(const Fd& fd, size_t root, const std::string& dir);
  void PushSubdirs(const Fd& fd, const std::string& dir, std::vector<std::string>* stack,
                   std::vector<std::string>* files);
  int AddFileWatch(const safeio::Root& dir, const std::string& name);
  int AddWatchThrough(int fd, uint32_t mask);

  // The event task.
  bool ReadEvents();
  bool HandleEvent(const inotify_event& ev);
  bool HandleChange(const std::string& path, bool created, bool is_dir, std::optional<size_t> root);
  void DropSubtree(const std::string& dir);
  void AddNewDir(size_t root, const std::string& path);
  bool FireDueTimers();
  bool Emit(const std::string& path);
  int PollTimeout(timespec* ts);

  bool Enters(const std::string& dir) const {
    return !SkipWatchDir(fs::Base(dir)) || (enters_ && enters_(dir));
  }

  Context ctx_;
  const std::chrono::nanoseconds debounce_;
  const Filter filter_;
  const Filter enters_;
  const DirHook dir_hook_;
  const EventQueue out_;
  Fd inotify_;
  Fd wake_;  // eventfd, written when ctx_ is cancelled
  std::unique_ptr<Context::Callback> on_cancel_;
  std::atomic<bool> done_{false};
  std::jthread task_;
  // Everything below belongs to the event task once it runs (to the Watch call before).
  std::vector<std::shared_ptr<const safeio::Root>> roots_;  // the walked directory roots
  std::unordered_map<int, WatchEntry> watches_;
  std::unordered_map<std::string, SteadyClock::time_point> last_emit_;
  std::map<std::string, SteadyClock::time_point> pending_;         // path -> due
  std::set<std::pair<SteadyClock::time_point, std::string>> due_;  // the same, by time
  std::vector<char> dirent_buf_ = std::vector<char>(64 * 1024);
};

Status FSNotify::Session::Start(const std::vector<std::string>& roots, const safeio::Resolver& pin_root) {
  inotify_ = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return Fail(Error::FromErrno("watcher: inotify_init1", errno));
  wake_ = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return Fail(Error::FromErrno("watcher: eventfd", errno));
  int wfd = wake_.get();
  on_cancel_ = ctx_.OnCancel([wfd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof one);
  });
  for (const auto& r : roots) {
    auto pinned = pin_root(r);
    if (!pinned) {
      // Missing, or behind a link: nothing to walk into.
      log::Printf("watcher: Pfad {} nicht beobachtbar, wird uebersprungen: {}", Quote(r),
                  pinned.error().message());
      if (pinned.error().IsNotFound()) {
        // Its parent tells when it appears. Only a trigger: nothing is read or written through it.
        const std::string clean = fs::Clean(r);
        Fd parent(::open(fs::Dir(clean).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent) WatchRootParent(parent.get(), clean);
      }
      continue;
    }
    if (pinned->rel.empty()) {
      WatchRoot(pinned->root);
    } else if (auto s = WatchFileRoot(r, *pinned); !s) {
      return s;
    }
  }
  return Ok();
}

void FSNotify::Session::WatchRoot(std::shared_ptr<const safeio::Root> root) {
  if (SkipWatchDir(fs::Base(root->path()))) return;
  std::string path = root->path();
  // The parent of the directory that was opened, whatever its path is called now.
  Fd parent(::openat(root->fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  roots_.push_back(std::move(root));
  if (parent && path != "/") WatchRootParent(parent.get(), path);
  Walk(roots_.size() - 1, std::move(path));
}

// A root removed and made again is a new directory that the round's descriptors do not name: its
// appearance ends the round, and the next one opens it afresh.
void FSNotify::Session::WatchRootParent(int parent_fd, const std::string& root_path) {
  int wd = AddWatchThrough(parent_fd, kParentMask);
  if (wd < 0) return;
  auto& e = watches_[wd];
  if (e.path.empty()) e.path = fs::Dir(root_path);
  e.root_names.push_back(fs::Base(root_path));
}

Status FSNotify::Session::WatchFileRoot(const std::string& given, const safeio::Pinned& file) {
  if (AddFileWatch(*file.root, file.rel) < 0) {
    return Fail(Error::Rephrase(
        fmt::format("watcher: konnte {} nicht beobachten: {}", Quote(given), ErrnoText(errno)),
        Error::FromErrno("inotify_add_watch", errno)));
  }
  // Editors save by renaming a new file over the old one, which ends the watch on the old file;
  // the parent directory reports the new file, and its watch is then renewed.
  int wd = AddWatchThrough(file.root->fd(), kDirMask);
  if (dir_hook_) dir_hook_(file.root->fd(), file.root->path(), true);
  if (wd >= 0) {
    auto& e = watches_[wd];
    if (!e.whole_dir) e.path = file.root->path();
    e.file_roots.push_back(file.rel);
    e.dir = file.root;
  }
  return Ok();
}

// The watch lands on what fd names, even if its path changed since it was opened.
int FSNotify::Session::AddWatchThrough(int fd, uint32_t mask) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return inotify_add_watch(inotify_.get(), proc, mask);
}

int FSNotify::Session::AddFileWatch(const safeio::Root& dir, const std::string& name) {
  // The name itself, never a link's target.
  Fd fd(::openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  int wd = AddWatchThrough(fd.get(), kFileMask);
  if (wd < 0) return wd;
  auto& e = watches_[wd];
  e.path = JoinName(dir.path(), name);
  e.file = true;
  return wd;
}

Fd FSNotify::Session::OpenBeneath(size_t root, const std::string& dir) {
  const safeio::Root& r = *roots_[root];
  // The root's descriptor is O_PATH: it is opened again to be listed.
  if (dir == r.path()) return Fd(::openat(r.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t skip = r.path() == "/" ? 1 : r.path().size() + 1;
  std::string rel = dir.substr(skip);
  // No symbolic link on the way down: a directory swapped for a link is never entered.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return Fd(static_cast<int>(::syscall(SYS_openat2, r.fd(), rel.c_str(), &how, sizeof how)));
}

void FSNotify::Session::Walk(size_t root, std::string dir, std::vector<std::string>* files) {
  std::vector<std::string> stack{std::move(dir)};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    Fd fd = OpenBeneath(root, path);
    if (!fd) {
      if (!Vanished(errno)) {
        log::Printf("watcher: konnte {} nicht beobachten: {}", Quote(path),
                    Error::FromErrno("open", path, errno).message());
      }
      continue;
    }
    AddDirWatch(fd, root, path);
    PushSubdirs(fd, path, &stack, files);
  }
}

void FSNotify::Session::AddDirWatch(const Fd& fd, size_t root, const std::string& dir) {
  int wd = AddWatchThrough(fd.get(), kDirMask);
  if (wd < 0 && errno == ENOENT)
    wd = inotify_add_watch(inotify_.get(), dir.c_str(), kDirMask | IN_DONT_FOLLOW);
  if (wd < 0) {
    log::Printf("watcher: konnte {} nicht beobachten: {}", Quote(dir), ErrnoText(errno));
    return;
  }
  auto& e = watches_[wd];
  e.path = dir;
  e.whole_dir = true;
  e.root = root;
  if (dir_hook_) dir_hook_(fd.get(), dir, false);
}

void FSNotify::Session::PushSubdirs(const Fd& fd, const std::string& dir, std::vector<std::string>* stack,
                                    std::vector<std::string>* files) {
  while (true) {
    long n = ::syscall(SYS_getdents64, fd.get(), dirent_buf_.data(), dirent_buf_.size());
    if (n <= 0) return;  // end, or a listing error: the rest of this directory is skipped
    for (long off = 0; off < n;) {
      struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
      };
      auto* d = reinterpret_cast<Dirent64*>(dirent_buf_.data() + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) {
        if (files) files->push_back(JoinName(dir, name));
      } else if (std::string sub = JoinName(dir, name); Enters(sub)) {
        stack->push_back(std::move(sub));
      }
    }
  }
}

void FSNotify::Session::Run() {
  while (!ctx_.Done()) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    timespec ts{};
    int wait = PollTimeout(&ts);
    int n = ::ppoll(fds, 2, wait < 0 ? nullptr : &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Printf("watcher: Warten auf Ereignisse fehlgeschlagen: {}", ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0 || ctx_.Done()) break;
    if (!FireDueTimers()) break;
    if ((fds[0].revents & POLLIN) && !ReadEvents()) break;
  }
  // Stop: timers and watches end with this task, then the receiver learns that watching ended.
  pending_.clear();
  due_.clear();
  inotify_.reset();
  roots_.clear();
  out_->Close();
  done_ = true;
}

int FSNotify::Session::PollTimeout(timespec* ts) {
  std::optional<SteadyClock::time_point> until;
  if (!due_.empty()) until = due_.begin()->first;
  if (auto d = ctx_.deadline()) until = until ? std::min(*until, *d) : *d;
  if (!until) return -1;
  auto left = std::max(SteadyClock::duration::zero(), *until - SteadyClock::now());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  ts->tv_sec = static_cast<time_t>(std::min<int64_t>(secs.count(), INT_MAX));
  ts->tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
  return 0;
}

bool FSNotify::Session::FireDueTimers() {
  auto now = SteadyClock::now();
  while (!due_.empty() && due_.begin()->first <= now) {
    std::string path = due_.begin()->second;
    due_.erase(due_.begin());
    pending_.erase(path);
    if (!Emit(path)) return false;
  }
  return true;
}

bool FSNotify::Session::ReadEvents() {
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      log::Printf("watcher: Lesen der Ereignisse fehlgeschlagen: {}", ErrnoText(errno));
      return false;
    }
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (!HandleEvent(*ev)) return false;
    }
  }
}

bool FSNotify::Session::HandleEvent(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    // One overflow event stands for every notification the kernel had to drop: the runner sweeps
    // at once.
    log::Print(
        "watcher: inotify-Warteschlange übergelaufen, Änderungen gingen verloren (Sweep startet sofort)");
    out_->MarkLost();
    return true;
  }
  auto it = watches_.find(ev.wd);
  if (it == watches_.end()) return true;
  if (ev.mask & IN_IGNORED) {
    watches_.erase(it);
    return true;
  }
  if (ev.mask & IN_MOVE_SELF) {
    const WatchEntry& e = it->second;
    if (!e.whole_dir) return true;  // a file root, or a file root's parent
    if (e.whole_dir && e.path == roots_[e.root]->path()) {
      // The root left its path: the round's descriptors no longer stand for it. Ending the
      // watch ends the round, and the next one opens the root again.
      log::Printf("watcher: geschützter Root {} wurde verschoben, Runde endet", Quote(e.path));
      return false;
    }
    DropSubtree(e.path);
    return true;
  }
  const WatchEntry& e = it->second;
  std::string_view name(ev.len > 0 ? ev.name : "");
  if (ev.mask & IN_MOVED_FROM) {
    if ((ev.mask & IN_ISDIR) && e.whole_dir && !name.empty()) DropSubtree(JoinName(e.path, name));
    return true;
  }
  const bool created = ev.mask & (IN_CREATE | IN_MOVED_TO);
  if (created && !name.empty() &&
      std::find(e.root_names.begin(), e.root_names.end(), name) != e.root_names.end()) {
    log::Printf("watcher: geschützter Root {} neu angelegt, Runde endet", Quote(JoinName(e.path, name)));
    return false;
  }
  if (!created && !(ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)))
    return true;  // IN_DELETE_SELF: IN_IGNORED follows
  if (e.file) return HandleChange(e.path, false, false, std::nullopt);
  if (name.empty()) return true;
  bool file_root = std::find(e.file_roots.begin(), e.file_roots.end(), name) != e.file_roots.end();
  if (!e.whole_dir && !(file_root && created)) return true;
  std::optional<size_t> root;
  if (e.whole_dir) root = e.root;
  std::string path = JoinName(e.path, name);
  if (file_root && created && e.dir)
    AddFileWatch(*e.dir, std::string(name));  // `e` may be invalid from here on
  return HandleChange(path, created, ev.mask & IN_ISDIR, root);
}

void FSNotify::Session::DropSubtree(const std::string& dir) {
  auto below = [&](const std::string& p) { return p == dir || (p.starts_with(dir) && p[dir.size()] == '/'); };
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (!it->second.file && below(it->second.path)) {
      inotify_rm_watch(inotify_.get(), it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (below(it->first)) {
      due_.erase({it->second, it->first});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// root: the root whose walk watched the reporting directory, when that is a walked directory.
// is_dir comes with the event itself (IN_ISDIR): nothing is looked up by path, and a link is no
// directory.
bool FSNotify::Session::HandleChange(const std::string& path, bool created, bool is_dir,
                                     std::optional<size_t> root) {
  if (is_dir) {
    if (created && root) AddNewDir(*root, path);
    return true;
  }
  if (!filter_(path)) return true;
  auto now = SteadyClock::now();
  auto last = last_emit_.find(path);
  if (last != last_emit_.end() && now - last->second < debounce_) {
    if (pending_.contains(path)) return true;
    auto due = last->second + debounce_;
    pending_.emplace(path, due);
    due_.emplace(due, path);
    return true;
  }
  return Emit(path);
}

void FSNotify::Session::AddNewDir(size_t root, const std::string& path) {
  if (!Enters(path)) return;
  // What was created in it before its watch was in place has no event of its own.
  std::vector<std::string> files;
  Walk(root, path, &files);
  for (const auto& f : files)
    if (!HandleChange(f, true, false, root)) return;
}

bool FSNotify::Session::Emit(const std::string& path) {
  if (!filter_(path)) return true;
  auto now = SteadyClock::now();
  if (last_emit_.size() >= kEmitTimesPrune) {
    std::erase_if(last_emit_, [&](const auto& kv) { return now - kv.second >= debounce_; });
  }
  last_emit_[path] = now;
  return out_->Send(ctx_, ChangeEvent{path});
}

FSNotify::FSNotify(std::chrono::nanoseconds debounce) : debounce_(debounce) {}

FSNotify::~FSNotify() {
  MutexLock l(mu_);
  sessions_.clear();
}

Result<EventQueue> FSNotify::Watch(const Context& ctx, const std::vector<std::string>& roots, Filter filter,
                                   const safeio::Resolver& pin_root, Filter enters) {
  if (!filter) filter = [](const std::string& p) { return !IsRuntimeFile(p); };
  auto s = std::make_unique<Session>(ctx.WithCancel(), debounce_, std::move(filter), std::move(enters), dir_hook_);
  if (auto st = s->Start(roots, pin_root); !st) return Fail(st.error());
  EventQueue out = s->out_;
  Session* raw = s.get();
  raw->task_ = std::jthread([raw] { raw->Run(); });
  MutexLock l(mu_);
  std::erase_if(sessions_, [](const auto& x) { return x->done_.load(); });
  sessions_.push_back(std::move(s));
  return out;
}

}  // namespace wm::watcher
