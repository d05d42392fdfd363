#pragma once
// The training-sample spool: redacted examples of changes that help improve the detection model
// wait in "training-pending.jsonl" until a person approves ("training-approved.jsonl") or discards
// them; approved ones are uploaded and then kept in "training-uploaded.jsonl". The daemon and the
// training command share the files: every change of them holds ".training.lock".

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "protect/domain.h"
#include "protect/enforcer.h"

namespace wm::training {

inline constexpr char kPendingFile[] = "training-pending.jsonl";
inline constexpr char kApprovedFile[] = "training-approved.jsonl";
inline constexpr char kUploadedFile[] = "training-uploaded.jsonl";
inline constexpr char kLockFile[] = ".training.lock";
inline constexpr int kSampleEvery = 8;
inline constexpr int kMaxPending = 500;
// A sample's added text is cut to this many bytes, so that every line stays readable.
inline constexpr size_t kMaxAdded = 256 * 1024;

inline constexpr char kSourceLocal[] = "local-borderline";
inline constexpr char kSourceFrontier[] = "frontier-verify";

struct Sample {
  std::string ID, TS, Path, Added, Action, Source;
  double LocalDanger = 0;
  std::string LocalCategory;
  std::optional<double> FrontierDanger;
  std::string FrontierCategory;
  std::optional<bool> Disagree;
};

std::string SampleToJson(const Sample& s);
Result<Sample> SampleFromJson(std::string_view line);

struct Observation {
  Diff Change;
  std::string Action;
  std::string Source;
  Evaluation Local;
  std::optional<Evaluation> Frontier;
};

struct Counts {
  size_t pending = 0, approved = 0, uploaded = 0;
};

class Spool {
 public:
  explicit Spool(std::string dir, const Clock* clock = &SystemClock(), int sample_every = kSampleEvery,
                 int max_pending = kMaxPending)
      : dir_(std::move(dir)), clock_(clock), sample_every_(sample_every), max_pending_(max_pending) {}

  // Decides whether to keep the observation and appends it, redacted, to the pending file. Never
  // fails: an error is logged and the sample lost.
  void Observe(const Observation& o);

  Result<std::vector<Sample>> ListPending() const;
  Result<size_t> Approve(const std::vector<std::string>& ids);
  Result<size_t> ApproveAll();
  Result<size_t> Discard(const std::vector<std::string>& ids);
  Result<size_t> DiscardAll();
  Counts Count() const;

  // The first `limit` approved samples (all when limit <= 0), and the operation that moves exactly
  // these from the approved to the uploaded file once they are uploaded.
  struct Drain {
    std::vector<Sample> samples;
    std::function<Status()> commit;
  };
  Result<Drain> DrainApproved(int limit);

 private:
  Result<size_t> Move(const std::vector<std::string>* ids, bool approve);
  Status Commit(const std::vector<Sample>& drained);
  std::string Path(const char* name) const;

  const std::string dir_;
  const Clock* clock_;
  const int sample_every_;
  const int max_pending_;
  mutable Mutex mu_;
  uint64_t borderline_ WM_GUARDED_BY(mu_) = 0;
};

// The enforcer's collector: hands reverts and reversible quarantines to the spool while training
// collection is switched on.
class Collector : public enforcer::CollectObserver {
 public:
  Collector(Spool* spool, const std::atomic<bool>* enabled) : spool_(spool), enabled_(enabled) {}
  void Observe(const Diff& d, const std::string& action, Evaluation e) override;

 private:
  Spool* spool_;
  const std::atomic<bool>* enabled_;
};

}  // namespace wm::training
