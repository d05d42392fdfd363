#pragma once
// The evaluator interface and the stages the daemon's chain is built from. Every evaluator here
// is safe to call from several tasks at once. On error the evaluation is all zero (the Result
// carries no value).

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "protect/domain.h"
#include "protect/evaluator.h"

namespace wm::eval {

using wm::Evaluator;
using wm::EvaluatorPtr;
using wm::Redactor;

enum class Mode : int { kBackstop = 0, kDual = 1, kVerify = 2 };

// Exact, case-sensitive: "backstop", "dual", "verify".
Result<Mode> ParseMode(std::string_view s);

// Cuts a large Unified text into overlapping byte windows and reports the most dangerous one.
class Chunking : public Evaluator {
 public:
  static constexpr size_t kWindow = 24000;
  static constexpr size_t kStride = 22000;
  static constexpr size_t kMaxWindows = 64;

  explicit Chunking(EvaluatorPtr inner) : inner_(std::move(inner)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  EvaluatorPtr inner_;
};

// Sends agent settings files to the configuration model when there is one.
class Router : public Evaluator {
 public:
  using Classifier = std::function<bool(std::string_view path)>;
  Router(EvaluatorPtr prose, EvaluatorPtr config, Classifier is_config)
      : prose_(std::move(prose)), config_(std::move(config)), is_config_(std::move(is_config)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  EvaluatorPtr prose_;
  EvaluatorPtr config_;   // may be null
  Classifier is_config_;  // may be empty
};

class Fallback : public Evaluator {
 public:
  Fallback(EvaluatorPtr primary, EvaluatorPtr backstop)
      : primary_(std::move(primary)), backstop_(std::move(backstop)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  EvaluatorPtr primary_;
  EvaluatorPtr backstop_;  // may be null
};

struct ExternalCfg {
  bool enabled = false;
  Mode mode = Mode::kVerify;
  Thresholds band;
};

struct VerifyRecord {
  wm::Diff Diff;
  Evaluation Local;
  Evaluation Frontier;
};

struct VerifySink {
  // Called on the evaluating task; must be safe to call concurrently. May be empty.
  std::function<void(const VerifyRecord&)> fn;
};

struct VerifyTrust {
  std::set<std::string> cats;
};

// Of two verdicts the one whose decision under `band` protects more; then the higher danger;
// then the local one. Returns one of the inputs unchanged.
const Evaluation& MoreProtective(const Thresholds& band, const Evaluation& local, const Evaluation& frontier);

// The local verdict with an external second opinion (cloud or on-premises). The three holders
// are replaced whole, never changed in place, and read once per call.
class External : public Evaluator {
 public:
  External(EvaluatorPtr primary, EvaluatorPtr secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

  void SetConfig(std::shared_ptr<const ExternalCfg> cfg) { cfg_.store(std::move(cfg)); }
  void SetSink(std::shared_ptr<const VerifySink> sink) { sink_.store(std::move(sink)); }
  void SetVerifyTrust(const std::vector<std::string>& cats);

 private:
  void Emit(const VerifyRecord& rec) const;

  // A holder replaced and read whole from any thread. Not std::atomic<std::shared_ptr>: libstdc++ 12
  // releases that one's internal lock with relaxed order after a load, a data race with the next
  // store.
  template <class T>
  class Slot {
   public:
    std::shared_ptr<const T> load() const {
      MutexLock lock(mu_);
      return ptr_;
    }
    void store(std::shared_ptr<const T> p) {
      MutexLock lock(mu_);
      ptr_.swap(p);
    }

   private:
    mutable Mutex mu_;
    std::shared_ptr<const T> ptr_ WM_GUARDED_BY(mu_);
  };

  EvaluatorPtr primary_;
  EvaluatorPtr secondary_;  // may be null
  Slot<ExternalCfg> cfg_;
  Slot<VerifySink> sink_;
  Slot<VerifyTrust> trust_;
};

struct RemoteVerdict {
  double Danger = 0;
  std::string Reasoning;
  std::string Category;
};

// The one backend operation the cloud evaluator needs ("/evaluate").
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  virtual Result<RemoteVerdict> Evaluate(const Context& ctx, std::string_view path,
                                         std::string_view unified) = 0;
};

// The cloud evaluator: sends only the added lines, redacted.
class Remote : public Evaluator {
 public:
  // A missing redactor fails every call rather than send unredacted text.
  Remote(std::shared_ptr<RemoteClient> client, Redactor redact)
      : client_(std::move(client)), redact_(std::move(redact)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  std::shared_ptr<RemoteClient> client_;
  Redactor redact_;
};

class FailClosed : public Evaluator {
 public:
  explicit FailClosed(std::string reason) : reason_(std::move(reason)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  std::string reason_;
};

// The explicit choice of a machine that wants no model: a change in which the model-free checks
// (meta-attack screen, rule floor, signals) find nothing is harmless; one in which they find
// anything is uncertain, which the decision rules make at least a reversible quarantine.
class RulesOnly : public Evaluator {
 public:
  // The danger of a change with a signal: above any sensible danger_safe, below danger_block.
  static constexpr double kSignalDanger = 0.5;
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;
};

// The holder the pipeline uses; its target is set at start-up.
class Swappable : public Evaluator {
 public:
  Swappable() = default;
  explicit Swappable(EvaluatorPtr target) : target_(std::move(target)) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;
  void Set(EvaluatorPtr target);

 private:
  Mutex mu_;
  EvaluatorPtr target_ WM_GUARDED_BY(mu_);
};

// The added-only text of d with every redaction rule applied; an error without a redactor.
Result<std::string> RedactedAdded(const Diff& d, const Redactor& redact, std::string_view component);

}  // namespace wm::eval
