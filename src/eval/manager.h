#pragma once
// One engine per model, started on the first evaluation and stopped after a quiet minute; and the
// coordinator that keeps at most one of the two engines (prose, configuration) resident.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "eval/chain.h"
#include "eval/localmodel.h"
#include "eval/sidecar.h"

namespace wm::eval {

class ResidentEngine : public Evaluator {
 public:
  virtual void ForceStop() = 0;
};

class Manager : public ResidentEngine {
 public:
  static constexpr std::chrono::seconds kIdleTimeout{60};

  // Starts the reaper, which ticks every half idle_timeout. With reaper false no task runs and a
  // test calls ReapTick itself.
  Manager(std::unique_ptr<Sidecar> sidecar, std::chrono::nanoseconds idle_timeout,
          const Clock& clock = SystemClock(), bool reaper = true);
  ~Manager() override;

  // Before the first evaluation.
  void SetContract(ModelContract c);
  const ModelContract& contract() const { return contract_; }

  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;
  void ForceStop() override;
  // Ends the reaper and closes the sidecar for good.
  void Close();

  // One reaper pass: stops the engine when no request is in flight and the last one ended
  // idle_timeout ago or earlier.
  void ReapTick();
  bool running() const;

 private:
  std::unique_ptr<Sidecar> sidecar_;
  const std::chrono::nanoseconds idle_;
  const Clock& clk_;
  ModelContract contract_;

  mutable Mutex mu_;
  bool running_ WM_GUARDED_BY(mu_) = false;
  int in_flight_ WM_GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point last_used_ WM_GUARDED_BY(mu_);

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread reaper_;
};

enum class ResidentKind { kNone = 0, kProse = 1, kConfig = 2 };

// Held by a shared_ptr: its handles keep it alive.
class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  Coordinator(std::shared_ptr<ResidentEngine> prose, std::shared_ptr<ResidentEngine> config)
      : prose_(std::move(prose)), config_(std::move(config)) {}

  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d, ResidentKind kind);
  // The evaluator for one kind.
  EvaluatorPtr Handle(ResidentKind kind);
  ResidentKind resident() const;

 private:
  mutable Mutex mu_;
  ResidentKind resident_ WM_GUARDED_BY(mu_) = ResidentKind::kNone;
  std::shared_ptr<ResidentEngine> prose_, config_;
};

}  // namespace wm::eval
