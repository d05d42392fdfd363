#pragma once
// The reader hold: while a change to a protected file waits for its verdict, every other process
// that opens the file is held in the kernel (fanotify permission events) until the verdict is
// carried out, and then reads what the verdict left. A hold lasts at most a bound; then the change
// is taken out of the file and kept as a case, the open goes on, and a later verdict that allows
// the change puts it back.
//
// Whether a file awaits a verdict never depends on the daemon having seen the write: an open is
// answered at once only when the file is, inode and stamp, what the pipeline last concluded on, or
// when its bytes are trusted content (the snapshot, or what the last verdict left).
//
// Tasks: one answers permission events. It never opens a file, never waits on the pipeline or the
// network, and takes only leaf locks, each held for a lookup or a hand-over and never across I/O
// (the table the pipeline writes, the round, the examining task's queues). The other examines held
// opens (reads, take-outs); it may wait for the enforcement lock, which the pipeline holds only
// while it carries out a verdict, never while it evaluates.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/mutex.h"
#include "discovery/scope.h"
#include "protect/decisions.h"
#include "protect/domain.h"
#include "protect/enforcer.h"
#include "protect/safeio.h"
#include "protect/vault.h"

namespace wm::hold {

inline constexpr std::chrono::milliseconds kDefaultBound{10000};
// In the configuration directory: {"enabled": bool, "max_hold_ms": integer}.
inline constexpr char kSettingsFile[] = "reader-hold.json";
// In the data directory: how the daemon's hold started, for "status".
inline constexpr char kStateFile[] = "reader-hold.state";

struct Settings {
  bool enabled = true;
  std::chrono::milliseconds bound = kDefaultBound;
};
// A missing file gives the defaults; a damaged one, or a bound outside 100 ms to 10 min, an error.
Result<Settings> LoadSettings(const std::string& config_dir);

// Whether the hold runs, and why not ("disabled", "kernel", "permission", "unavailable", "stopped")
// with the system's own words.
struct State {
  bool on = false;
  std::string reason;
  std::string detail;
};
Status WriteState(const std::string& data_dir, const State& s);
// Absent when no daemon recorded one.
std::optional<State> ReadState(const std::string& data_dir);
// "reader hold: on" or "reader hold: off (why)", in the reader's language.
std::string StatusLine(const State& s);

// What the hold needs of the round that runs. Every member is safe to call from any task.
struct Round {
  discovery::PathGate admits;  // protected files
  discovery::PathGate holds;   // directories where protected files may appear
  safeio::Resolver pin;
  // Takes a change out when a hold runs out; lives as long as the round.
  const enforcer::Enforcer* enforcer = nullptr;
  // While on, a protected file without a snapshot is trusted as it is (the installation's state).
  std::function<bool()> first_sight;
  // Asks the runner to handle a path before the sweep goes on.
  std::function<void(const std::string& path)> judge_soon;
  // While protection is paused nothing is judged, so nothing is held either.
  std::function<bool()> paused;
};

// A change taken out of its file when its hold ran out, waiting for its verdict.
struct TakenOut {
  std::string change;     // the content taken out
  bool had_snapshot = false;  // else the file was new and went to its infection name
  std::string case_id;
  std::string left_sha;  // SHA-256 of what the take-out left at the path
};

class ReaderHold {
 public:
  struct Options {
    std::chrono::nanoseconds bound = kDefaultBound;
    const vault::Vault* vault = nullptr;       // required
    const decisions::Store* store = nullptr;   // closes the case of a change put back
    // Opens by the daemon's children (its engine and helpers) are never held. Tests whose readers
    // are their own children switch this off.
    bool exempt_children = true;
    // Holds only opens that may read (the opener's access mode, from /proc/<tid>/syscall).
    bool let_writers_pass = true;
    // A file whose ctime is this close to the moment it was concluded on has its bytes looked at
    // again when it is opened (see safeio::kRacyWindowNs).
    std::chrono::nanoseconds racy_window{safeio::kRacyWindowNs};
  };
  // On when the kernel grants a permission-event group; off otherwise, with the reason in state().
  static std::unique_ptr<ReaderHold> Start(const Options& o);
  // Off from the start (switched off by a setting, or for tests).
  static std::unique_ptr<ReaderHold> Off(const Options& o, State why);
  // Ends both tasks and closes the group: the kernel lets every held open go on.
  ~ReaderHold();
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;

  const State& state() const { return state_; }
  bool On() const { return state_.on; }

  // Installs the round; its directories are marked as the watcher walks them (MarkDir). The
  // previous round's marks go first.
  void BeginRound(Round r);
  // Waits for a take-out in progress and forgets the round; held opens stay held until the next
  // round's verdicts or their bound.
  void EndRound();
  // A directory the round watches, through an open descriptor of it (any kind). It is marked when
  // a protected file may appear in it, or when it holds a protected file root (file_root).
  void MarkDir(int fd, const std::string& path, bool file_root);

  // From the pipeline's task. The pipeline is done with path: what it read then (its stamp and
  // bytes; both absent when it did not read) was judged, or is what the verdict left.
  void Concluded(const std::string& path, const std::optional<safeio::Stamp>& read,
                 std::optional<std::string_view> content);
  // The change the hold took out of path, while no verdict settled it.
  std::optional<TakenOut> Pending(const std::string& path) const;
  // Carries out a verdict on d through normal, under the enforcement lock; when the hold took d's
  // change out before it was judged, the verdict goes to that instead: an allowed change is put
  // back (unless the file changed since) and its case closed, any other verdict keeps it out and
  // becomes its case's. took_over tells which happened.
  Status Enforce(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval,
                 const std::function<Status()>& normal, bool* took_over = nullptr);

  struct Counters {
    uint64_t events = 0;    // permission events answered
    uint64_t held = 0;      // opens that waited for a verdict
    uint64_t ran_out = 0;   // holds that reached the bound
    std::chrono::nanoseconds longest{0};
  };
  Counters counters() const;

 private:
  struct Kernel;
  struct Key {
    uint64_t dev = 0, ino = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.dev * 0x9e3779b97f4a7c15ULL ^ k.ino); }
  };
  // What the pipeline last concluded on, per path: the file (inode and stamp) and the SHA-256 of
  // its trusted bytes (empty when they were not read).
  struct Trusted {
    Key key;
    safeio::Stamp stamp;
    std::string sha;
    bool racy = false;  // written within the stamp's tick window of being looked at
    uint64_t gen = 0;
  };

  explicit ReaderHold(const Options& o);

  std::shared_ptr<const Round> CurrentRound() const;
  // Records path's file as trusted; racy when its ctime lies within the racy window of now.
  void Vouch(const std::string& path, const safeio::Stamp& st, std::string sha);
  void Forget(const std::string& path);
  // Moves whenever path's entry changes; for a path without one, whenever any entry goes.
  uint64_t PathGen(const std::string& path) const;
  // The fast test of the answering task: the file is what was concluded on.
  bool TrustedStamp(const Key& k, const safeio::Stamp& st) const;
  // Whether bytes with this hash may be read at path: what the last verdict left, the snapshot,
  // empty, or (first sight) a file without a snapshot.
  bool TrustedBytes(const Round& r, const std::string& path, std::string_view bytes) const;
  // Looks at path now and vouches for it when it is what was read, or trusted bytes.
  void ConcludeNow(const Round& r, const std::string& path, const std::optional<safeio::Stamp>& read,
                   std::optional<std::string_view> content);
  // Takes the unjudged change at path out of the file; false when nothing was done.
  bool TakeOutNow(const std::string& path) WM_REQUIRES(round_mu_);
  Status PutBack(const Round& r, const Diff& d, const TakenOut& t, const std::function<Status()>& normal);
  // Tells the answering task that the table moved, when an open waits.
  void WakeForTable();

  const Options opts_;
  State state_;
  std::unique_ptr<Kernel> k_;

  // Held by the examining task while it uses the round (its pinned roots, its enforcer), so that
  // the round outlives every such use.
  mutable Mutex round_mu_;
  // Lock order: round_mu_, then enforce_mu_, then the leaf locks (table_mu_, view_mu_).
  mutable Mutex view_mu_;
  std::shared_ptr<const Round> round_ WM_GUARDED_BY(view_mu_);
  std::atomic<uint64_t> round_gen_{0};

  mutable Mutex table_mu_;
  std::unordered_map<std::string, Trusted> by_path_ WM_GUARDED_BY(table_mu_);
  // The path of each file in by_path_, as a pointer to its key there (stable until erased).
  std::unordered_map<Key, const std::string*, KeyHash> by_key_ WM_GUARDED_BY(table_mu_);
  uint64_t next_gen_ WM_GUARDED_BY(table_mu_) = 0;
  uint64_t forgotten_gen_ WM_GUARDED_BY(table_mu_) = 0;  // of the latest Forget
  std::atomic<uint64_t> table_gen_{0};

  mutable Mutex enforce_mu_;  // every change to a protected file that carries out a verdict
  std::map<std::string, TakenOut> taken_ WM_GUARDED_BY(enforce_mu_);

  friend struct Kernel;
};

}  // namespace wm::hold
