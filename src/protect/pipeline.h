#pragma once
// The handling of one protected file: read it below its protected root, diff it against the trusted
// snapshot, judge the change and hand the decision to the enforcer.
// REQUIRES: Handle and HandleSweep are called from one task at a time (the runner's).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "protect/capabilities.h"
#include "protect/domain.h"
#include "protect/enforcer.h"
#include "protect/evaluator.h"
#include "protect/hold.h"
#include "protect/policy.h"
#include "protect/safeio.h"
#include "protect/seqmon.h"
#include "protect/vault.h"

namespace wm::pipeline {

enum class SweepOutcome : int {
  kUnchanged = 0,
  kBaselined = 1,
  kQuarantined = 2,
  kNotified = 3,
  kFailed = 4,
  kChanged = 5
};

inline constexpr char kNoticeFile[] = "WYVERNMOAT-NOTICE.md";
inline constexpr char kLiveNewLabel[] = "live-new";
// A sweep meeting a protected file without a snapshot once the installation's first pass is over.
inline constexpr char kSweepNewLabel[] = "sweep-new";
// How long a file that a live change emptied waits for the write that usually follows a
// truncation before the empty content is judged.
inline constexpr std::chrono::milliseconds kEmptySettle{2000};

struct SweepResult {
  SweepOutcome outcome = SweepOutcome::kUnchanged;
  Status status;
};

// Per protected file, what it was when a sweep last found it equal to its snapshot, and what the
// snapshot file was then: while neither changed, the next sweep reads neither. Kept in memory only
// (the vault's format stays as it is); lives as long as the daemon. Thread-safe.
class SeenFiles {
 public:
  struct Entry {
    safeio::Stamp file;
    safeio::Stamp snapshot;
    uint64_t epoch = 0;  // the snapshot directory's epoch in which the snapshot's stamp was checked
  };
  // epoch_now, when given, receives Epoch() under the same lock.
  std::optional<Entry> Get(const std::string& path, uint64_t* epoch_now = nullptr) const;
  void Put(const std::string& path, const Entry& e);
  void Forget(const std::string& path);
  // The vault's snapshot directory as one pass found it at its start, and when: a directory that
  // is the same at the next pass's start, and was not racy then, saw no snapshot replaced.
  struct DirSeen {
    safeio::Stamp stamp;
    int64_t taken_ns = 0;
  };
  // Records now as the current pass's start; true when no snapshot changed since the last one.
  bool BeginPass(const std::optional<safeio::Stamp>& snapshots_dir, int64_t now_ns);
  // Counts the passes that found the snapshot directory changed: an entry checked in an earlier
  // epoch has its snapshot's stamp checked again.
  uint64_t Epoch() const;

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ WM_GUARDED_BY(mu_);
  std::optional<DirSeen> dir_ WM_GUARDED_BY(mu_);
  uint64_t epoch_ WM_GUARDED_BY(mu_) = 0;
};

// Such a file is read again at the next sweep.
inline constexpr int64_t kRacyWindowNs = safeio::kRacyWindowNs;

// Every content line of now (its lines once a final line feed is dropped) occurs in snapshot.
bool IsPureRemoval(std::string_view snapshot, std::string_view now);

class Pipeline {
 public:
  Pipeline(policy::Config cfg, const vault::Vault* v, EvaluatorPtr evaluator, const enforcer::Enforcer* enf,
           Thresholds thresholds, const Clock* clock = &SystemClock());

  Status Handle(const Context& ctx, const std::string& path);
  // walked, when given, is the file's stamp as the sweep's walk found it beneath its root.
  SweepResult HandleSweep(const Context& ctx, const std::string& path, const safeio::Stamp* walked = nullptr);
  // Called as a sweep pass starts: while no snapshot was replaced since the previous pass (by this
  // process or another), files are compared with their snapshots' recorded stamps without a stat.
  void BeginSweepPass();

  // While on, a sweep takes a protected file without a snapshot as it is (the user's state at
  // installation); while off (the default), such a file is judged as new.
  void SetFirstSight(bool on) { first_sight_ = on; }
  bool FirstSight() const { return first_sight_; }

  // The earliest time at which a file that a live change emptied is due; none when none waits.
  std::optional<std::chrono::steady_clock::time_point> NextSettle() const;
  // Takes the emptied files that are due at now, to be handed to HandleSettled.
  std::vector<std::string> TakeSettled(std::chrono::steady_clock::time_point now);
  // Judges a file as it is now, an empty content included.
  Status HandleSettled(const Context& ctx, const std::string& path);

  // Adds the given directories as the profile "auto-protect" (when the list is not empty).
  void SetProtectedDirs(const std::vector<std::string>& dirs);
  void SetSeqMonitor(std::unique_ptr<seqmon::Monitor> m) { seqmon_ = std::move(m); }
  // The agent directories: every file below one shares one sequence-monitor session, so that a
  // secret named in a memory file and a hook in the settings beside it are seen together.
  void SetSessionRoots(const std::vector<std::string>& dirs);
  void SetModelIdentity(std::function<std::string()> f);
  // Lets sweeps skip files that did not change since they were found equal to their snapshot.
  void SetSeenFiles(SeenFiles* seen) { seen_ = seen; }
  // What each agent session's trusted files use and what its recent changes brought; the daemon
  // keeps one for its whole run. Without it the pipeline keeps its own for the round.
  void SetCapabilityMemory(capabilities::Memory* m) { caps_ = m ? m : &own_caps_; }
  // Tells the reader hold what each handling concluded on, and carries out verdicts through it.
  void SetHold(hold::ReaderHold* h) { hold_ = h; }
  std::string ModelID() const;
  const enforcer::Enforcer* enforcer() const { return enforcer_; }
  // path below the round's root that holds it: the longest profile path strictly above it, or a
  // protected file itself. Every profile path is opened once, when it becomes one; ErrEscape for a
  // path outside every profile. Thread-safe.
  Result<safeio::Pinned> Pin(const std::string& path) const;
  // A profile path itself, opened: a directory with an empty rel, or a protected file.
  Result<safeio::Pinned> PinRoot(const std::string& path) const;

 private:
  int64_t NowNs() const;
  // live: the watcher reported the path (Handle); else a sweep found it changed.
  Status HandleChange(const Context& ctx, const std::string& path, bool live);
  Status HandleRead(const Context& ctx, const std::string& path, bool live, bool exists, const std::string& now,
                    bool* settling);
  // A change the reader hold took out of the file before it was judged: judged now, as the change
  // it was.
  Status JudgeTakenOut(const Context& ctx, const std::string& path, const hold::TakenOut& t);
  // Carries out a verdict through the reader hold, when there is one.
  Status Carry(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval,
               const std::function<Status()>& normal, bool* took_over = nullptr);
  void Concluded(const std::string& path, const std::optional<safeio::Stamp>& read,
                 std::optional<std::string_view> content);
  std::string SessionKey(const std::string& path) const;
  bool IsProtected(const std::string& path) const;
  void ReportEscape(const std::string& path, const Error& err);
  Status EnforceRemoval(const std::string& path, const std::string& snapshot, const std::string& now);
  Status Judge(const Context& ctx, const std::string& path, const std::string& snapshot,
               const std::string& now);
  SweepResult EvaluateNoBaseline(const Context& ctx, const std::string& path, const std::string& content,
                                 const std::string& label);
  SweepResult ApplyNoBaselineVerdict(const std::string& path, const Diff& d, const Evaluation& e,
                                     const std::string& sha, const std::string& model, const std::string& label,
                                     const std::vector<capabilities::Capability>& brought);
  void Escalate(const std::string& path, const Diff& d, double danger, bool eval_ok, Decision* dec);
  bool AlreadyJudged(const std::string& path, const std::string& sha, const std::string& model) const;
  void ReportTooLarge(const std::string& path);
  // d as the evaluator is shown it: hidden text made visible, the change's capabilities beside it.
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d, const std::vector<capabilities::Capability>& caps);
  // What the change brings, judged with its session's earlier changes; remembered for later ones.
  capabilities::Verdict JudgeCapabilities(const std::string& path, const std::vector<capabilities::Capability>& brought);

  mutable SharedMutex cfg_mu_;
  policy::Config cfg_ WM_GUARDED_BY(cfg_mu_);
  safeio::RootSet roots_ WM_GUARDED_BY(cfg_mu_);                   // the profile paths, opened
  std::vector<std::string> session_roots_ WM_GUARDED_BY(cfg_mu_);  // clean
  const vault::Vault* vault_;
  EvaluatorPtr evaluator_;
  const enforcer::Enforcer* enforcer_;
  const Thresholds thresholds_;
  const Clock* clock_;
  std::unique_ptr<seqmon::Monitor> seqmon_;
  SeenFiles* seen_ = nullptr;  // only the runner's task uses the pointer; the object locks itself
  hold::ReaderHold* hold_ = nullptr;  // the same
  capabilities::Memory own_caps_{clock_};
  capabilities::Memory* caps_ = &own_caps_;  // only the runner's task uses the pointer
  mutable SharedMutex model_mu_;
  std::function<std::string()> model_id_ WM_GUARDED_BY(model_mu_);
  std::atomic<bool> first_sight_{false};  // read by the reader hold's task too
  // The rest belongs to the runner's task.
  // The vault's snapshot writes when the current pass began, if its snapshots are trusted unchanged.
  std::optional<uint64_t> snapshots_trusted_at_;
  // When an evaluation last went through: a deferral older than that is judged without waiting out
  // its back-off.
  std::optional<std::chrono::system_clock::time_point> last_eval_ok_;
  std::map<std::string, std::chrono::steady_clock::time_point> settling_;  // emptied file -> due
};

}  // namespace wm::pipeline
