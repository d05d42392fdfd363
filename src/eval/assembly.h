#pragma once
// The local evaluator chain, built once per daemon run: provisioning, one engine manager per model,
// the chain around them; and the per-round pieces (thresholds, the external check's mode) and the
// decision that a new model needs a restart.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/mutex.h"
#include "eval/chain.h"
#include "eval/enginepin.h"
#include "eval/manager.h"
#include "eval/provision.h"
#include "protect/policy.h"

namespace wm::eval {

struct ModelSpec {
  std::string sha;  // compared trimmed and without regard to case
  std::string variant;
};

// {"prose": {"sha256", "variant"}, "config": {"sha256", "variant"}}, "config" optional.
struct ModelManifest {
  ModelSpec prose;
  std::optional<ModelSpec> config;
};
// Verifies the detached signature over the bytes as given, then reads them.
Result<ModelManifest> VerifyModelManifest(std::string_view raw, std::string_view sig_b64,
                                          std::string_view key_pem);

// "**/settings.json", "**/settings.local.json", "**/setup.mjs".
const std::vector<std::string>& ConfigGlobs();

struct AssemblyDeps {
  std::string data_dir;
  std::string engine_path;
  std::string self;  // the program holding the sandbox helper; empty: the running one
  std::string key_pem;
  bool is_private = false;
  TokenFn tokens;
  // The client downloads go through (no overall time-out).
  std::shared_ptr<const http::Client> http;
  // The backend's download information for an asset ("model", "config-model", "engine").
  std::function<Result<DownloadInfo>(const Context&, std::string_view asset)> download_info;
  std::optional<ModelManifest> manifest;
  // The processor check; empty: supported.
  std::function<Status()> processor_check;
  std::function<void(const std::string& sha, const std::string& variant)> set_timeline_identity;
  std::function<void()> reset_reload_budget;
  std::chrono::nanoseconds idle_timeout = Manager::kIdleTimeout;
  // What root installed on this private machine ("engine-pin.json"); the daemon passes it only in
  // private mode.
  std::optional<EnginePin> local_pin;
  // Told of every engine start and verdict ("start", "verdict").
  std::function<void(std::string_view)> activity;
};

class Assembly {
 public:
  explicit Assembly(AssemblyDeps deps) : deps_(std::move(deps)) {}
  // Closes the managers: the prose one first.
  ~Assembly();

  // Never fails: a local chain that cannot be had is FailClosed.
  EvaluatorPtr BuildEvaluator(const Context& ctx);

  Result<EvaluatorPtr> BuildLocalEvaluatorFromFiles(const Context& ctx, const std::string& model_path);
  // The engine and models of the local pin: each file is checked against it now and again, through
  // the descriptor that runs, at every engine start.
  Result<EvaluatorPtr> BuildLocalEvaluatorFromPin(const Context& ctx, const EnginePin& pin);
  Result<EvaluatorPtr> BuildLocalEvaluator(const Context& ctx, const URLResolver& prose_url,
                                           const ModelSpec& prose, const std::optional<ModelSpec>& config);

  // Stops every engine now (before the process ends on its own).
  void CloseEngines();

  // Pin and variant of the prose model that was built last; empty before one was.
  ModelSpec CurrentLoadedModel() const;
  bool TransientStartFlag() const { return transient_; }

 private:
  std::shared_ptr<Manager> NewManager(const std::string& model, const std::string& sha,
                                      const std::string& engine_sha = "");
  void SetLoadedModel(ModelSpec s);

  AssemblyDeps deps_;
  std::vector<std::shared_ptr<Manager>> managers_;  // closed in this order
  mutable Mutex mu_;
  ModelSpec loaded_ WM_GUARDED_BY(mu_);
  std::atomic<bool> transient_{false};
};

// Chunking around the prose manager; with a configuration manager a Router between two
// coordinated handles.
EvaluatorPtr AssembleEvaluator(std::shared_ptr<Manager> prose, std::shared_ptr<Manager> config,
                               const std::vector<std::string>& globs);

// A network failure anywhere in the error's cause.
bool IsTransientStartError(const Error& e);

// The evaluator a machine chose in "evaluator.json" of the configuration directory
// ({"evaluator": "rules-only"}); "" when the file is absent or names none. Any other value is an
// error, so a typo never passes as a choice.
inline constexpr char kEvaluatorChoiceFile[] = "evaluator.json";
inline constexpr char kRulesOnly[] = "rules-only";
Result<std::string> LoadEvaluatorChoice(const std::string& config_dir);

// ---- Thresholds ----

struct ThresholdProfile {
  std::optional<double> danger_block, danger_safe, evidence_block_high;
  std::string String() const;
};
// "thresholds.json" in the configuration directory; nullopt when absent or unusable.
std::optional<ThresholdProfile> LoadLocalThresholds(const std::string& config_dir);

class ThresholdGateState {
 public:
  // The thresholds of this round, logged when they differ from the last round's.
  Thresholds Apply(const std::optional<ThresholdProfile>& profile, const Thresholds& base);

 private:
  Mutex mu_;
  std::string last_key_ WM_GUARDED_BY(mu_);
  bool first_set_ WM_GUARDED_BY(mu_) = false;
};

// ---- The external check ----

struct DeploymentSettings {
  std::string dual_policy;
};
Mode DualPolicyMode(std::string_view text);

// Sets cfg (and, in the configured case, trust and sink) of ext for this round. make_sink builds
// the "improve" callback.
void SelectExternalConfig(External& ext, const std::optional<DeploymentSettings>& deployment, bool is_private,
                          const policy::Config& cfg, const Thresholds& band,
                          const std::function<VerifySink()>& make_sink);

// ---- Model changes ----

// Whether a pin fetched from the backend means a restart.
bool ShouldReloadModel(bool fetched, const std::string& pin, const ModelSpec& loaded, bool transient,
                       const std::function<bool()>& budget_allows);
// A manifest read during the run, as ShouldReloadModel for its prose pin; the variant counts too.
bool ManifestChangesModel(const ModelManifest& m, const ModelSpec& loaded, bool transient,
                          const std::function<bool()>& budget_allows);

}  // namespace wm::eval
