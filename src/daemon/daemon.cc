#include "daemon/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/auth.h"
#include "cloud/backend.h"
#include "cloud/configsync.h"
#include "cloud/decisionsync.h"
#include "cloud/liveness.h"
#include "cloud/reporter.h"
#include "cloud/standdown.h"
#include "cloud/trainingupload.h"
#include "cloud/updater.h"
#include "core/alloc.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/quote.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/signedtoken.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "daemon/instance_lock.h"
#include "daemon/product.h"
#include "daemon/recorders.h"
#include "daemon/state.h"
#include "discovery/projects.h"
#include "discovery/registry_json.h"
#include "discovery/scope.h"
#include "discovery/source.h"
#include "eval/assembly.h"
#include "eval/chain.h"
#include "eval/onprem.h"
#include "eval/provision.h"
#include "protect/decisions.h"
#include "protect/enforcer.h"
#include "protect/hold.h"
#include "protect/pipeline.h"
#include "protect/runner.h"
#include "protect/safeio.h"
#include "protect/vault.h"
#include "protect/watcher.h"
#include "telemetry/logfile.h"
#include "telemetry/notify.h"
#include "telemetry/redact.h"
#include "telemetry/timeline.h"
#include "telemetry/training.h"

namespace wm::daemon {
namespace {

constexpr int64_t kDaemonLogMax = 5242880;
constexpr auto kWatcherRetry = std::chrono::seconds(5);
constexpr auto kSiblingWatchInterval = std::chrono::minutes(5);
constexpr auto kTrainingUploadInterval = std::chrono::minutes(5);

// The discovered agent roots, kept across rounds.
class DiscoveredPaths {
 public:
  void Set(std::vector<discovery::Found> f) {
    MutexLock l(mu_);
    found_ = std::move(f);
  }
  std::vector<discovery::Found> Get() const {
    MutexLock l(mu_);
    return found_;
  }

 private:
  mutable Mutex mu_;
  std::vector<discovery::Found> found_ WM_GUARDED_BY(mu_);
};

// The daemon log: every line also goes to "daemon.log" once it can be opened.
class DaemonLog {
 public:
  explicit DaemonLog(const std::string& data_dir) {
    auto w = logfile::Writer::OpenPerm(fs::Join(data_dir, "daemon.log"), kDaemonLogMax, 0600);
    if (!w) {
      log::Printf("daemon.log nicht beschreibbar (weiter nur stderr): {}", w.error().message());
      return;
    }
    writer_ = std::move(*w);
    sink_ = log::AddSink([w = writer_.get()](std::string_view line) { (void)w->Write(line); });
  }
  ~DaemonLog() {
    if (sink_) log::RemoveSink(sink_);
  }

 private:
  std::unique_ptr<logfile::Writer> writer_;
  int sink_ = 0;
};

// The credential record of the on-premises server: read afresh for every evaluation, and only
// when nobody but its owner can read it (it holds a bearer token and a private key).
std::optional<std::string> ReadOnPremCredentials(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT)
      log::Printf("on-prem: {} nicht lesbar: {}", path, Error::FromErrno("open", path, errno).message());
    return std::nullopt;
  }
  struct stat st {};
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
            st.st_uid == ::geteuid();
  fd.reset();
  if (!ok) {
    log::Printf("on-prem: {} ist nicht nur für den Eigentümer lesbar — Zugangsdaten ignoriert", path);
    return std::nullopt;
  }
  auto data = fs::ReadFile(path, 1 << 20);
  if (!data) return std::nullopt;
  return *data;
}

std::string Redact(std::string_view s) { return redact::RedactText(s); }

// An interval that tests shorten through the environment variable name (1 to 300 seconds) to see
// several passes without waiting for them; def otherwise.
std::chrono::nanoseconds IntervalFromEnv(const char* name, const char* what, std::chrono::nanoseconds def) {
  const std::string v = env::Getenv(name);
  if (v.empty()) return def;
  int sec = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), sec);
  if (ec != std::errc() || end != v.data() + v.size() || sec < 1 || sec > 300) {
    log::Printf("{} ignoriert (1 bis 300 Sekunden): {}", name, Quote(v));
    return def;
  }
  log::Printf("{}: alle {} s ({})", what, sec, name);
  return std::chrono::seconds(sec);
}

// The cloud evaluator's one backend call.
class RemoteAdapter : public eval::RemoteClient {
 public:
  explicit RemoteAdapter(backend::Client* c) : c_(c) {}
  Result<eval::RemoteVerdict> Evaluate(const Context& ctx, std::string_view path,
                                       std::string_view unified) override {
    auto v = c_->Evaluate(ctx, std::string(path), std::string(unified));
    if (!v) return Fail(v.error());
    return eval::RemoteVerdict{v->Danger, v->Reasoning, v->Category};
  }

 private:
  backend::Client* c_;
};

// The model manifest: in cloud mode the members "modelManifest" and "modelManifestSig" of the
// configuration reply, on air-gapped machines "model-manifest.json" and "model-manifest.sig" in the
// configuration directory. One that does not verify is logged and ignored.
std::optional<eval::ModelManifest> LoadModelManifest(const Context& ctx, const env::Dirs& dirs,
                                                     bool is_private, backend::Client& client) {
  std::optional<std::string> raw, sig;
  if (auto m = fs::ReadFile(fs::Join(dirs.config, "model-manifest.json"), 1 << 20)) {
    raw = *m;
    auto s = fs::ReadFile(fs::Join(dirs.config, "model-manifest.sig"), 1 << 16);
    sig = s ? std::string(TrimSpace(*s)) : std::string();
  } else if (!is_private) {
    auto rc = client.GetConfig(ctx);
    if (!rc) return std::nullopt;
    std::optional<std::string_view> m, ms;
    if (!RawObjectMember(rc->Raw, "modelManifest", &m) ||
        !RawObjectMember(rc->Raw, "modelManifestSig", &ms) || !m)
      return std::nullopt;
    auto sj = ms ? ParseJSON(*ms) : Result<Json>(Json());
    raw = std::string(*m);
    sig = sj && sj->is_string() ? sj->get<std::string>() : std::string();
  }
  if (!raw) return std::nullopt;
  auto v = eval::VerifyModelManifest(*raw, *sig, signedtoken::ReleaseKeyPEM());
  if (!v) {
    log::Printf("analysis engine: modell-manifest ignoriert: {}", v.error().message());
    return std::nullopt;
  }
  return *v;
}

// A loop beside the rounds. It ends, and is joined, when the daemon's context ends or RunDaemon
// returns, whichever comes first.
class Task {
 public:
  Task(const Context& parent, std::function<void(const Context&)> body)
      : ctx_(parent.WithCancel()), thread_([this, body = std::move(body)] { body(ctx_); }) {}
  ~Task() { ctx_.Cancel(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  const Context ctx_;
  std::jthread thread_;  // joined after ctx_ is cancelled
};

// The configuration of the latest round, for the loops beside the rounds.
class CurrentConfig {
 public:
  void Set(const policy::Config& c) {
    MutexLock l(mu_);
    cfg_ = c;
  }
  std::vector<policy::AgentGlobOverride> RegistryOverrides() const {
    MutexLock l(mu_);
    return cfg_.RegistryOverrides.ExtendAgents;
  }

 private:
  mutable Mutex mu_;
  policy::Config cfg_ WM_GUARDED_BY(mu_);
};

// Runs pass at once (or after one interval) and then every interval until ctx ends. Passes never
// overlap; a pass that takes longer than the interval delays the next.
void RunEvery(const Context& ctx, bool at_once, std::chrono::nanoseconds interval,
              const std::function<void(const Context&)>& pass) {
  if (!at_once && !ctx.SleepFor(interval)) return;
  while (!ctx.Done()) {
    pass(ctx);
    if (!ctx.SleepFor(interval)) return;
  }
}

// One timed loop beside the rounds: the device modes it runs in, its first pass and interval.
struct Loop {
  enum class Mode { kBoth, kCloud, kPrivate };
  Mode mode;
  bool at_once;  // first pass at once, else after one interval
  std::chrono::nanoseconds interval;
  std::function<void(const Context&)> pass;
};

// The backend's registry operation as the registry source wants it.
class RegistryFromBackend final : public discovery::RegistryClient {
 public:
  explicit RegistryFromBackend(backend::Client* c) : c_(c) {}
  Result<discovery::Registry> GetRegistry(const Context& ctx) override { return c_->GetRegistry(ctx); }

 private:
  backend::Client* c_;
};

// The round's protected directories, each followed by a line feed: a change of it starts a round.
std::string DirsKey(const policy::Config& c) {
  std::string key;
  for (const auto& d : c.ProtectedDirs()) key += d + "\n";
  return key;
}

std::chrono::nanoseconds PollInterval(const policy::Config& c) {
  if (c.PollIntervalSec <= 0) return std::chrono::minutes(5);
  return std::chrono::seconds(std::max<int64_t>(c.PollIntervalSec, 30));
}

// An owner command removed the product: nothing more may be written, not even by the shutdown of
// the daemon's recorders into the data directory that is gone.
[[noreturn]] void ExitAfterUninstall() {
  std::fflush(nullptr);
  ::_exit(0);
}

void RescanAndReport(const Context& ctx, const discovery::Source& registry,
                     const std::vector<policy::AgentGlobOverride>& overrides, backend::Client& client,
                     DiscoveredPaths& discovered) {
  auto found = discovery::DiscoverWithOverrides(registry.Fetch(ctx), overrides);
  discovered.Set(found);
  if (found.empty()) return;
  if (auto st = client.ReportDiscovered(ctx, found); !st && !ctx.Done())
    log::Printf("discovery: report fehlgeschlagen: {}", st.error().message());
}

// With "improve" set, every frontier verification of the external check becomes an observation of a
// fresh spool (the external check's selection leaves it out for on-premises and private devices).
eval::VerifySink ImproveSink(const std::string& data_dir) {
  auto spool = std::make_shared<training::Spool>(data_dir);
  return eval::VerifySink{[spool](const eval::VerifyRecord& r) {
    spool->Observe(training::Observation{r.Diff, "", training::kSourceFrontier, r.Local, r.Frontier});
  }};
}

// The round's project roots: the Claude Code working directories and, with automatic protection
// on, the sibling projects, watched until one appears or vanishes, which ends the round.
void AddProjects(const policy::Config& cfg, const Context& round, std::chrono::nanoseconds interval,
                 std::vector<discovery::Found>* found, std::optional<Task>* watch) {
  auto scan =
      discovery::ScanProjects(discovery::UserHomes(), cfg.ProtectAllMarkdown(), cfg.AutoProtectEnabled());
  found->insert(found->end(), scan.cwds.begin(), scan.cwds.end());
  if (!cfg.AutoProtectEnabled()) return;
  found->insert(found->end(), scan.siblings.begin(), scan.siblings.end());
  watch->emplace(round, [round, interval, signature = std::move(scan.signature)](const Context& c) {
    while (c.SleepFor(interval)) {
      if (discovery::SiblingScanSignature() != signature) {
        log::Print("sibling-watch: Projekte hinzugekommen oder entfernt — neue Runde");
        round.Cancel();
        return;
      }
    }
  });
}

// The reader hold of the daemon's run; "status" reads it as stopped once the daemon has ended.
struct ReaderHoldRun {
  std::string data_dir;
  std::unique_ptr<hold::ReaderHold> hold;
  ~ReaderHoldRun() {
    if (hold && hold->On()) (void)hold::WriteState(data_dir, hold::State{false, "stopped", ""});
  }
};

// The reader hold with the settings of the configuration directory. Whether it runs, and why not,
// is logged once and recorded for "status"; protection works the same without it.
ReaderHoldRun StartReaderHold(const env::Dirs& dirs, const vault::Vault& vault, const decisions::Store& store) {
  hold::ReaderHold::Options o;
  o.vault = &vault;
  o.store = &store;
  auto settings = hold::LoadSettings(dirs.config);
  if (!settings) {
    log::Print(Trf("reader hold: settings not read, defaults apply: {}", settings.error().message()));
    settings = hold::Settings{};
  }
  o.bound = settings->bound;
  auto h = settings->enabled ? hold::ReaderHold::Start(o) : hold::ReaderHold::Off(o, hold::State{false, "disabled", ""});
  if (h->On()) {
    log::Print(Trf("reader hold: on (at most {} per open)", FormatDuration(o.bound)));
  } else {
    log::Print(Trf("{}; protection goes on without it", hold::StatusLine(h->state())));
  }
  if (auto s = hold::WriteState(dirs.data, h->state()); !s)
    log::Print(Trf("reader hold: state not recorded: {}", s.error().message()));
  return ReaderHoldRun{dirs.data, std::move(h)};
}

}  // namespace

std::vector<policy::AgentGlobOverride> LoadRegistryOverrides(const std::string& config_dir) {
  auto data = fs::ReadFile(fs::Join(config_dir, "registry-overrides.json"), 4 << 20);
  if (!data) {
    if (!data.error().IsNotFound())
      log::Printf("registry-overrides: Datei nicht lesbar ({}) — fahre ohne Overrides fort",
                  data.error().message());
    return {};
  }
  auto j = ParseJSON(*data);
  if (!j) return {};
  auto o = discovery::RegistryOverridesFromJson(*j);
  if (!o) return {};
  return o->ExtendAgents;
}

namespace {
std::vector<discovery::Found> DiscoverCached(const env::Dirs& dirs) {
  discovery::Source registry(nullptr, fs::Join(dirs.data, discovery::kRegistryCacheFile));
  return discovery::DiscoverWithOverrides(registry.Cached(), LoadRegistryOverrides(dirs.config));
}
}  // namespace

Result<std::vector<std::string>> ConfiguredRoots(const env::Dirs& dirs) {
  auto cfg = policy::LoadConfigFile(fs::Join(dirs.data, "config.cache.json"));
  if (!cfg) return Fail(Error::Wrap("config laden", cfg.error()));
  std::vector<std::string> out;
  for (const auto& p : cfg->Profiles) out.insert(out.end(), p.Paths.begin(), p.Paths.end());
  auto watched = discovery::Effective(cfg->ProtectedDirs(), DiscoverCached(dirs), cfg->AutoProtectEnabled(),
                                      cfg->AutoProtectExcludes);
  out.insert(out.end(), watched.begin(), watched.end());
  return out;
}

Result<std::optional<OnPremSettings>> LoadOnPremSettings(const std::string& config_dir) {
  std::string path = fs::Join(config_dir, "onprem.json");
  auto data = fs::ReadFile(path, 1 << 20);
  if (!data) {
    if (data.error().IsNotFound()) return std::optional<OnPremSettings>();
    return Fail(data.error());
  }
  auto j = ParseJSON(*data);
  if (!j) return Fail(Error::Wrap("onprem.json", j.error()));
  if (!j->is_object()) return Fail("onprem.json: kein JSON-Objekt", Errc::kInvalid);
  return std::optional<OnPremSettings>(
      OnPremSettings{GetString(*j, "url"), GetString(*j, "tlsPinSha256"), GetString(*j, "dualPolicy")});
}

Status RunDaemon(const Context& ctx, const env::Dirs& dirs, const std::string& executable) {
  KeepWorkingMemory();
  // Before anything is written: a second daemon leaves the first one's files alone.
  auto instance = InstanceLock::Acquire(dirs.data);
  if (!instance) return Fail(instance.error());
  // 1. The daemon log.
  DaemonLog daemon_log(dirs.data);
  // The last line of every run, however it ends, while the log is still open.
  struct StopLine {
    ~StopLine() { log::Print(Tr("wyvernmoat daemon stopped")); }
  } stop_line;
  // 2. Leftovers of interrupted downloads.
  eval::SweepDownloadLeftovers(dirs.data);
  // 3. The update supervisor counts the starts of a swapped-in version and rolls it back.
  if (executable.empty()) {
    log::Print(
        "update-supervisor: eigenen binary-pfad ermitteln fehlgeschlagen (kein Rollback-Schutz): "
        "/proc/self/exe nicht lesbar");
  } else if (updater::RunSupervisor(dirs.data, executable, product::Version())) {
    return Ok();
  }
  // Ends with ctx, or earlier when a swapped-in update needs the service manager to start the new
  // executable.
  const Context daemon_ctx = ctx.WithCancel();
  // 4. The vault.
  auto v = vault::Vault::Open(fs::Join(dirs.data, "vault"));
  if (!v) return Fail(v.error());
  const vault::Vault& vault = *v;
  std::unique_ptr<Recorders> recorders;  // from step 7 on; declared here to outlive every writer
  const std::string spool = fs::Join(fs::Join(dirs.data, "notify"), "spool.jsonl");
  // A daemon killed inside an append can leave the start of a line at the end of a log, and its
  // readers refuse such a file as a whole: the line is cut off before anything reads these logs.
  for (const auto& p : {vault.AuditLogPath(), vault.DecisionsPath(), spool}) {
    auto cut = fs::CutUnfinishedLine(p);
    if (!cut) {
      log::Printf("daemon: unvollständige letzte Zeile in {} nicht entfernt: {}", p, cut.error().message());
    } else if (*cut > 0) {
      log::Printf("daemon: unvollständige letzte Zeile in {} entfernt ({} Bytes, Schreibvorgang abgebrochen)",
                  p, *cut);
    }
  }
  // The case store only grows between starts: each start keeps the latest record per case.
  if (auto s = decisions::Store(vault.DecisionsPath()).Compact(); !s)
    log::Printf("daemon: {} nicht verdichtet (bleibt wie er ist): {}", vault.DecisionsPath(),
                s.error().message());
  // 5. Credentials: the daemon does not run on a device that was never enrolled.
  const std::string backend_url = product::BackendBaseURL(dirs);
  // No server named anywhere: the device keeps everything to itself.
  const bool no_server = backend_url.empty();
  const http::Options backend_http = product::BackendHTTPOptions();
  auto creds =
      std::make_shared<auth::Manager>("", backend_url, fs::Join(dirs.data, "credentials"), backend_http);
  if (auto s = creds->Load(); !s)
    return Fail(Error::Wrap("credentials laden (zuerst 'wyvernmoat enroll'?)", s.error()));
  // 6. Device mode.
  const bool is_private = env::LoadDeviceMode(dirs.data) == "private";
  if (is_private) {
    log::Print(
        "device mode: PRIVATE — kein laufendes Cloud-Reporting; höchstens 1 Netz-Request/30 Tage (+ opt-in "
        "Analytics). Lokaler Schutz unverändert aktiv.");
  }
  if (no_server && !is_private)
    log::Print(Tr("no management server configured (neither in the enrolment nor in WYVERNMOAT_BACKEND_URL): "
                  "nothing is sent; protecting locally from the cached configuration"));
  // 7 to 9, and 14's statistics: timeline, SIEM export as the audit hook, OpenTelemetry profile.
  recorders = std::make_unique<Recorders>(dirs, *v, creds->AppID(), is_private);
  // 10. The backend client and its egress ledger.
  std::shared_ptr<logfile::Writer> egress;
  {
    const std::string notify_dir = fs::Join(dirs.data, "notify");
    Status st = fs::MkdirAll(notify_dir, 0700);
    if (st) {
      auto w = logfile::Writer::OpenPerm(fs::Join(notify_dir, "egress.log"), backend::kEgressMax, 0644);
      if (w)
        egress = std::move(*w);
      else
        st = Fail(w.error());
    }
    if (!st) log::Printf("egress.log nicht beschreibbar (Ledger inaktiv): {}", st.error().message());
  }
  backend::HTTP client(backend_url, creds, egress, product::Version(), backend_http);
  client.SetEngineSupport(backend::DetectEngineSupport());
  configsync::Syncer config_sync(&client, fs::Join(dirs.data, "config.cache.json"));
  // 11. Registry source, discovered roots, sweeper.
  DiscoveredPaths discovered;
  runner::Sweeper sweeper;
  const auto sweep_interval =
      IntervalFromEnv("WYVERNMOAT_SWEEP_INTERVAL_SEC", "sweep", runner::Options{}.sweep_interval);
  const auto sibling_interval =
      IntervalFromEnv("WYVERNMOAT_SIBLING_WATCH_INTERVAL_SEC", "sibling-watch", kSiblingWatchInterval);
  // 12. The evaluator: the local chain, built once, and a second opinion from the on-premises
  // server when configured, else (cloud mode) from the backend.
  auto tokens = [creds](const Context& c) { return creds->IDToken(c); };
  auto download_client = std::make_shared<const http::Client>(backend_http);
  std::function<Result<eval::DownloadInfo>(const Context&, std::string_view)> download_info;
  if (!no_server) download_info = [download_client, backend_url, tokens](
                           const Context& c, std::string_view asset) -> Result<eval::DownloadInfo> {
    return eval::FetchDownloadInfo(c, *download_client, backend_url, asset, "linux", eval::BuildArch(),
                                   tokens);
  };
  eval::AssemblyDeps deps;
  deps.data_dir = dirs.data;
  deps.engine_path = product::EnginePath(dirs);
  deps.self = executable;
  deps.key_pem = signedtoken::ReleaseKeyPEM();
  deps.is_private = is_private;
  deps.tokens = tokens;
  deps.http = download_client;
  deps.download_info = download_info;
  deps.manifest = LoadModelManifest(ctx, dirs, is_private || no_server, client);
  deps.processor_check = []() -> Status {
    auto s = backend::DetectEngineSupport();
    if (!s.Supported) return Fail(s.Reason, Errc::kInvalid);
    return Ok();
  };
  deps.set_timeline_identity = [&recorders](const std::string& sha, const std::string& variant) {
    recorders->timeline().SetModelIdentity(sha, variant);
  };
  deps.reset_reload_budget = [data = dirs.data] { RecoveryReloadBudgetReset(data); };
  deps.idle_timeout =
      IntervalFromEnv("WYVERNMOAT_ENGINE_IDLE_SEC", "engine idle", eval::Manager::kIdleTimeout);
  eval::Assembly assembly(std::move(deps));
  EvaluatorPtr local = assembly.BuildEvaluator(ctx);
  EvaluatorPtr secondary;
  std::optional<OnPremSettings> onprem;
  if (auto s = LoadOnPremSettings(dirs.config); !s) {
    log::Printf("on-prem: client aus deployment-claim nicht baubar (BYO aus): {}", s.error().message());
  } else if (*s) {
    std::string cred_path = fs::Join(dirs.config, "onprem-credentials.json");
    auto op = eval::NewOnPrem((*s)->URL, (*s)->TLSPinSHA256,
                              eval::CredsFromRecord([cred_path] { return ReadOnPremCredentials(cred_path); }),
                              Redact);
    if (!op) {
      log::Printf("on-prem: client aus deployment-claim nicht baubar (BYO aus): {}", op.error().message());
    } else {
      secondary = *op;
      onprem = **s;
    }
  }
  if (!secondary && !is_private && !no_server) {
    secondary = std::make_shared<eval::Remote>(std::make_shared<RemoteAdapter>(&client), Redact);
  }
  auto external = std::make_shared<eval::External>(local, secondary);
  auto evaluator = std::make_shared<eval::Swappable>(external);
  const auto local_thresholds = eval::LoadLocalThresholds(dirs.config);
  eval::ThresholdGateState threshold_gate;
  // 13. The model-change watch: a new signed manifest, or without one (cloud mode) a new pin from the
  // backend, means a restart.
  const auto model_watch =
      IntervalFromEnv("WYVERNMOAT_MODEL_WATCH_SEC", "model watch", std::chrono::minutes(5));
  Task model_task(daemon_ctx, [&, interval = model_watch](const Context& c) {
    auto budget = [&dirs] { return RecoveryReloadBudgetAllow(dirs.data); };
    while (c.SleepFor(interval)) {
      const eval::ModelSpec loaded = assembly.CurrentLoadedModel();
      const char* why = nullptr;
      if (auto m = LoadModelManifest(c, dirs, is_private || no_server, client)) {
        if (eval::ManifestChangesModel(*m, loaded, assembly.TransientStartFlag(), budget))
          why = "signiertes modell-manifest weicht vom geladenen modell ab";
      } else if (!is_private && !no_server) {
        auto info = download_info(c, "model");
        auto pin = info ? eval::VerifiedModelPin(signedtoken::ReleaseKeyPEM(), *info)
                        : Result<std::string>(Fail(info.error()));
        if (eval::ShouldReloadModel(pin.has_value(), pin ? *pin : "", loaded, assembly.TransientStartFlag(),
                                    budget))
          why = "server-pin (getModelDownload) weicht vom geladenen modell ab";
      }
      if (!why) continue;
      log::Printf(
          "modell-update erkannt ({}) — daemon startet neu, um das neue modell + die korrekte "
          "inferenz-variante zu laden",
          why);
      // The service manager starts the daemon again; the engines go first.
      assembly.CloseEngines();
      ::_exit(0);
    }
  });
  // 14. The decision store.
  decisions::Store store(vault.DecisionsPath());
  // Readers of a file whose change awaits its verdict wait for it (when the kernel lets us).
  auto reader_hold = StartReaderHold(dirs, vault, store);
  // 15. The liveness marker.
  liveness::Writer liveness_writer(fs::Join(dirs.data, "liveness.json"), product::Version(),
                                   SystemClock().Now());
  {
    // Stored words, shown by status and egress as they are.
    const eval::ModelSpec model = assembly.CurrentLoadedModel();
    std::string words = model.sha.empty() ? "basic mode (rule floor only, no local model)"
                                          : "local model on this device" +
                                                (model.variant.empty() ? "" : " (" + model.variant + ")");
    if (onprem) {
      words += "; second opinion: the on-premises evaluation server";
    } else if (secondary) {
      words += "; second opinion: the management backend";
    }
    liveness_writer.SetEvaluator(std::move(words));
  }
  if (auto st = liveness_writer.Beat(SystemClock().Now()); !st)
    log::Printf("liveness: initialer Marker-Schreibvorgang fehlgeschlagen (Schutz läuft weiter): {}",
                st.error().message());
  // 17. The current configuration, the training-collection switch and the pause gate.
  CurrentConfig current;
  std::atomic<bool> collect_training{false};
  runner::Gate gate;
  const std::string standdown = fs::Join(dirs.data, "standdown.state");
  if (timeline::Paused(dirs.data)) {
    gate.SetPaused(true);
    log::Printf("standdown: Start im PAUSE-Zustand (aus {}).", standdown);
  }
  // 18. The owner-command and update handlers.
  standdown::SystemPaths system_paths{env::Getenv("WYVERNMOAT_SYSTEM_ROOT")};
  standdown::Handler owner(signedtoken::ReleaseKeyPEM(), creds->AppID(), dirs.data, &gate, &SystemClock(),
                           &recorders->timeline(), [&] {
                             (void)client.DeathPing(daemon_ctx.WithTimeout(std::chrono::seconds(5)));
                             return standdown::SelfUninstall(dirs.data, executable, standdown::ExecRunner,
                                                             system_paths);
                           });
  if (executable.empty())
    log::Print(
        "update: eigenen binary-pfad ermitteln fehlgeschlagen (self-update inaktiv): "
        "/proc/self/exe nicht lesbar");
  updater::Handler updates(signedtoken::ReleaseKeyPEM(), creds->AppID(), dirs.data, product::Version(),
                           &SystemClock(), executable, backend_url, creds, backend_http);
  // A swapped-in executable runs from the next start.
  auto apply_update = [&](const Context& c, const std::string& token) {
    if (updates.Apply(c, token)) daemon_ctx.Cancel();
  };
  reporter::Reporter reporter(&client, &vault, fs::Join(dirs.data, "report.cursor"));
  RegistryFromBackend registry_client(&client);
  const discovery::Source registry(&registry_client, fs::Join(dirs.data, discovery::kRegistryCacheFile));
  // 19. The training spool; the collection switch follows "collect_training" of cloud mode.
  training::Spool training_spool(dirs.data);
  // 16. The decision sync. Its file work runs on the round's runner task (jobs), and its notices go
  // to the round's chain while a round runs, else to the log alone.
  runner::Jobs jobs;
  auto log_notifier = std::make_shared<notify::LogNotifier>();
  auto sync_notifier = std::make_shared<notify::SwappableNotifier>();
  sync_notifier->Set(log_notifier);
  decisionsync::Syncer decision_sync(
      &client, &vault, &store,
      [&jobs](const Context& c, const std::function<void(const safeio::Resolver&)>& fn) {
        return runner::RunOnPipeline(c, jobs, fn);
      },
      sync_notifier);
  // 20. The loops beside the rounds. Intervals are the product's; tests shorten them through
  // the environment.
  const std::string standdown_file = fs::Join(dirs.config, "standdown.token");
  using Mode = Loop::Mode;
  const Loop loops[] = {
      {Mode::kBoth, false,
       IntervalFromEnv("WYVERNMOAT_LIVENESS_INTERVAL_SEC", "liveness", liveness::kInterval),
       [&](const Context&) {
         if (auto st = liveness_writer.Beat(SystemClock().Now()); !st)
           log::Printf("liveness: Marker-Heartbeat fehlgeschlagen: {}", st.error().message());
       }},
      {Mode::kCloud, true,
       IntervalFromEnv("WYVERNMOAT_REPORT_INTERVAL_SEC", "report", std::chrono::seconds(30)),
       [&](const Context& c) {
         (void)reporter.SendPending(c);  // the cursor moves only on success: the next pass retries
         RescanAndReport(c, registry, current.RegistryOverrides(), client, discovered);
         if (owner.ApplyFile(standdown_file)) ExitAfterUninstall();
       }},
      {Mode::kCloud, true,
       IntervalFromEnv("WYVERNMOAT_DECISION_SYNC_INTERVAL_SEC", "decisionsync", decisionsync::kInterval),
       [&](const Context& c) {
         if (auto st = decision_sync.Sync(c); !st && !c.Done())
           log::Printf("decisionsync: {}", st.error().message());
       }},
      {Mode::kCloud, true,
       IntervalFromEnv("WYVERNMOAT_UPDATE_CHECK_INTERVAL_SEC", "update-check", std::chrono::minutes(5)),
       [&](const Context& c) {
         // The device may have gone private since the start.
         if (env::LoadDeviceMode(dirs.data) == "private") return;
         if (auto rc = client.GetConfig(c)) apply_update(c, rc->UpdateTo);
       }},
      {Mode::kPrivate, false,
       IntervalFromEnv("WYVERNMOAT_PRIVATE_HEARTBEAT_INTERVAL_SEC", "private heartbeat",
                       std::chrono::hours(24 * 30)),
       [&](const Context& c) {
         const std::string opt_in_path = fs::Join(dirs.data, "analytics.cloud");
         auto opt_in = fs::ReadFile(opt_in_path, 4096);
         auto r = reporter.Heartbeat(c, opt_in && TrimSpace(*opt_in) == "true");
         if (!r) {
           if (!c.Done())
             log::Printf("private heartbeat: fehlgeschlagen (nächster Heartbeat erneut): {}",
                         r.error().message());
           return;
         }
         if (auto st = fs::AtomicWrite(opt_in_path, r->AnalyticsCloud ? "true" : "false", 0600); !st)
           log::Printf("private heartbeat: analytics.cloud: {}", st.error().message());
         apply_update(c, r->UpdateTo);
       }},
      {Mode::kCloud, false,
       IntervalFromEnv("WYVERNMOAT_TRAINING_UPLOAD_INTERVAL_SEC", "training-upload", kTrainingUploadInterval),
       [&](const Context& c) {
         if (!collect_training.load()) return;
         if (auto st = trainingupload::UploadOnce(c, training_spool, client); !st)
           log::Printf("training-upload: {}", st.error().message());
       }},
  };
  std::vector<std::unique_ptr<Task>> tasks;
  for (const Loop& l : loops) {
    if (l.mode == (is_private ? Mode::kCloud : Mode::kPrivate)) continue;
    if (no_server && l.mode != Mode::kBoth) continue;
    tasks.push_back(std::make_unique<Task>(
        daemon_ctx, [&l](const Context& c) { RunEvery(c, l.at_once, l.interval, l.pass); }));
  }

  // 21. Rounds.
  bool first_round = true;
  while (!daemon_ctx.Done()) {
    // Private mode runs from the cache and asks the backend only when there is none.
    std::optional<policy::Config> cached;
    if (is_private || no_server) cached = config_sync.Cached();
    Result<policy::Config> cfg =
        cached ? Result<policy::Config>(std::move(*cached)) : config_sync.Fetch(daemon_ctx);
    if (!cfg) {
      if (daemon_ctx.Done()) return Ok();
      return Fail(Error::Wrap("config holen (kein Cache?)", cfg.error()));
    }
    // A configuration is the sign of health a swapped-in version waits for.
    if (first_round && !executable.empty()) updater::Confirm(dirs.data, executable);
    first_round = false;
    if (auto r = owner.Apply(cfg->StanddownToken); !r)
      log::Printf("standdown(getConfig): {}", r.error().message());
    else if (*r)
      ExitAfterUninstall();
    if (!cfg->UpdateAvailable.empty())
      log::Printf("update verfügbar: {} (Auslieferung gemäß Tier/Policy)", cfg->UpdateAvailable);
    apply_update(daemon_ctx, cfg->UpdateTo);
    if (daemon_ctx.Done()) return Ok();
    const Thresholds thresholds = threshold_gate.Apply(
        local_thresholds, Thresholds{cfg->Thresholds.DangerBlock, cfg->Thresholds.DangerSafe,
                                     cfg->Thresholds.EvidenceBlockHigh});
    std::optional<eval::DeploymentSettings> deployment;
    if (onprem) deployment = eval::DeploymentSettings{onprem->DualPolicy};
    eval::SelectExternalConfig(*external, deployment, is_private, *cfg, thresholds,
                               [&dirs] { return ImproveSink(dirs.data); });

    enforcer::Enforcer enf(&vault);
    enf.SetRedactor(Redact);
    enf.SetDecisions(&store);
    collect_training = !is_private && cfg->CollectTraining;
    if (!is_private)
      enf.SetCollector(std::make_shared<training::Collector>(&training_spool, &collect_training));
    pipeline::Pipeline pipe(*cfg, &vault, evaluator, &enf, thresholds);
    recorders->Equip(enf, pipe);
    // Every write to a protected file of this round goes through the round's pinned roots.
    safeio::Resolver pin = [&pipe](const std::string& p) { return pipe.Pin(p); };
    enf.SetRootResolver(pin);
    // WYVERNMOAT_NO_AGENT_NOTICE switches the notice file off only when it is exactly "1".
    auto chain =
        notify::BuildChain(cfg->Notifications, spool, pin, env::Getenv("WYVERNMOAT_NO_AGENT_NOTICE") == "1");
    enf.SetNotifier(chain);
    sync_notifier->Set(chain);
    // 11 and 12: the timeline's state domains and the export follow the configuration.
    current.Set(*cfg);
    recorders->ApplyConfig(*cfg);

    Context round = daemon_ctx.WithCancel();
    if (discovered.Get().empty()) {
      if (is_private || no_server) {
        discovered.Set(DiscoverCached(dirs));
      } else {
        discovered.Set(
            discovery::DiscoverWithOverrides(registry.Fetch(round), cfg->RegistryOverrides.ExtendAgents));
      }
    }
    // The configuration poll: a change of the protected directories starts a new round; other
    // changes wait for the next one.
    std::optional<Task> config_watch;
    if (!is_private && !no_server) {
      const auto interval =
          IntervalFromEnv("WYVERNMOAT_CONFIG_POLL_INTERVAL_SEC", "config-poll", PollInterval(*cfg));
      config_watch.emplace(round, [&, interval, key = DirsKey(*cfg), seen = cfg->StanddownToken](const Context& c) mutable {
        RunEvery(c, false, interval, [&](const Context& pc) {
          auto next = config_sync.Fetch(pc);
          if (!next) return;
          // An owner command takes effect when it arrives, not only at the next round, which may be
          // days away; one seen before is not applied again.
          if (next->StanddownToken != seen) {
            seen = next->StanddownToken;
            if (auto r = owner.Apply(seen); !r)
              log::Printf("standdown(getConfig): {}", r.error().message());
            else if (*r)
              ExitAfterUninstall();
          }
          collect_training = next->CollectTraining;
          recorders->ApplyOtel(next->Otel);
          if (DirsKey(*next) != key) round.Cancel();
        });
      });
    }
    std::vector<discovery::Found> found = discovered.Get();
    std::optional<Task> sibling_watch;
    AddProjects(*cfg, round, sibling_interval, &found, &sibling_watch);
    auto w = watcher::New();
    runner::Options opts{*cfg, &sweeper};
    opts.sweep_interval = sweep_interval;
    opts.jobs = &jobs;
    opts.hold = reader_hold.hold.get();
    // Only the installation's first pass trusts what it finds: the user's state before protection.
    // From then on a protected file without a snapshot came from somewhere and is judged.
    if (vault.FirstSightPending()) {
      log::Print(
          "wyvernmoat: erster Start — vorhandene Dateien werden ungeprüft als Ausgangsstand übernommen");
      pipe.SetFirstSight(true);
      opts.first_pass_done = [&vault] {
        if (auto s = vault.MarkFirstSightDone(); !s)
          log::Printf("wyvernmoat: Ende des ersten Durchlaufs nicht vermerkt: {}", s.error().message());
      };
    }
    auto ran = runner::RunGatedSwept(round, found, *w, pipe, gate, opts);
    // The chain reaches into this round's roots; decisions run only inside a round.
    sync_notifier->Set(log_notifier);
    if (!ran) {
      log::Printf("daemon: Watcher-Rebuild fehlgeschlagen: {}", ran.error().message());
      round.Cancel();
      if (!daemon_ctx.SleepFor(kWatcherRetry)) return Ok();
      continue;
    }
    round.Cancel();
  }
  return Ok();
}

}  // namespace wm::daemon
