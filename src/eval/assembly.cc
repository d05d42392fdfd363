/*
 * Builds the chain that judges changes on this machine and holds the decisions taken around it
 * while the daemon runs. BuildEvaluator tries its sources in turn: the files root installed, the
 * cached model, then downloads against a signed pin; when none works it hands out a FailClosed
 * evaluator. The builders put every Manager on managers_, which CloseEngines walks, and record the
 * prose model in loaded_ under mu_. ShouldReloadModel and ManifestChangesModel take such a record,
 * together with the transient flag, to decide on a restart. The threshold and external-check
 * functions do not touch the Assembly.
 */
#include "eval/assembly.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>

#include "core/fs.h"
#include "core/i18n.h"
#include "core/quote.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signedtoken.h"
#include "core/strings.h"
#include "discovery/glob.h"
#include "eval/sandbox.h"
#include "eval/sidecar.h"

namespace wm::eval {
namespace {

constexpr const char* kNoModelPin = "no pinned model hash (nothing unpinned is downloaded)";
constexpr const char* kNoDownloadInfo = "no download information";

// A regular, non-empty file (following links, as the engine's exec does).
bool NonEmptyFile(const std::string& path) {
  struct stat st {};
  // The type test excludes directories only. The size test catches a file that was created but
  // never filled.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// The pin is normalised here, while the variant stays as written; ManifestChangesModel trims it
// when it compares.
Result<ModelSpec> ReadSpec(const Json& j, std::string_view key) {
  const JsonReader r;
  auto o = r.Object(j, key);
  if (!o) return Fail(o.error());
  // Two levels of result: a failed read was passed on above, and an empty inner value means that
  // the key is missing.
  if (!*o) return Fail(fmt::format("json: {} missing", key), Errc::kInvalid);
  ModelSpec s;
  if (auto st = r.Read(**o, "sha256", &s.sha); !st) return Fail(st.error());
  if (auto st = r.Read(**o, "variant", &s.variant); !st) return Fail(st.error());
  s.sha = NormalizePin(s.sha);
  return s;
}

}  // namespace

Result<ModelManifest> VerifyModelManifest(std::string_view raw, std::string_view sig_b64,
                                          std::string_view key_pem) {
  // This has to stay ahead of ParseJSON, so that nothing is read from bytes whose signature did
  // not verify.
  if (auto st = signedtoken::VerifyDetachedSig(raw, sig_b64, key_pem); !st)
    return Fail(Error::Wrap("model manifest: invalid signature", st.error()));
  auto j = ParseJSON(raw);
  if (!j) return Fail(Error::Wrap("model manifest", j.error()));
  if (!j->is_object()) return Fail("model manifest: not a JSON object", Errc::kInvalid);
  ModelManifest m;
  auto prose = ReadSpec(*j, "prose");
  if (!prose) return Fail(Error::Wrap("model manifest", prose.error()));
  m.prose = *prose;
  // A null "config" counts as absent. One that is present but unreadable fails the whole manifest
  // instead of quietly dropping the second model.
  if (Has(*j, "config") && !(*j)["config"].is_null()) {
    auto config = ReadSpec(*j, "config");
    if (!config) return Fail(Error::Wrap("model manifest", config.error()));
    m.config = *config;
  }
  return m;
}

const std::vector<std::string>& ConfigGlobs() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> g = {"**/settings.json", "**/settings.local.json", "**/setup.mjs"};
  return g;
}

// BuildEvaluator stores the answer in transient_. With no model loaded, ShouldReloadModel permits
// another start only when that flag is set, so an error added here becomes one worth retrying.
bool IsTransientStartError(const Error& e) {
  if (e.Is(http::Fault::kTransport)) return true;
  for (int err : {ECONNREFUSED, ECONNRESET, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT})
    if (e.IsErrno(err)) return true;
  return false;
}

// The Router sits outside the two Chunking wrappers: the path picks the model once for the whole
// change, and only then is the text cut into windows. Each window therefore goes through its
// coordinated handle as a separate evaluation.
EvaluatorPtr AssembleEvaluator(std::shared_ptr<Manager> prose, std::shared_ptr<Manager> config,
                               const std::vector<std::string>& globs) {
  if (!config) return std::make_shared<Chunking>(prose);
  auto c = std::make_shared<Coordinator>(prose, config);
  // The globs are copied into the closure because it outlives this call. An empty list sends every
  // path to the prose model.
  Router::Classifier is_config = [globs](std::string_view path) {
    return !globs.empty() && discovery::MatchMemoryGlob(path, globs);
  };
  return std::make_shared<Router>(std::make_shared<Chunking>(c->Handle(ResidentKind::kProse)),
                                  std::make_shared<Chunking>(c->Handle(ResidentKind::kConfig)), is_config);
}

Assembly::~Assembly() { CloseEngines(); }

void Assembly::CloseEngines() {
  // The list is not emptied, so after an explicit call the destructor closes the same managers
  // again; Manager::Close has to accept that. managers_ is not covered by mu_, so this must not
  // overlap with a build.
  for (auto& m : managers_) m->Close();
}

// Returns a copy, so the caller holds no reference into loaded_ once the lock is released.
ModelSpec Assembly::CurrentLoadedModel() const {
  MutexLock l(mu_);
  return loaded_;
}

void Assembly::SetLoadedModel(ModelSpec s) {
  MutexLock l(mu_);
  loaded_ = std::move(s);
}

// Each manager is also kept in managers_, which makes the order of calls the order of closing:
// builders create the prose manager before the configuration one. Managers from an attempt that
// fails later stay on the list and are closed with the rest.
std::shared_ptr<Manager> Assembly::NewManager(const std::string& model, const std::string& sha,
                                              const std::string& engine_sha) {
  SidecarOptions o;
  o.engine_path = deps_.engine_path;
  o.self = deps_.self;
  o.engine_sha = engine_sha;
  auto m = std::make_shared<Manager>(
      std::make_unique<ExecSidecar>(o, std::make_unique<PlaintextModelProvider>(model, sha)),
      deps_.idle_timeout);
  if (deps_.activity) m->SetActivity(deps_.activity);
  managers_.push_back(m);
  return m;
}

// Starts from a model file already on disk and downloads nothing. An error is not final for
// BuildEvaluator, which goes on to the sources that can download.
Result<EvaluatorPtr> Assembly::BuildLocalEvaluatorFromFiles(const Context& ctx,
                                                            const std::string& model_path) {
  if (deps_.processor_check)
    if (auto st = deps_.processor_check(); !st) return Fail(st.error());
  // The hash of the file serves three purposes below: it is compared with the manifest, handed to
  // the manager as its pin, and recorded as the loaded model.
  auto sha = HashFile(model_path);
  if (!sha) return Fail(Error::Wrap(fmt::format("hashing the model ({})", model_path), sha.error()));
  // A signed manifest that pins another model wins over the cache: the manifest path fetches it.
  if (deps_.manifest && NormalizePin(deps_.manifest->prose.sha) != NormalizePin(*sha))
    return Fail("the cached model differs from the model manifest", Errc::kInvalid);
  if (auto st = EnsureTraversableDir(deps_.data_dir); !st)
    return Fail(Error::Wrap("making the data directory traversable", st.error()));
  // Tested before the engine's verification so that a missing engine gives a message naming the
  // path and the variable to set.
  if (!NonEmptyFile(deps_.engine_path)) {
    return Fail(
        fmt::format("no engine executable at {} (set WYVERNMOAT_ENGINE_PATH)", Quote(deps_.engine_path)),
        Errc::kInvalid);
  }
  // Nothing runs that a signed manifest does not pin, on this path too.
  if (auto st = VerifyCachedEngine(deps_.engine_path, deps_.key_pem); !st) return Fail(st.error());
  // The engine re-opens the model by name as its own user, as on the download path.
  if (auto st = sandbox::ChownEngineUser(model_path); !st)
    return Fail(Error::Wrap("analysis engine: model chown", st.error()));
  auto m = NewManager(model_path, *sha);
  std::string variant;
  // The manifest's variant wins. Without a manifest it comes from the ".variant" file that
  // BuildLocalEvaluator writes beside the model, and if that cannot be read it stays empty.
  if (deps_.manifest)
    variant = deps_.manifest->prose.variant;
  else if (auto v = fs::ReadFile(model_path + ".variant", 4096))
    variant = std::string(TrimSpace(*v));
  m->SetContract(ContractFor(variant));
  SetLoadedModel({NormalizePin(*sha), variant});
  if (deps_.set_timeline_identity) deps_.set_timeline_identity(*sha, variant);
  return EvaluatorPtr(std::make_shared<Chunking>(m));
}

// Needs neither the network nor a manifest: the hashes in the pin decide. The engine is checked
// before any model, and the managers are made only for files that passed.
Result<EvaluatorPtr> Assembly::BuildLocalEvaluatorFromPin(const Context&, const EnginePin& pin) {
  if (deps_.processor_check)
    if (auto st = deps_.processor_check(); !st) return Fail(st.error());
  if (auto st = EnsureTraversableDir(deps_.data_dir); !st)
    return Fail(Error::Wrap("making the data directory traversable", st.error()));
  if (auto st = VerifyEngineHash(deps_.engine_path, pin.engine.sha256); !st) return Fail(st.error());
  auto model_manager = [&](const PinnedFile& f) -> Result<std::shared_ptr<Manager>> {
    const std::string path = fs::Join(deps_.data_dir, f.file);
    // Checked here to fail at start rather than at the first change; the check that counts is the
    // one at every engine start, on the descriptor the engine gets.
    if (auto st = VerifyModelHash(path, f.sha256); !st) return Fail(st.error());
    if (auto st = sandbox::ChownEngineUser(path); !st)
      return Fail(Error::Wrap("analysis engine: model chown", st.error()));
    auto m = NewManager(path, f.sha256, pin.engine.sha256);
    // The pin carries one variant, so both models get the same contract.
    m->SetContract(ContractFor(pin.variant));
    return m;
  };
  auto prose = model_manager(pin.model);
  if (!prose) return Fail(prose.error());
  std::shared_ptr<Manager> config;
  // Stricter than BuildLocalEvaluator: a configuration model that is named in the pin but fails
  // its check fails the whole build, rather than leaving prose only.
  if (pin.config_model) {
    auto c = model_manager(*pin.config_model);
    if (!c) return Fail(c.error());
    config = *c;
  }
  // Stored as the pin spells it. That is enough because the reload checks normalise both sides
  // before comparing.
  SetLoadedModel({pin.model.sha256, pin.variant});
  if (deps_.set_timeline_identity) deps_.set_timeline_identity(pin.model.sha256, pin.variant);
  return AssembleEvaluator(*prose, config, ConfigGlobs());
}

// Provisions in a fixed order: the model, the engine, then the optional configuration model.
// Failures up to the engine end the build; from the licence notices on they are only logged, so a
// returned chain always has its prose model but may lack the other.
Result<EvaluatorPtr> Assembly::BuildLocalEvaluator(const Context& ctx, const URLResolver& prose_url,
                                                   const ModelSpec& prose,
                                                   const std::optional<ModelSpec>& config) {
  if (deps_.processor_check)
    if (auto st = deps_.processor_check(); !st) return Fail(st.error());
  // Comes before the directory and the download, so a missing pin causes no change on disk and no
  // traffic.
  if (NormalizePin(prose.sha).empty()) return Fail(kNoModelPin, Errc::kInvalid);
  if (auto st = EnsureTraversableDir(deps_.data_dir); !st)
    return Fail(Error::Wrap("making the data directory traversable", st.error()));
  // BuildEvaluator looks for this same file name in its cache-first step; the two must change
  // together.
  const std::string model = fs::Join(deps_.data_dir, "model.gguf");
  if (auto st = EnsureModel(ctx, *deps_.http, prose_url, deps_.tokens, prose.sha, model); !st)
    return Fail(Error::Wrap("getting the model", st.error()));
  EngineResolver engine_src = [this](const Context& c) -> Result<EngineSource> {
    if (!deps_.download_info) return Fail(kNoDownloadInfo, Errc::kInvalid);
    auto info = deps_.download_info(c, "engine");
    if (!info) return Fail(info.error());
    return EngineSource{info->url, info->engine_manifest, info->engine_sig};
  };
  if (auto st = EnsureEngine(ctx, *deps_.http, engine_src, deps_.tokens, deps_.key_pem, deps_.engine_path);
      !st) {
    // A failed download is not the end if the engine already on disk still verifies against the
    // same key. This keeps a device working while the backend cannot be reached.
    if (auto cached = VerifyCachedEngine(deps_.engine_path, deps_.key_pem); cached) {
      log::Printf(
          "analysis engine: the engine cannot be downloaded; using the engine on this device, verified again: {}",
          st.error().message());
    } else {
      return Fail(
          Error(fmt::format("getting the engine: {} (checking the engine on this device again failed: {})",
                            st.error().message(), cached.error().message()),
                st.error().code()));
    }
  }
  if (auto st = WriteNotices(fs::Dir(deps_.engine_path)); !st) {
    log::Printf("analysis engine: the third-party licences could not be stored (not fatal): {}",
                st.error().message());
  }
  // From here on no step can fail the build, so the model can be recorded as loaded and the reload
  // budget reset.
  auto prose_m = NewManager(model, NormalizePin(prose.sha));
  prose_m->SetContract(ContractFor(prose.variant));
  SetLoadedModel({NormalizePin(prose.sha), prose.variant});
  if (deps_.set_timeline_identity) deps_.set_timeline_identity(NormalizePin(prose.sha), prose.variant);
  (void)fs::AtomicWrite(model + ".variant", prose.variant, 0600);
  if (deps_.reset_reload_budget) deps_.reset_reload_budget();

  std::shared_ptr<Manager> config_m;
  if (config) {
    // An empty pin costs only the configuration model. With config_m left null, AssembleEvaluator
    // sends all paths to the prose model.
    if (NormalizePin(config->sha).empty()) {
      log::Printf(
          "analysis engine: choosing the configuration model's provider failed (not fatal, prose only): {}",
          kNoModelPin);
    } else {
      const std::string cfg_model = fs::Join(deps_.data_dir, "config-model.gguf");
      URLResolver cfg_url = [this](const Context& c) -> Result<std::string> {
        if (!deps_.download_info) return Fail(kNoDownloadInfo, Errc::kInvalid);
        auto info = deps_.download_info(c, "config-model");
        if (!info) return Fail(info.error());
        return info->url;
      };
      if (auto st = EnsureModel(ctx, *deps_.http, cfg_url, deps_.tokens, config->sha, cfg_model); !st) {
        log::Printf("analysis engine: getting the configuration model failed (not fatal, prose only): {}",
                    st.error().message());
      } else {
        config_m = NewManager(cfg_model, NormalizePin(config->sha));
        config_m->SetContract(ContractFor(config->variant));
      }
    }
  }
  return AssembleEvaluator(prose_m, config_m, ConfigGlobs());
}

// Each stage that fails logs its reason and falls through to the next. transient_ is cleared on
// success and otherwise set from the error of the last stage, so earlier failures do not influence
// it.
EvaluatorPtr Assembly::BuildEvaluator(const Context& ctx) {
  // With no backstop, Fallback returns the primary's result unchanged, errors included.
  auto wrap = [](EvaluatorPtr e) -> EvaluatorPtr {
    return std::make_shared<Fallback>(std::move(e), nullptr);
  };
  const std::string model = fs::Join(deps_.data_dir, "model.gguf");
  if (deps_.is_private && deps_.local_pin) {
    auto e = BuildLocalEvaluatorFromPin(ctx, *deps_.local_pin);
    if (e) {
      log::Print(Trf("analysis engine: the engine and model that root installed on this device ({}) are "
                     "loaded; nothing was downloaded",
                     kEnginePinFile));
      transient_ = false;
      // Needed here because this path does not run through BuildLocalEvaluator, which resets the
      // budget itself. The cache-first path below does the same.
      if (deps_.reset_reload_budget) deps_.reset_reload_budget();
      return wrap(*e);
    }
    log::Print(Trf("analysis engine: the engine and model installed on this device cannot be used: {}",
                   e.error().message()));
  }
  if (deps_.is_private && NonEmptyFile(model)) {
    auto e = BuildLocalEvaluatorFromFiles(ctx, model);
    if (e) {
      log::Print(Trf("analysis engine: the model {} on this device is loaded; nothing was downloaded",
                     Quote(model)));
      transient_ = false;
      if (deps_.reset_reload_budget) deps_.reset_reload_budget();
      return wrap(*e);
    }
    log::Printf(
        "analysis engine: PRIVATE cache-first could not load the cached model; fetching it once: {}",
        e.error().message());
  }
  auto model_url = [this](std::string_view asset) -> URLResolver {
    // The asset name is copied into a string, since the resolver runs after the view passed in may
    // be gone.
    return [this, asset = std::string(asset)](const Context& c) -> Result<std::string> {
      if (!deps_.download_info) return Fail(kNoDownloadInfo, Errc::kInvalid);
      auto info = deps_.download_info(c, asset);
      if (!info) return Fail(info.error());
      return info->url;
    };
  };
  if (deps_.manifest) {
    if (auto st = sandbox::SandboxAvailable(); !st) {
      log::Printf("analysis engine: no sandbox — local analysis is refused (fail-closed): {}",
                  st.error().message());
    }
    if (auto n = sandbox::EnginePrivDropStartupNotice(); !n) {
      log::Print(n.error().message());
    } else if (!n->empty()) {
      log::Print(*n);
    }
    auto e = BuildLocalEvaluator(ctx, model_url("model"), deps_.manifest->prose, deps_.manifest->config);
    if (e) {
      transient_ = false;
      return wrap(*e);
    }
    log::Print(e.error().message());
  }
  Result<DownloadInfo> info =
      deps_.download_info ? deps_.download_info(ctx, "model") : Result<DownloadInfo>(Fail(kNoDownloadInfo));
  // A failed info request is carried over as the pin's error, so the single test below handles
  // both a backend that gave no answer and a pin that did not verify.
  Result<std::string> pin =
      info ? VerifiedModelPin(deps_.key_pem, *info) : Result<std::string>(Fail(info.error()));
  if (!pin) {
    log::Printf("analysis engine: the model download information cannot be fetched (fail-closed): {}",
                pin.error().message());
    transient_ = IsTransientStartError(pin.error());
    return wrap(std::make_shared<FailClosed>("the local model is not authorised or ready"));
  }
  const std::string url = info->url;
  // Returns the URL from the reply whose pin was just verified instead of asking again; pin and
  // address thus belong to the same answer.
  URLResolver fetched = [url](const Context&) -> Result<std::string> { return url; };
  // This route knows no variant and no configuration model, so the contract is the one for an
  // empty variant.
  auto e = BuildLocalEvaluator(ctx, fetched, ModelSpec{*pin, ""}, std::nullopt);
  if (!e) {
    log::Printf("analysis engine: the local model is not ready (fail-closed): {}", e.error().message());
    transient_ = IsTransientStartError(e.error());
    return wrap(std::make_shared<FailClosed>("the local model is not ready"));
  }
  transient_ = false;
  return wrap(*e);
}

Result<std::string> LoadEvaluatorChoice(const std::string& config_dir) {
  const std::string path = fs::Join(config_dir, kEvaluatorChoiceFile);
  auto data = fs::ReadFile(path, 1 << 16);
  if (!data) {
    // Only a missing file means that no choice was made. Other read errors are reported, so an
    // unreadable file is not mistaken for an absent one.
    if (data.error().IsNotFound()) return std::string();
    return Fail(data.error());
  }
  auto j = ParseJSON(*data);
  if (!j) return Fail(Error::Wrap(path, j.error()));
  std::string choice;
  if (!j->is_object()) return Fail(Trf("{}: not a JSON object", path), Errc::kInvalid);
  if (auto st = JsonReader().Read(*j, "evaluator", &choice); !st) return Fail(Error::Wrap(path, st.error()));
  // The match is exact: "Rules-Only" or "rules_only" is refused.
  if (!choice.empty() && choice != kRulesOnly)
    return Fail(Trf("{}: unknown evaluator {} (the one choice is \"rules-only\")", path, Quote(choice)),
                Errc::kInvalid);
  return choice;
}

// ---- Thresholds ----

std::string ThresholdProfile::String() const {
  // An unset value prints as "-". With only danger_block at 0.9 the text is
  // thresholds{danger_block=0.900 danger_safe=- evidence_block_high=-}.
  auto v = [](const std::optional<double>& d) { return d ? fmt::format("{:.3f}", *d) : std::string("-"); };
  return fmt::format("thresholds{{danger_block={} danger_safe={} evidence_block_high={}}}", v(danger_block),
                     v(danger_safe), v(evidence_block_high));
}

// All or nothing: one unreadable or out-of-range field drops the whole profile. Fields that are
// merely absent stay empty and are filled from the base in Apply.
std::optional<ThresholdProfile> LoadLocalThresholds(const std::string& config_dir) {
  auto data = fs::ReadFile(fs::Join(config_dir, "thresholds.json"), 1 << 20);
  if (!data) return std::nullopt;
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return std::nullopt;
  ThresholdProfile p;
  const JsonReader r;
  if (!r.Read(*j, "danger_block", &p.danger_block) || !r.Read(*j, "danger_safe", &p.danger_safe) ||
      !r.Read(*j, "evidence_block_high", &p.evidence_block_high))
    return std::nullopt;
  if (!p.danger_block && !p.danger_safe && !p.evidence_block_high) return std::nullopt;
  // Written as a negated range test so that NaN, for which both comparisons are false, is rejected
  // as well.
  for (const auto& v : {p.danger_block, p.danger_safe, p.evidence_block_high})
    if (v && !(*v >= 0 && *v <= 1)) return std::nullopt;
  // Equal values are refused too: 0.6 for both leaves no room between safe and block. Only pairs
  // given in the file can be compared here; Apply repeats the test after merging.
  if (p.danger_safe && p.danger_block && !(*p.danger_safe < *p.danger_block)) return std::nullopt;
  if (p.danger_safe && p.evidence_block_high && !(*p.danger_safe < *p.evidence_block_high))
    return std::nullopt;
  log::Printf("thresholds: local profile loaded ({})", p.String());
  return p;
}

Thresholds ThresholdGateState::Apply(const std::optional<ThresholdProfile>& profile, const Thresholds& base) {
  Thresholds out = base;
  std::string source = "defaults";
  std::string why;
  if (profile) {
    // A profile that is valid alone can clash with the base. With a base DangerBlock of 0.8 and
    // EvidenceBlockHigh of 0.95, a profile holding only danger_safe 0.9 passes the first test and
    // fails the second, and the base then stays entirely in force.
    Thresholds merged{profile->danger_block.value_or(base.DangerBlock),
                      profile->danger_safe.value_or(base.DangerSafe),
                      profile->evidence_block_high.value_or(base.EvidenceBlockHigh)};
    // The substitute serves the comparison only; the merged value stays as it was. With
    // evidence_block_high at 0, a danger_safe of 0.9 is refused because it is not below 0.85.
    double ebh = merged.EvidenceBlockHigh <= 0 ? 0.85 : merged.EvidenceBlockHigh;
    if (!(merged.DangerSafe < ebh)) {
      why = fmt::format(
          "thresholds: the effective danger_safe ({:.3f}) must be below evidence_block_high ({:.3f})",
          merged.DangerSafe, ebh);
    } else if (merged.DangerBlock > 0 && !(merged.DangerBlock > merged.DangerSafe)) {
      why = fmt::format("thresholds: the effective danger_safe ({:.3f}) must be below danger_block ({:.3f})",
                        merged.DangerSafe, merged.DangerBlock);
    }
    if (why.empty()) {
      out = merged;
      source = "local";
    } else {
      source = "invalid_local";
    }
  }
  // Values enter the key with three decimals, so a smaller change takes effect without a new log
  // line.
  std::string key =
      source + fmt::format("{{danger_block={:.3f} danger_safe={:.3f} evidence_block_high={:.3f}}}",
                           out.DangerBlock, out.DangerSafe, out.EvidenceBlockHigh);
  MutexLock l(mu_);
  // Going back to the defaults logs nothing but still updates the key, so the same local profile
  // is announced again when it returns.
  if (!first_set_ || key != last_key_) {
    if (source == "local") log::Printf("thresholds: local profile applied (the local one wins) → {}", key);
    if (source == "invalid_local")
      log::Printf("thresholds: the local profile is invalid ({}) — keeping the base thresholds → {}", why, key);
    last_key_ = key;
    first_set_ = true;
  }
  return out;
}

// ---- External check ----

Mode DualPolicyMode(std::string_view text) {
  // Searches for substrings, with "backstop" first: a text containing both words gives kBackstop.
  // Anything else, the empty text included, gives kVerify.
  if (text.find("backstop") != std::string_view::npos) return Mode::kBackstop;
  if (text.find("dual") != std::string_view::npos) return Mode::kDual;
  return Mode::kVerify;
}

void SelectExternalConfig(External& ext, const std::optional<DeploymentSettings>& deployment, bool is_private,
                          const policy::Config& cfg, const Thresholds& band,
                          const std::function<VerifySink()>& make_sink) {
  // A new object is filled in each round and published at the end, so an evaluation that already
  // loaded the previous one keeps a consistent view.
  auto out = std::make_shared<ExternalCfg>();
  out->band = band;
  // Deployment settings take precedence: neither is_private nor the local configuration is
  // consulted when they are present.
  if (deployment) {
    out->enabled = true;
    out->mode = DualPolicyMode(deployment->dual_policy);
  } else if (!is_private && cfg.FrontierEnabled && cfg.ExternalCheck) {
    auto mode = ParseMode(cfg.ExternalCheck->Mode);
    if (!mode) {
      log::Printf("external-check: unknown mode {} — BYO stays off", Quote(cfg.ExternalCheck->Mode));
    } else {
      out->enabled = true;
      out->mode = *mode;
      // Trust and sink are set before the configuration that enables the check, because
      // External::Evaluate loads the configuration first and the other two afterwards.
      ext.SetVerifyTrust(cfg.ExternalCheck->VerifyTrust);
      ext.SetSink(std::make_shared<const VerifySink>(cfg.ExternalCheck->Improve && make_sink ? make_sink()
                                                                                             : VerifySink{}));
    }
  }
  ext.SetConfig(out);
}

// ---- Model changes ----

bool ShouldReloadModel(bool fetched, const std::string& pin, const ModelSpec& loaded, bool transient,
                       const std::function<bool()>& budget_allows) {
  // Without a fetched, non-empty pin there is nothing to compare, so no restart.
  if (!fetched || NormalizePin(pin).empty()) return false;
  // budget_allows is called only when no model is loaded and the start failed transiently; a
  // missing function counts as a refusal.
  if (NormalizePin(loaded.sha).empty()) return transient && budget_allows && budget_allows();
  return NormalizePin(pin) != NormalizePin(loaded.sha);
}

bool ManifestChangesModel(const ModelManifest& m, const ModelSpec& loaded, bool transient,
                          const std::function<bool()>& budget_allows) {
  if (ShouldReloadModel(true, m.prose.sha, loaded, transient, budget_allows)) return true;
  // The variant counts only when a model is loaded. Otherwise a manifest with a variant would ask
  // for a restart although the transient test or the budget had just refused one.
  return !NormalizePin(loaded.sha).empty() && TrimSpace(m.prose.variant) != TrimSpace(loaded.variant);
}

}  // namespace wm::eval
