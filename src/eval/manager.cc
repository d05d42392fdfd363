/*
 * Starts an engine when an evaluation needs it, counts the requests running on it and stops it
 * once it has been quiet long enough. Evaluate and the reaper thread share running_, in_flight_
 * and last_used_ under mu_, while stop_mu_ only serves to end the thread. Coordinator sits in
 * front of two such engines and stops one before it uses the other; CoordinatedHandle gives
 * callers an Evaluator fixed to one kind.
 */
#include "eval/manager.h"

namespace wm::eval {

Manager::Manager(std::unique_ptr<Sidecar> sidecar, std::chrono::nanoseconds idle_timeout, const Clock& clock,
                 bool reaper)
    : sidecar_(std::move(sidecar)), idle_(idle_timeout), clk_(clock), contract_(ContractFor("")) {
  if (!reaper) return;
  reaper_ = std::thread([this] {
    // With an idle time of 60 s the thread wakes every 30 s, so a quiet engine is stopped roughly
    // 60 to 90 s after its last request.
    const auto tick = idle_ / 2;
    std::unique_lock l(stop_mu_);
    while (!stop_cv_.wait_for(l, tick, [this] { return stop_; })) {
      l.unlock();
      ReapTick();
      l.lock();
    }
  });
}

Manager::~Manager() { Close(); }

void Manager::SetContract(ModelContract c) { contract_ = std::move(c); }

bool Manager::running() const {
  MutexLock l(mu_);
  return running_;
}

Result<Evaluation> Manager::Evaluate(const Context& ctx, const Diff& d) {
  std::string base, key;
  std::shared_ptr<const http::Client> client;
  {
    // Held across the start: a second evaluation waits for it and then shares the engine.
    MutexLock l(mu_);
    if (!running_) {
      if (auto st = sidecar_->Start(ctx); !st) return Fail(Error::Wrap("analysis engine: start", st.error()));
      running_ = true;
    }
    base = sidecar_->BaseURL();
    client = sidecar_->HTTPClient();
    key = sidecar_->APIKey();
    // Counted under the same lock as the start, so the reaper cannot meet a fresh engine with no
    // request and last_used_ not yet set.
    ++in_flight_;
  }
  LocalEvaluator local(base, key, client, contract_);
  auto r = local.Evaluate(ctx, d);
  {
    // The idle time counts from the end of the last request, answered or not.
    MutexLock l(mu_);
    --in_flight_;
    last_used_ = clk_.Now();
  }
  if (r) r->ModelVariant = contract_.Variant;
  return r;
}

void Manager::ReapTick() {
  MutexLock l(mu_);
  if (running_ && in_flight_ == 0 && clk_.Now() - last_used_ >= idle_) {
    (void)sidecar_->Stop();
    running_ = false;
  }
}

void Manager::ForceStop() {
  MutexLock l(mu_);
  if (running_) {
    (void)sidecar_->Stop();
    running_ = false;
  }
}

void Manager::Close() {
  {
    std::lock_guard l(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Joined before mu_ is taken: ReapTick needs mu_, and waiting for the thread while holding it
  // would deadlock.
  if (reaper_.joinable()) reaper_.join();
  MutexLock l(mu_);
  if (sidecar_) sidecar_->Close();
  running_ = false;
}

namespace {

class CoordinatedHandle : public Evaluator {
 public:
  CoordinatedHandle(std::shared_ptr<Coordinator> c, ResidentKind kind) : c_(std::move(c)), kind_(kind) {}
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override {
    return c_->Evaluate(ctx, d, kind_);
  }

 private:
  std::shared_ptr<Coordinator> c_;
  ResidentKind kind_;
};

}  // namespace

Result<Evaluation> Coordinator::Evaluate(const Context& ctx, const Diff& d, ResidentKind kind) {
  // Held for the whole evaluation: requests of both kinds run one at a time, and a switch cannot
  // stop an engine in the middle of a request made through this coordinator.
  MutexLock l(mu_);
  if (resident_ != ResidentKind::kNone && resident_ != kind) {
    (kind == ResidentKind::kConfig ? prose_ : config_)->ForceStop();
  }
  resident_ = kind;
  return (kind == ResidentKind::kConfig ? config_ : prose_)->Evaluate(ctx, d);
}

EvaluatorPtr Coordinator::Handle(ResidentKind kind) {
  return std::make_shared<CoordinatedHandle>(shared_from_this(), kind);
}

ResidentKind Coordinator::resident() const {
  MutexLock l(mu_);
  return resident_;
}

}  // namespace wm::eval
