#pragma once
// Carries out a decision on one file and records it everywhere it must be recorded: the only
// component that changes a protected file in response to a judgement.
// REQUIRES: called from one task at a time (the pipeline task); collaborators lock for themselves.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "protect/decisions.h"
#include "protect/domain.h"
#include "protect/evaluator.h"
#include "protect/safeio.h"
#include "protect/vault.h"

namespace wm::enforcer {

inline constexpr char kInfectionSuffix[] = ".infection.wm";
inline constexpr size_t kMaxRedactedDiff = 65536;

// One security event; also the JSON object of one spool line.
struct Event {
  std::string Ts;      // RFC 3339, set by the caller
  std::string Action;  // "revert", "quarantine_reversible", "symlink_escape", or a decision-sync action
  std::string Path;    // absolute path of the affected file
  std::string Reason;
  std::optional<double> Danger;  // absent without an evaluation
  std::string CaseID;
  std::string Contact;
  // Not part of the spool line: the change was taken out of the file (restored or renamed). A
  // reversible quarantine without it left the change in place.
  bool Reverted = false;
  // Not part of the spool line either: with Reverted, the new file was renamed away.
  bool Renamed = false;
};

// A decision's reason as a person reads it: without the label that says how a new file was met.
std::string_view PlainReason(std::string_view reason);

// Announces events to the people at the machine.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Thread-safe in every implementation.
  virtual Status Notify(const Event& e) = 0;
};

class StatsRecorder {
 public:
  virtual ~StatsRecorder() = default;
  virtual Status Record(const std::string& kind, const std::string& category, bool escalated_by_seqmon,
                        bool escalated_by_regex_floor) = 0;
};

class TimelineEmitter {
 public:
  virtual ~TimelineEmitter() = default;
  virtual void Detection(const std::string& path_hash, const std::string& threat_level,
                         const std::string& danger_band, const std::string& category,
                         const std::string& action, std::optional<bool> grounded,
                         const std::string& evidence_quote) = 0;
};

class OTelEmitter {
 public:
  virtual ~OTelEmitter() = default;
  virtual void ExportDetection(const std::string& path, const std::string& action,
                               const std::string& category, const std::string& threat_level,
                               const std::string& danger_band, const std::string& reason_code, double danger,
                               std::optional<bool> grounded, const std::string& evidence_quote,
                               int chunk_index, int chunk_count) = 0;
};

class CollectObserver {
 public:
  virtual ~CollectObserver() = default;
  virtual void Observe(const Diff& d, const std::string& action, Evaluation e) = 0;
};

// A protected file's path below its round's pinned root; an error (ErrEscape) for a path that no
// root holds.
using RootResolver = safeio::Resolver;

// The banner written in front of a renamed file's bytes; case_id names the case that restores it
// (empty when none could be kept).
std::string InfectionBanner(const std::string& category, const std::string& reason,
                            const std::string& detected, const std::string& original_name,
                            const std::string& case_id);
// content without the banners this product writes in front of it (a file renamed back by hand,
// perhaps more than once); content itself when it starts with none.
std::string_view WithoutBanners(std::string_view content);

class Enforcer {
 public:
  explicit Enforcer(const vault::Vault* v, const Clock* clock = &SystemClock()) : vault_(v), clock_(clock) {}

  void SetNotifier(std::shared_ptr<Notifier> n) { notifier_ = std::move(n); }
  // Without a redactor, quarantine records carry no diff at all.
  void SetRedactor(Redactor r) { redact_ = std::move(r); }
  void SetDecisions(const decisions::Store* s) { decisions_ = s; }
  void SetStatsRecorder(std::shared_ptr<StatsRecorder> s) { stats_ = std::move(s); }
  void SetTimelineEmitter(std::shared_ptr<TimelineEmitter> t) { timeline_ = std::move(t); }
  void SetOTelEmitter(std::shared_ptr<OTelEmitter> o) { otel_ = std::move(o); }
  void SetCollector(std::shared_ptr<CollectObserver> c) { collector_ = std::move(c); }
  void SetRootResolver(RootResolver r) { root_resolver_ = std::move(r); }

  Status Apply(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval) const;
  // What a take-out did: the case it opened (empty when none could be made), the SHA-256 of what it
  // left at the path, and whether the change left the file (false: the file could not be read and
  // stays as it was).
  struct TakenOut {
    std::string case_id;
    std::string left_sha;
    bool removed = false;
    bool renamed = false;  // a new file went to its infection name
  };
  // Takes the change out of the file whatever the decision's threat level (the snapshot written
  // back, a new file renamed to its infection name), keeps it as a case and records it: what Apply
  // does with a high threat.
  Result<TakenOut> TakeOut(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval) const;
  // The verdict on a change that was taken out of the file before it was judged: the change's case
  // takes the verdict's reason, threat level and category, and the verdict is recorded. The file is
  // not touched.
  Status JudgeTakenOut(const std::string& case_id, bool renamed, const Diff& d, const Decision& dec,
                       const std::optional<Evaluation>& eval) const;
  // Leaves the file as it is and opens a flagged case for it, so that a person can settle it.
  Status NoteUncertainExisting(const Diff& d, const Decision& dec,
                               const std::optional<Evaluation>& eval) const;
  // Whether an open case of path records exactly this content as what is on disk: it was judged and
  // announced already, and stays so until it changes or the case is settled.
  bool HasOpenCase(const std::string& path, std::string_view content) const;
  Status NoteEscape(const std::string& path) const;
  // A file that holds on_disk, the product's banner in front of its original content, gets the
  // original content back (same owner and mode), so that the original is what is judged and what
  // an agent loads. Leaves a file that changed meanwhile alone. Returns what the file holds now.
  Result<std::string> DropBanners(const std::string& path, const std::string& on_disk) const;
  // Records that path was not judged (action "deferred" or "too_large") in the audit log and, when
  // announce is set, tells the notifiers: nothing about it was trusted either.
  Status NoteUnjudged(const std::string& action, const std::string& path, const std::string& reason,
                      bool announce) const;

 private:
  enum class Outcome { kRestored, kRenamed, kLeft };
  struct Restore {
    Outcome outcome = Outcome::kLeft;
    std::string restored;
  };

  Result<safeio::Pinned> Pin(const std::string& path) const;
  static std::string OriginalHash(const Diff& d, const Restore& r);
  // The audit entry's word for what was done to the file.
  static const char* OutcomeName(Outcome o);
  Result<Restore> RestoreOrRename(const Diff& d, const Decision& dec, const std::string& case_id) const;
  Result<Outcome> RenameToInfection(const safeio::Pinned& f, const Decision& dec,
                                    const std::string& case_id) const;
  // original_hash: of what the enforcement left at the path. An empty id when no case was made,
  // and then *lost says why.
  // id: the case's id when chosen in advance, else empty.
  std::string RecordDecision(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval,
                             const std::string& original_hash, bool flagged, std::string* lost,
                             const std::string& id = "") const;
  Status Audit(const std::string& action, const std::string& path, const std::string& reason,
               const std::string& category, const std::string& threat_level,
               const std::optional<Evaluation>& eval, const Diff& d, const std::string& case_id,
               const char* outcome = "") const;

  const vault::Vault* vault_;
  const Clock* clock_;
  std::shared_ptr<Notifier> notifier_;
  Redactor redact_;
  const decisions::Store* decisions_ = nullptr;
  std::shared_ptr<StatsRecorder> stats_;
  std::shared_ptr<TimelineEmitter> timeline_;
  std::shared_ptr<OTelEmitter> otel_;
  std::shared_ptr<CollectObserver> collector_;
  RootResolver root_resolver_;
};

// The added lines of d through every redaction rule in order, cut to 65536 bytes plus
// "\n[TRUNCATED]" when longer; an error without a redactor.
Result<std::string> RedactedDiff(const Diff& d, const Redactor& redact);

}  // namespace wm::enforcer
