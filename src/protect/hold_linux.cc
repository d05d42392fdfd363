// The kernel side of the reader hold: a fanotify group of the content class whose permission
// events one task answers, and a second task for everything that needs a file opened or a lock the
// pipeline may hold. The answering task opens nothing but files of /proc, which are never marked
// (an open of a marked directory's file would wait for its own answer), and makes no log line; it
// hands both to the examining task.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "protect/hold.h"

namespace wm::hold {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint64_t kMarkMask = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD;
// After its bound, a hold waits at most this long for the take-out before the open goes on anyway:
// the machine never hangs on a stuck disk.
constexpr auto kTakeOutGrace = std::chrono::seconds(5);
// Files outside the round's scope seen by the answering task, remembered by inode and stamp; a
// rename or a new link changes the stamp (ctime), so a file that becomes protected is looked at again.
constexpr size_t kUnprotectedMax = 1 << 16;

// The bytes behind fd from its start; nullopt when unreadable or larger than the limit.
std::optional<std::string> ReadAll(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > safeio::kMaxFileSize) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A small file of /proc, whole; empty when it cannot be read.
std::string ReadProc(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The number after "Name:\t" in a /proc status text; -1 when absent.
long StatusField(const std::string& status, std::string_view name) {
  size_t at = status.find(std::string(name) + ":\t");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

// The path a descriptor of ours names; empty when unknown. A file replaced or removed since it
// was opened (no name left to it) keeps the path it had: its opener asked for that path.
std::string FdPath(int fd, bool unlinked) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return "";
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (unlinked && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  if (p.empty() || p[0] != '/') return "";
  return p;
}

}  // namespace

struct ReaderHold::Kernel {
  explicit Kernel(ReaderHold& h, Fd g, Fd w) : hold(h), group(std::move(g)), wake(std::move(w)) {}

  enum class Answer { kAllow, kDeny, kKeep };

  // An open that waits. Owned by the answering task.
  struct Held {
    uint64_t id = 0;
    Fd fd;
    pid_t tid = 0;
    std::string path;
    Key key;
    Steady::time_point since, deadline;
    bool examining = false;  // the examining task has it
    bool ran_out = false;    // its bound passed
    bool ran_out_sent = false;
    uint64_t seen_gen = 0;   // the path's table entry it was last examined against
  };
  struct Job {
    uint64_t id = 0;
    Fd fd;  // a duplicate, owned by the job
    std::string path;
    bool ran_out = false;
  };
  struct Outcome {
    uint64_t id = 0;
    Answer answer = Answer::kKeep;
    uint64_t gen = 0;
  };

  void Start() {
    answer_task = std::jthread([this] { AnswerLoop(); });
    examine_task = std::jthread([this] { ExamineLoop(); });
  }
  void Stop() {
    stop.store(true);
    Wake();
    {
      MutexLock l(jobs_mu);
      jobs_cv.notify_all();
    }
    if (answer_task.joinable()) answer_task.join();
    if (examine_task.joinable()) examine_task.join();
  }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  // --- the answering task ---

  void Respond(int fd, bool allow) {
    fanotify_response r{fd, allow ? static_cast<uint32_t>(FAN_ALLOW) : static_cast<uint32_t>(FAN_DENY)};
    [[maybe_unused]] ssize_t n = ::write(group.get(), &r, sizeof r);
    answered.fetch_add(1, std::memory_order_relaxed);
  }
  void AllowNow(int fd) {
    Respond(fd, true);
    ::close(fd);
  }
  // A log line, made and written by the examining task: a message catalogue or an error text may
  // be read from a file on first use.
  void Note(std::function<std::string()> line) {
    MutexLock l(jobs_mu);
    notes.push_back(std::move(line));
    jobs_cv.notify_one();
  }

  void AnswerLoop() {
    alignas(fanotify_event_metadata) char buf[32 * 1024];
    while (!stop.load()) {
      pollfd fds[2] = {{group.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, PollTimeoutMs());
      if (n < 0 && errno != EINTR) {
        Note([err = errno] { return Trf("reader hold: waiting for events failed: {}", ErrnoText(err)); });
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake.get(), &v, sizeof v);
      }
      if (stop.load()) break;
      if (fds[0].revents & POLLIN) ReadEvents(buf, sizeof buf);
      TakeOutcomes();
      if (uint64_t g = hold.table_gen_.load(); g != table_seen) {
        table_seen = g;
        Recheck();
      }
      Expire();
    }
    // Whatever still waits goes on; closing the group would let it go as well.
    for (auto& h : held) Respond(h.fd.get(), true);
    held.clear();
  }

  int PollTimeoutMs() const {
    std::optional<Steady::time_point> until;
    for (const auto& h : held) {
      auto t = h.ran_out ? h.deadline + kTakeOutGrace : h.deadline;
      if (!until || t < *until) until = t;
    }
    if (!until) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Steady::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
  }

  void ReadEvents(char* buf, size_t size) {
    while (true) {
      ssize_t n = ::read(group.get(), buf, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN)
          Note([err = errno] { return Trf("reader hold: reading events failed: {}", ErrnoText(err)); });
        return;
      }
      const ssize_t got = n;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;
        OnEvent(m->fd, static_cast<pid_t>(m->pid), m->mask);
      }
      // A read that did not fill the buffer emptied the queue: poll says when more come.
      if (static_cast<size_t>(got) + 4 * sizeof(fanotify_event_metadata) < size) return;
    }
  }

  void OnEvent(int fd, pid_t tid, uint64_t mask) {
    if (!(mask & FAN_OPEN_PERM)) {
      ::close(fd);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AllowNow(fd);
    const Key key{st.st_dev, st.st_ino};
    const safeio::Stamp stamp = safeio::StampFrom(st);
    if (hold.TrustedStamp(key, stamp)) return AllowNow(fd);
    if (uint64_t g = hold.round_gen_.load(); g != unprotected_round) {
      unprotected.clear();
      unprotected_round = g;
    }
    if (auto it = unprotected.find(key); it != unprotected.end() && it->second == stamp) return AllowNow(fd);
    std::string path = FdPath(fd, st.st_nlink == 0);
    auto round = hold.CurrentRound();
    if (path.empty() || !round) return AllowNow(fd);
    if (!round->admits(path)) {
      if (unprotected.size() >= kUnprotectedMax) unprotected.clear();
      unprotected[key] = stamp;
      return AllowNow(fd);
    }
    if ((round->paused && round->paused()) || Exempt(tid)) return AllowNow(fd);
    Held h;
    h.id = next_id++;
    h.fd = Fd(fd);
    h.tid = tid;
    h.path = std::move(path);
    h.key = key;
    h.since = Steady::now();
    h.deadline = h.since + hold.opts_.bound;
    held_total.fetch_add(1, std::memory_order_relaxed);
    Send(h);
    held.push_back(std::move(h));
    waiting.store(held.size());
  }

  // The daemon's own threads, its children and their children, and opens that cannot read.
  bool Exempt(pid_t tid) {
    char p[64];
    std::snprintf(p, sizeof p, "/proc/self/task/%d", tid);
    struct stat st {};
    if (::stat(p, &st) == 0) return true;
    if (hold.opts_.exempt_children && DescendsFromSelf(tid)) return true;
    return hold.opts_.let_writers_pass && OpensForWritingOnly(tid);
  }

  bool DescendsFromSelf(pid_t tid) {
    char p[64];
    std::snprintf(p, sizeof p, "/proc/%d/status", tid);
    long pid = StatusField(ReadProc(p), "Tgid");
    for (int depth = 0; pid > 1 && depth < 8; ++depth) {
      std::snprintf(p, sizeof p, "/proc/%ld/status", pid);
      long parent = StatusField(ReadProc(p), "PPid");
      if (parent == self) return true;
      pid = parent;
    }
    return false;
  }

  // The opener waits inside its open call, whose arguments /proc shows: a write-only open reads
  // nothing and goes on. Whatever cannot be told (another call, a 32-bit process, no access to
  // /proc) counts as a read.
  bool OpensForWritingOnly(pid_t tid) {
    char p[64];
    std::snprintf(p, sizeof p, "/proc/%d/syscall", tid);
    std::string s = ReadProc(p);
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    unsigned long v[7] = {};
    const char* c = s.c_str();
    for (int i = 0; i < 7; ++i) {
      char* end = nullptr;
      v[i] = std::strtoul(c, &end, i == 0 ? 10 : 16);
      if (end == c) return false;
      c = end;
    }
    const long nr = static_cast<long>(v[0]);
    unsigned long flags = 0;
    if (nr == SYS_openat || nr == SYS_open_by_handle_at) {
      flags = v[3];
#ifdef SYS_open
    } else if (nr == SYS_open) {
      flags = v[2];
#endif
#ifdef SYS_creat
    } else if (nr == SYS_creat) {
      return true;
#endif
    } else if (nr == SYS_openat2) {
      uint64_t how_flags = 0;
      iovec local{&how_flags, sizeof how_flags};
      iovec remote{reinterpret_cast<void*>(v[3]), sizeof how_flags};
      if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof how_flags))
        return false;
      flags = how_flags;
    } else {
      return false;
    }
    return (flags & O_ACCMODE) == O_WRONLY;
  }

  void Send(Held& h, bool ran_out = false) {
    Fd dup(::fcntl(h.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return;  // stays held; its bound lets it go
    h.examining = true;
    if (ran_out) h.ran_out_sent = true;
    MutexLock l(jobs_mu);
    jobs.push_back(Job{h.id, std::move(dup), h.path, ran_out});
    jobs_cv.notify_one();
  }

  void Finish(size_t i, bool allow) {
    auto waited = Steady::now() - held[i].since;
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    int64_t prev = longest_ns.load();
    while (ns > prev && !longest_ns.compare_exchange_weak(prev, ns)) {
    }
    Respond(held[i].fd.get(), allow);
    held.erase(held.begin() + static_cast<ptrdiff_t>(i));
    waiting.store(held.size());
  }

  void TakeOutcomes() {
    std::vector<Outcome> got;
    {
      MutexLock l(outcomes_mu);
      got.swap(outcomes);
    }
    for (const auto& o : got) {
      auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.id == o.id; });
      if (it == held.end()) continue;  // answered at its bound's grace already
      if (o.answer != Answer::kKeep) {
        Finish(static_cast<size_t>(it - held.begin()), o.answer == Answer::kAllow);
        continue;
      }
      it->examining = false;
      it->seen_gen = std::max(it->seen_gen, o.gen);
      if (it->ran_out && !it->ran_out_sent) {
        Send(*it, true);
      } else if (uint64_t g = hold.PathGen(it->path); g > it->seen_gen) {
        // Concluded on while it was being examined.
        it->seen_gen = g;
        Send(*it);
      }
    }
  }

  // The table moved: an open whose file is now what was concluded on goes on; one whose path has a
  // newer entry is examined again.
  void Recheck() {
    for (size_t i = 0; i < held.size();) {
      Held& h = held[i];
      struct stat st {};
      if (::fstat(h.fd.get(), &st) == 0 && hold.TrustedStamp(Key{st.st_dev, st.st_ino}, safeio::StampFrom(st))) {
        Finish(i, true);
        continue;
      }
      if (!h.examining) {
        uint64_t g = hold.PathGen(h.path);
        if (g > h.seen_gen) {
          h.seen_gen = g;
          Send(h);
        }
      }
      ++i;
    }
  }

  void Expire() {
    const auto now = Steady::now();
    for (size_t i = 0; i < held.size();) {
      Held& h = held[i];
      if (now >= h.deadline && !h.ran_out) {
        h.ran_out = true;
        ran_out_total.fetch_add(1, std::memory_order_relaxed);
        if (!h.examining) Send(h, true);
      }
      if (h.ran_out && now >= h.deadline + kTakeOutGrace) {
        Note([path = h.path] { return Trf("reader hold: {} could not be made safe in time; the open goes on", path); });
        Finish(i, true);
        continue;
      }
      ++i;
    }
  }

  // --- the examining task ---

  void ExamineLoop() {
    while (true) {
      std::optional<Job> job;
      std::vector<std::function<std::string()>> lines;
      {
        UniqueLock l(jobs_mu);
        jobs_cv.wait(l, [&]() WM_REQUIRES(jobs_mu) { return stop.load() || !jobs.empty() || !notes.empty(); });
        lines.swap(notes);
        if (!jobs.empty()) {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
      }
      for (const auto& line : lines) log::Print(line());
      if (stop.load()) return;
      if (!job) continue;
      // The entry the examination starts from: one that changes meanwhile brings it back.
      const uint64_t gen = hold.PathGen(job->path);
      Outcome o{job->id, Examine(*job), gen};
      {
        MutexLock l(outcomes_mu);
        outcomes.push_back(o);
      }
      Wake();
    }
  }

  Answer Examine(const Job& job) {
    MutexLock round_lock(hold.round_mu_);
    auto round = hold.CurrentRound();
    if (!round) return job.ran_out ? Answer::kAllow : Answer::kKeep;
    if (round->paused && round->paused()) return Answer::kAllow;
    if (Readable(*round, job)) return Answer::kAllow;
    if (!job.ran_out) {
      if (round->judge_soon) round->judge_soon(job.path);
      return Answer::kKeep;
    }
    const bool taken = hold.TakeOutNow(job.path);
    round = hold.CurrentRound();
    if (round && Readable(*round, job)) return Answer::kAllow;
    if (!taken) {
      log::Print(Trf("reader hold: {} could not be made safe; the open goes on", job.path));
      return Answer::kAllow;
    }
    // The file the opener holds is linked elsewhere as well: it is never written, so the open fails.
    log::Print(Trf("reader hold: {} is linked elsewhere and still holds the unjudged change; the open is refused",
                   job.path));
    return Answer::kDeny;
  }

  // The held file holds trusted bytes, or it is a file that was replaced (no name is left to it, so
  // nothing will judge its bytes) and is given trusted ones.
  bool Readable(const Round& round, const Job& job) {
    struct stat a {}, b {};
    if (::fstat(job.fd.get(), &a) != 0) return false;
    auto bytes = ReadAll(job.fd.get());
    if (::fstat(job.fd.get(), &b) != 0) return false;
    const safeio::Stamp stamp = safeio::StampFrom(a);
    if (bytes && stamp == safeio::StampFrom(b) && hold.TrustedBytes(round, job.path, *bytes)) {
      // Later opens of the same file need not come here.
      if (auto f = round.pin(job.path)) {
        if (auto now = safeio::StampOf(*f); now && *now == stamp) hold.Vouch(job.path, stamp, Sha256Hex(*bytes));
      }
      return true;
    }
    return a.st_nlink == 0 && FillOrphan(round, job);
  }

  // Writes trusted bytes into the replaced file the opener waits on: what is at the path now when
  // that is trusted, else the snapshot (the path holds a newer change, which is judged on its own).
  // Only a file without any name is written: no other path can see its bytes change.
  bool FillOrphan(const Round& round, const Job& job) {
    auto f = round.pin(job.path);
    if (!f) return false;
    std::string now;
    auto cur = safeio::ReadFile(*f, safeio::kMaxFileSize);
    if (cur && hold.TrustedBytes(round, job.path, *cur)) {
      now = std::move(*cur);
    } else if (cur || cur.error().IsNotFound()) {
      auto snap = hold.opts_.vault->CleanContent(job.path);
      if (!snap) return false;
      if (snap->found) now = std::move(snap->value);
    } else {
      return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", job.fd.get());
    Fd w(::open(link, O_WRONLY | O_CLOEXEC));
    struct stat st {};
    if (!w || ::fstat(w.get(), &st) != 0 || st.st_nlink != 0 || !S_ISREG(st.st_mode)) return false;
    return ::ftruncate(w.get(), 0) == 0 && WriteAll(w.get(), now);
  }

  ReaderHold& hold;
  const pid_t self = ::getpid();
  Fd group;
  Fd wake;  // eventfd: a verdict, an examination or the stop
  std::atomic<bool> stop{false};
  std::jthread answer_task, examine_task;

  // The answering task's own.
  std::vector<Held> held;
  uint64_t next_id = 1;
  uint64_t table_seen = 0;
  std::unordered_map<Key, safeio::Stamp, KeyHash> unprotected;
  uint64_t unprotected_round = 0;

  Mutex jobs_mu;  // leaf: the answering and the examining task
  std::condition_variable_any jobs_cv;
  std::deque<Job> jobs WM_GUARDED_BY(jobs_mu);
  std::vector<std::function<std::string()>> notes WM_GUARDED_BY(jobs_mu);  // of the answering task
  Mutex outcomes_mu;  // leaf: the answering and the examining task
  std::vector<Outcome> outcomes WM_GUARDED_BY(outcomes_mu);

  std::atomic<size_t> waiting{0};  // held.size(), for the other tasks
  std::atomic<uint64_t> answered{0}, held_total{0}, ran_out_total{0};
  std::atomic<int64_t> longest_ns{0};
};

ReaderHold::ReaderHold(const Options& o) : opts_(o) {}

std::unique_ptr<ReaderHold> ReaderHold::Off(const Options& o, State why) {
  std::unique_ptr<ReaderHold> h(new ReaderHold(o));
  why.on = false;
  h->state_ = std::move(why);
  return h;
}

std::unique_ptr<ReaderHold> ReaderHold::Start(const Options& o) {
  Fd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                               FAN_UNLIMITED_MARKS | FAN_REPORT_TID,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
  auto off = [&](int err) {
    const char* reason = err == EPERM ? "permission" : (err == ENOSYS || err == EINVAL) ? "kernel" : "unavailable";
    return Off(o, State{false, reason, ErrnoText(err)});
  };
  if (!group) return off(errno);
  // A kernel without permission events refuses the mark, not the group.
  if (::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, "/") != 0) return off(errno);
  (void)::fanotify_mark(group.get(), FAN_MARK_REMOVE, FAN_OPEN_PERM, AT_FDCWD, "/");
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return off(errno);
  std::unique_ptr<ReaderHold> h(new ReaderHold(o));
  h->state_ = State{true, "", ""};
  h->k_ = std::make_unique<Kernel>(*h, std::move(group), std::move(wake));
  h->k_->Start();
  return h;
}

ReaderHold::~ReaderHold() {
  if (k_) k_->Stop();
}

void ReaderHold::WakeForTable() {
  if (k_ && k_->waiting.load() > 0) k_->Wake();
}

void ReaderHold::BeginRound(Round r) {
  if (!k_) return;
  // The previous round's directories are let go; this round's are marked as they are walked.
  (void)::fanotify_mark(k_->group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  {
    MutexLock l(view_mu_);
    round_ = std::make_shared<const Round>(std::move(r));
  }
  round_gen_.fetch_add(1);
  k_->Wake();
}

void ReaderHold::EndRound() {
  if (!k_) return;
  MutexLock round_lock(round_mu_);
  {
    MutexLock l(view_mu_);
    round_.reset();
  }
  round_gen_.fetch_add(1);
}

void ReaderHold::MarkDir(int fd, const std::string& path, bool file_root) {
  if (!k_) return;
  auto r = CurrentRound();
  if (!r || !(file_root || (r->holds && r->holds(path)))) return;
  // The answering task reads /proc and /sys itself: an open there must never wait for it.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) return;
  if (::fanotify_mark(k_->group.get(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, kMarkMask, fd, ".") != 0 &&
      errno != ENOENT && errno != ENOTDIR)
    log::Print(Trf("reader hold: {} is not marked: {}", Quote(path), ErrnoText(errno)));
}

ReaderHold::Counters ReaderHold::counters() const {
  if (!k_) return {};
  return Counters{k_->answered.load(), k_->held_total.load(), k_->ran_out_total.load(),
                  std::chrono::nanoseconds(k_->longest_ns.load())};
}

}  // namespace wm::hold
