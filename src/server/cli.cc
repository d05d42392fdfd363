/*
 * Implements the server program's command line: it splits the arguments into words and options,
 * then runs the management server or does one job and exits. Serve, migrate and admin share Open,
 * which loads the configuration, gives up root if the data directory belongs to another user, and
 * opens the database and the signing key, in that order. The keys commands take the first two
 * steps themselves and need no database. ContextOf lends the opened pieces to the device API or to
 * AdminService, so admin commands work on the database directly, without a running server. Exit
 * status 1 means failure, 2 an unusable command line.
 */
#include "server/cli.h"

#include <fmt/core.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/random.h"
#include "core/timefmt.h"
#include "server/admin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/slog.h"

namespace wm::server {
namespace {

// Options shown here without a value, such as --json, --all and --config-model, must also stand in
// the flags set of ParseArgs; otherwise the parser takes the word after them as their value.
constexpr const char* kUsage =
    "usage: wyvernmoat-server [--config FILE] <command>\n\n"
    "  serve                         run the management server\n"
    "  migrate                       bring the database schema up to date and exit\n"
    "  keys init                     make the release signing key pair\n"
    "  keys import PEM-FILE          use an existing Ed25519 private key\n"
    "  keys show                     print the public key and its build setting\n"
    "  admin profiles list|show NAME|set NAME [options]|delete NAME\n"
    "  admin codes create --profile NAME [--uses N] [--expires DURATION] [--mode cloud|private] [--app-id "
    "ID]\n"
    "  admin codes list|revoke ID\n"
    "  admin devices list|show ID|revoke ID|set-profile ID PROFILE\n"
    "  admin devices command ID pause|resume|uninstall [--ttl DURATION]\n"
    "  admin cases list [--device ID] [--all]|show ID|approve ID|discard ID  [--device ID]\n"
    "  admin updates publish FILE --version vX.Y.Z [--platform linux-amd64] [--profile NAME]|list\n"
    "  admin models publish FILE --variant NAME [--config-model]|list\n"
    "  admin engines publish FILE [--platform linux] [--arch amd64]|list\n"
    "  admin samples list [--device ID]|export [--device ID] [--out FILE]\n"
    "  admin registry set FILE|show\n\n"
    "Profile options: --path DIR (repeatable, replaces the list), --exclude DIR, --danger-block X,\n"
    "--danger-safe X, --evidence-block-high X, --poll-interval SECONDS, --auto-protect on|off,\n"
    "--protect-all-markdown on|off, --collect-training on|off, --analytics on|off, --frontier on|off,\n"
    "--desktop-toasts on|off, --agent-notice on|off, --admin-contact TEXT, --settings FILE (a JSON object).\n"
    "List and show commands take --json. Durations: 90s, 30m, 12h, 7d.\n";

// Both write by length and not through a format string, so a percent sign or brace in a path or
// diff comes out unchanged. Results go through Out, so they can be piped or redirected apart from
// what Err writes.
void Out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void Err(std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }

// Positional words and "--name value" options ("--flag" alone for the ones in `flags`).
struct Args {
  std::vector<std::string> words;
  // A multimap because --path and --exclude may be repeated. Flags are stored with an empty value,
  // so test them with Has and not by looking at Opt.
  std::multimap<std::string, std::string> opts;
  std::string Opt(const std::string& k, std::string def = "") const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
  }
  bool Has(const std::string& k) const { return opts.contains(k); }
  // Equal keys keep the order in which they were inserted, so "--path /a --path /b" yields /a,
  // then /b. An option that was not given yields an empty list.
  std::vector<std::string> All(const std::string& k) const {
    std::vector<std::string> out;
    auto [a, b] = opts.equal_range(k);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
};

// Words and options may be mixed in any order. "admin codes create --profile dev --uses 5 --json"
// gives the words admin, codes, create and the options profile=dev, uses=5 and json with an empty
// value. A lone "--" and anything with a single dash count as words. Option names are not checked
// against a list here; each command looks up the ones it knows.
Result<Args> ParseArgs(int argc, char** argv) {
  static const std::set<std::string> flags = {"json", "all", "config-model", "help"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w.starts_with("--") && w.size() > 2) {
      std::string name = w.substr(2);
      if (flags.contains(name)) {
        a.opts.emplace(name, "");
      } else {
        if (i + 1 >= argc) return Fail(Trf("option --{} needs a value", name), Errc::kInvalid);
        // The increment consumes the value, so the loop does not see it again as a word. The value
        // is taken whatever it looks like, even if it starts with two dashes.
        a.opts.emplace(name, argv[++i]);
      }
    } else {
      a.words.push_back(std::move(w));
    }
  }
  return a;
}

// Turns a whole number with an optional unit letter into seconds: 90s is 90, 30m is 30 x 60 =
// 1800, 12h is 43200 and 7d is 604800. A number without a letter counts as seconds, which is what
// lets --poll-interval take a bare number.
Result<int64_t> ParseDuration(std::string_view s) {
  if (s.empty()) return Fail(Tr("empty duration"), Errc::kInvalid);
  int64_t unit = 1;
  switch (s.back()) {
    case 's':
      unit = 1;
      s.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      s.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      s.remove_suffix(1);
      break;
    case 'd':
      unit = 86400;
      s.remove_suffix(1);
      break;
    default:
      break;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The emptiness test catches a lone unit such as "m", whose suffix has been removed by now.
  // Comparing p with the end rejects trailing characters, as in "5x" or "1.5h", which from_chars
  // would otherwise leave unread while reporting success.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n <= 0 || n > 365 * 86400)
    return Fail(Trf("{} is not a duration such as 90s, 30m, 12h or 7d", std::string(s)), Errc::kInvalid);
  return n * unit;
}

// Zero and negative times stand for "not set", such as a case that is not decided yet, and print
// as a dash instead of a date in 1970.
std::string Time(int64_t unix) {
  if (unix <= 0) return "-";
  return FormatRFC3339UTC(std::chrono::system_clock::from_time_t(unix));
}

// The option wins over the environment variable, which wins over the built-in default. An empty
// variable counts as unset, but an empty --config value is used as given.
std::string ConfigPath(const Args& a) {
  if (a.Has("config")) return a.Opt("config");
  std::string e = env::Getenv("WYVERNMOAT_SERVER_CONFIG");
  return e.empty() ? kDefaultConfigPath : e;
}

// Root running a command on an installation whose files belong to the service's user becomes that
// user first: a database, journal or key file made by root would lock the service out of it.
Status BecomeOwnerOf(const std::string& dir) {
  if (::geteuid() != 0) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return Ok();
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Dropping the supplementary groups first keeps root's group rights from surviving the switch.
  // Any failure ends the command, so it does not go on with a half-changed identity.
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0)
    return Fail(Trf("cannot become the owner of {} (uid {})", dir, st.st_uid), Errc::kInvalid);
  return Ok();
}

// ---- The pieces every command opens ----

struct Opened {
  ServerConfig cfg;
  std::unique_ptr<Store> store;
  std::unique_ptr<ReleaseSigner> signer;
  std::optional<Error> signer_error;  // why there is no signer
};

// Collects what a command needs, failing on the first problem except for the signing key: a key
// that cannot be loaded leaves signer null and the reason in signer_error, because much of the
// work needs no signature. The caller decides whether that matters, as Serve does.
Result<Opened> Open(const Args& a, bool need_db) {
  Opened o;
  auto cfg = LoadServerConfig(ConfigPath(a));
  if (!cfg) return Fail(cfg.error());
  o.cfg = std::move(*cfg);
  // This must come before the database is opened, since opening it may create files that would
  // then belong to root. The configuration has to be read earlier, because it names the directory
  // whose owner counts; it is therefore read with the caller's own rights.
  if (auto st = BecomeOwnerOf(o.cfg.data_dir); !st) return Fail(st.error());
  if (need_db) {
    auto db = OpenDatabase(o.cfg.database, o.cfg.db_pool);
    if (!db) return Fail(Error::Wrap("database", db.error()));
    auto store = Store::Open(std::move(*db));
    if (!store) return Fail(store.error());
    o.store = std::move(*store);
  }
  auto signer = ReleaseSigner::Load(o.cfg.signing_key);
  if (signer) {
    o.signer = std::move(*signer);
  } else {
    o.signer_error = signer.error();
  }
  return o;
}

// Hands out raw pointers into o, so o must outlive the context and whatever is built from it. The
// signer pointer may be null. The public address is a separate argument because Serve may learn
// its port only after binding.
ServerContext ContextOf(Opened& o, std::string public_url) {
  ServerContext c;
  c.store = o.store.get();
  c.signer = o.signer.get();
  c.public_url = std::move(public_url);
  c.data_dir = o.cfg.data_dir;
  return c;
}

// ---- serve ----

int Serve(const Args& a) {
  // Signals go to the one task that waits for them; every thread started later inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without this, writing to a connection that the peer has closed would kill the whole process;
  // now the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  auto o = Open(a, true);
  if (!o) {
    slog::Err("start failed").Str("error", o.error().message()).Emit();
    return 1;
  }
  if (!o->signer) {
    slog::Warn(
        "no release signing key: serving everything except owner commands, update offers and manifests")
        .Str("signingKey", o->cfg.signing_key)
        .Str("error", o->signer_error ? o->signer_error->message() : "")
        .Emit();
    // Only a key that does not exist lets the server start without a signer. One that exists but
    // cannot be loaded stops the start, after the warning above has logged the reason.
    if (o->signer_error && !o->signer_error->IsNotFound()) return 1;  // present but unusable: fix it first
  }
  // A fresh random value is offered on each start, but the key in use is the one the store
  // returns. It has to stay the same across restarts, or tokens issued before a restart would no
  // longer verify.
  auto key = o->store->SecretOnce("identity_token_key", RandomHex(32));
  if (!key) {
    slog::Err("start failed").Str("error", key.error().message()).Emit();
    return 1;
  }
  ListenOptions lo;
  lo.host = o->cfg.ListenHost();
  lo.port = o->cfg.ListenPort();
  lo.tls_cert_path = o->cfg.tls_cert;
  lo.tls_key_path = o->cfg.tls_key;
  // The listener has a single body limit for all routes, so it gets the audit limit, by default
  // the larger one in ApiLimits (64 MiB against 16 MiB). The API receives both values and can hold
  // other requests to the smaller one.
  lo.max_body = static_cast<size_t>(o->cfg.max_audit_body);
  lo.threads = o->cfg.threads;
  const bool log_requests = o->cfg.log_requests;
  lo.on_done = [log_requests](const HttpRequest& r, const HttpResponse& resp,
                              std::chrono::microseconds took) {
    // With request logging off, responses with a status of 500 or above are still logged, so
    // server errors leave a trace in either setting.
    if (!log_requests && resp.status < 500) return;
    slog::Info("request")
        .Str("method", r.method)
        .Str("path", r.path)
        .Int("status", resp.file ? 200 : resp.status)
        .Int("us", took.count())
        .Str("device", resp.principal)
        .Str("remote", r.remote)
        .Emit();
  };
  auto router = std::make_shared<Router>();
  // The API gets this context as well, and the waiter cancels it on a signal before it stops the
  // server. Its state also tells the end of this function whether a signal was the cause.
  Context shutdown = Context::Background().WithCancel();
  // The API is built once the port is known, so that the files' addresses carry it.
  std::unique_ptr<DeviceApi> api;
  // The router is still empty here. Binding only settles the port; the routes are registered
  // below, before Serve begins to run the listener.
  auto server = HttpServer::Bind(lo, router);
  if (!server) {
    slog::Err("start failed").Str("error", server.error().message()).Emit();
    return 1;
  }
  ServerConfig cfg = o->cfg;
  if (cfg.ListenPort() == 0)
    cfg.listen = fmt::format("{}:{}", cfg.listen.substr(0, cfg.listen.rfind(':')), (*server)->port());
  auto evaluator = std::make_shared<const ServerEvaluator>(cfg.evaluator);
  // ApiLimits is filled by position and its fields are all int64_t, so the compiler would not
  // notice two swapped values. The order here must follow the declaration in api.h.
  api =
      std::make_unique<DeviceApi>(ContextOf(*o, cfg.PublicURL()), IdentityTokens(*key), evaluator,
                                  ApiLimits{cfg.max_body, cfg.max_audit_body, cfg.device_requests_per_minute,
                                            cfg.auth_requests_per_minute, cfg.evaluations_per_day},
                                  shutdown);
  api->Register(*router);
  // The lambda refers to locals of this function, so the thread must be joined before they go out
  // of scope. SIGINT and SIGTERM are blocked in it too, through the inherited mask, which sigwait
  // needs to pick them up.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    slog::Info("shutting down").Int("signal", sig).Emit();
    shutdown.Cancel();
    (*server)->Stop();
  });
  slog::Info("listening")
      .Str("address", lo.host)
      .Int("port", (*server)->port())
      .Str("tls", lo.tls_cert_path.empty() ? "off" : "on")
      .Str("publicUrl", cfg.PublicURL())
      .Str("database", o->store->db().engine() == Engine::kSqlite ? "sqlite" : "postgresql")
      .Str("evaluation", evaluator->offered() ? cfg.evaluator.kind : "not offered")
      .Emit();
  auto st = (*server)->Serve();
  // A stop that did not come from a signal (a listener error) still ends the waiter.
  if (!shutdown.Done()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // Destroys the server now, while the router, the API and the store behind the handlers still
  // exist.
  server->reset();
  slog::Info("stopped").Emit();
  return st ? 0 : 1;
}

// ---- keys ----

int Keys(const Args& a) {
  auto cfg = LoadServerConfig(ConfigPath(a));
  if (!cfg) {
    Err(cfg.error().message() + "\n");
    return 1;
  }
  if (auto st = BecomeOwnerOf(cfg->data_dir); !st) {
    Err(st.error().message() + "\n");
    return 1;
  }
  const std::string verb = a.words.size() > 1 ? a.words[1] : "";
  // Starts out as the usage error, which remains if no branch below matches. An import without a
  // file name also keeps it.
  Result<std::unique_ptr<ReleaseSigner>> s =
      Fail(Tr("usage: wyvernmoat-server keys init|import PEM-FILE|show"), Errc::kInvalid);
  if (verb == "init") {
    s = ReleaseSigner::Create(cfg->signing_key);
  } else if (verb == "import" && a.words.size() > 2) {
    // At most 64 KiB is read. The process may have changed user by now, so the key file must be
    // readable by the owner of the data directory and not only by root.
    auto pem = fs::ReadFile(a.words[2], 64 << 10);
    s = pem ? ReleaseSigner::Import(*pem, cfg->signing_key)
            : Result<std::unique_ptr<ReleaseSigner>>(Fail(pem.error()));
  } else if (verb == "show") {
    s = ReleaseSigner::Load(cfg->signing_key);
  }
  if (!s) {
    Err(s.error().message() + "\n");
    // A known verb that failed gives 1; an unknown or missing verb gives 2.
    return verb == "init" || verb == "import" || verb == "show" ? 1 : 2;
  }
  if (verb != "show") Out(Trf("Release signing key saved at {} (mode 0600).\n", cfg->signing_key));
  Out((*s)->public_pem());
  Out(Tr("Build the daemon with this setting so that it trusts the key:\n"));
  Out("WM_RELEASE_KEY_B64=" + (*s)->BuildValue() + "\n");
  return 0;
}

// ---- admin ----

Result<bool> OnOff(const std::string& v) {
  if (v == "on" || v == "true" || v == "yes") return true;
  if (v == "off" || v == "false" || v == "no") return false;
  return Fail(Trf("{} is not on or off", v), Errc::kInvalid);
}

// Accepts both ends, 0 and 1. The range test is written as a negated "inside" test because
// from_chars also accepts "nan", for which every comparison is false; a plain d < 0 || d > 1 would
// let it through.
Result<double> Unit(const std::string& v) {
  double d = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size() || !(d >= 0 && d <= 1))
    return Fail(Trf("{} is not a number from 0 to 1", v), Errc::kInvalid);
  return d;
}

// The profile's settings with the command line's options applied.
Result<std::string> ProfileSettings(const Args& a, const std::string& current) {
  // Later sources win: the stored settings, then the --settings file, then single options. Stored
  // {"paths":["/a"],"thresholds":{"dangerBlock":0.9}} with a file
  // {"thresholds":{"dangerSafe":0.1}} and --danger-block 0.8 gives paths ["/a"] and thresholds
  // with dangerSafe 0.1 and dangerBlock 0.8.
  Json s = Json::object();
  if (!current.empty()) {
    auto j = ParseJSON(current);
    if (j && j->is_object()) s = *j;
  }
  if (a.Has("settings")) {
    auto text = fs::ReadFile(a.Opt("settings"), 1 << 20);
    if (!text) return Fail(text.error());
    auto j = ParseJSON(*text);
    if (!j || !j->is_object()) return Fail(Tr("--settings: not a JSON object"), Errc::kInvalid);
    // The merge works on top-level keys only: a nested object from the file replaces the stored
    // one as a whole, while keys the file does not name stay.
    for (auto& [k, v] : j->items()) s[k] = v;
  }
  // One or more --path options replace the stored list; they do not add to it. The same holds for
  // --exclude.
  if (a.Has("path")) s["paths"] = a.All("path");
  if (a.Has("exclude")) s["autoProtectExcludes"] = a.All("exclude");
  const std::pair<const char*, const char*> thresholds[] = {{"danger-block", "dangerBlock"},
                                                            {"danger-safe", "dangerSafe"},
                                                            {"evidence-block-high", "evidenceBlockHigh"}};
  for (auto [opt, key] : thresholds) {
    if (!a.Has(opt)) continue;
    auto d = Unit(a.Opt(opt));
    if (!d) return Fail(d.error());
    // Creates the nested object if it is absent or of another type, so that the assignment below
    // has an object to go into. Thresholds already in it are kept.
    if (!s.contains("thresholds") || !s["thresholds"].is_object()) s["thresholds"] = Json::object();
    s["thresholds"][key] = *d;
  }
  if (a.Has("poll-interval")) {
    auto d = ParseDuration(a.Opt("poll-interval"));
    if (!d) return Fail(d.error());
    s["pollIntervalSec"] = *d;
  }
  const std::pair<const char*, const char*> switches[] = {{"auto-protect", "autoProtect"},
                                                          {"protect-all-markdown", "protectAllMarkdown"},
                                                          {"collect-training", "collectTraining"},
                                                          {"analytics", "analyticsCloud"},
                                                          {"frontier", "frontierEnabled"}};
  for (auto [opt, key] : switches) {
    if (!a.Has(opt)) continue;
    auto b = OnOff(a.Opt(opt));
    if (!b) return Fail(b.error());
    s[key] = *b;
  }
  const std::pair<const char*, const char*> notes[] = {{"desktop-toasts", "desktopToasts"},
                                                       {"agent-notice", "agentNotice"}};
  for (auto [opt, key] : notes) {
    if (!a.Has(opt)) continue;
    auto b = OnOff(a.Opt(opt));
    if (!b) return Fail(b.error());
    if (!s.contains("notifications") || !s["notifications"].is_object()) s["notifications"] = Json::object();
    s["notifications"][key] = *b;
  }
  if (a.Has("admin-contact")) {
    if (!s.contains("notifications") || !s["notifications"].is_object()) s["notifications"] = Json::object();
    s["notifications"]["adminContact"] = a.Opt("admin-contact");
  }
  return DumpJSON(s);
}

Json DeviceJson(const DeviceRecord& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["appId"] = d.app_id;
  o["profile"] = d.profile;
  o["mode"] = d.mode;
  o["status"] = d.status;
  o["version"] = d.agent_version;
  o["platform"] = d.platform;
  o["enrolledAt"] = Time(d.enrolled_at);
  o["lastSeen"] = Time(d.last_seen);
  o["lastCommand"] = d.last_command;
  // The paths are stored as JSON text. Text that does not parse shows as an empty list, so one bad
  // record does not break the whole listing.
  auto det = ParseJSON(d.detected);
  o["detectedPaths"] = det ? *det : Json::array();
  return o;
}

// The list uses the short form; full adds the diff and the other details for showing a single
// case. A case without a danger score has no danger key at all, which keeps it distinct from a
// score of 0.
Json CaseJson(const CaseRecord& c, bool full) {
  Json o = Json::object();
  o["id"] = c.id;
  o["device"] = c.device_id;
  o["ts"] = c.ts;
  o["path"] = c.path;
  o["reason"] = c.reason;
  if (c.danger) o["danger"] = *c.danger;
  o["category"] = c.category;
  o["decision"] = c.decision;
  o["outcome"] = c.outcome;
  if (full) {
    o["threatLevel"] = c.threat_level;
    o["originalHash"] = c.original_hash;
    o["modelVariant"] = c.model_variant;
    o["redactedDiff"] = c.redacted_diff;
    o["decidedAt"] = Time(c.decided_at);
    o["ackedAt"] = Time(c.acked_at);
  }
  return o;
}

// Which fields apply depends on the kind of release, so empty ones are left out instead of being
// printed as empty strings.
Json ReleaseJson(const ReleaseRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  if (!r.version.empty()) o["version"] = r.version;
  if (!r.variant.empty()) o["variant"] = r.variant;
  o["platform"] = r.platform;
  if (!r.arch.empty()) o["arch"] = r.arch;
  o["sha256"] = r.sha256;
  o["size"] = r.size;
  if (!r.profile.empty()) o["profile"] = r.profile;
  o["publishedAt"] = Time(r.created_at);
  return o;
}

// Returns exactly w + 1 bytes, so columns line up and a space always separates them. With w = 4,
// "ab" gets three spaces, while "abcdef" is cut to "abc~" and gets one. The width w must be at
// least 1, because w - 1 is unsigned and would wrap.
std::string Cell(std::string s, size_t w) {
  if (s.size() > w) s = s.substr(0, w - 1) + "~";
  return s + std::string(w - s.size() + 1, ' ');
}

// Words are read by position: 0 is "admin", 1 the area, 2 the verb and from 3 on the arguments. A
// missing verb means list, so "admin devices" lists the devices. Everything is opened before the
// area is looked at, so even a mistyped command needs a working configuration and database.
Status Admin(const Args& a) {
  const std::string area = a.words.size() > 1 ? a.words[1] : "";
  const std::string verb = a.words.size() > 2 ? a.words[2] : "list";
  // A missing argument becomes an empty string and is mostly passed on as such, leaving it to the
  // service to answer for it.
  auto arg = [&](size_t i) { return a.words.size() > i ? a.words[i] : std::string(); };
  auto o = Open(a, true);
  if (!o) return Fail(o.error());
  AdminService svc(ContextOf(*o, o->cfg.PublicURL()));
  const bool json = a.Has("json");
  auto usage = [] {
    return Fail(Tr("unknown admin command; see 'wyvernmoat-server --help'"), Errc::kInvalid);
  };

  if (area == "profiles") {
    if (verb == "list" || verb == "show") {
      std::vector<ProfileRecord> list;
      if (verb == "show") {
        auto p = svc.GetProfile(arg(3));
        if (!p) return Fail(p.error());
        list.push_back(*p);
      } else {
        auto l = svc.ListProfiles();
        if (!l) return Fail(l.error());
        list = std::move(*l);
      }
      Json arr = Json::array();
      for (const auto& p : list) {
        Json j = Json::object();
        j["name"] = p.name;
        j["generation"] = p.generation;
        j["settings"] = ParseJSON(p.settings).value_or(Json::object());
        arr.push_back(std::move(j));
      }
      Out(DumpJSON(verb == "show" ? arr[0] : arr, json ? -1 : 2) + "\n");
      return Ok();
    }
    if (verb == "set") {
      std::string current;
      // If the profile cannot be read, current stays empty and ProfileSettings starts from an
      // empty object, so set also creates profiles. For an existing one, the stored settings are
      // the base, since the whole text is handed to PutProfile.
      if (auto p = svc.GetProfile(arg(3))) current = p->settings;
      auto settings = ProfileSettings(a, current);
      if (!settings) return Fail(settings.error());
      if (auto st = svc.PutProfile(arg(3), *settings); !st) return st;
      Out(Trf("Profile {} saved.\n", arg(3)));
      return Ok();
    }
    if (verb == "delete") {
      if (auto st = svc.DeleteProfile(arg(3)); !st) return st;
      Out(Trf("Profile {} deleted.\n", arg(3)));
      return Ok();
    }
    return usage();
  }

  if (area == "codes") {
    if (verb == "create") {
      CodeRequest req;
      req.profile = a.Opt("profile");
      req.mode = a.Opt("mode", "cloud");
      req.app_id = a.Opt("app-id");
      if (a.Has("uses")) {
        const std::string u = a.Opt("uses");
        int64_t n = 0;
        auto [p, ec] = std::from_chars(u.data(), u.data() + u.size(), n);
        // The comparison of p with the end rejects input such as "5x", of which from_chars would
        // read only the 5.
        if (u.empty() || ec != std::errc() || p != u.data() + u.size() || n < 1 || n > 1000000)
          return Fail(Tr("--uses takes a whole number from 1 to 1000000"), Errc::kInvalid);
        req.uses = n;
      }
      if (a.Has("expires")) {
        auto d = ParseDuration(a.Opt("expires"));
        if (!d) return Fail(d.error());
        req.ttl_seconds = *d;
      }
      auto c = svc.CreateCode(req);
      if (!c) return Fail(c.error());
      if (json) {
        Out(c->enrolment_file + "\n");
        return Ok();
      }
      // The explanation goes to stderr and only the enrolment line to stdout, so redirecting
      // stdout into a file saves just what the device needs.
      Err(
          Trf("Enrolment code {} for profile {}: {} use(s), valid until {}. Save the next line as "
              "/etc/wyvernmoat/enroll on the device (mode 0600) and run 'wyvernmoat enroll'. The code is not "
              "shown again.\n",
              c->record.id, c->record.profile, c->record.uses_total, Time(c->record.expires_at)));
      Out(c->enrolment_file + "\n");
      return Ok();
    }
    if (verb == "list") {
      auto l = svc.ListCodes();
      if (!l) return Fail(l.error());
      Json arr = Json::array();
      std::string table = Cell("ID", 12) + Cell("PROFILE", 16) + Cell("MODE", 8) + Cell("USES LEFT", 10) +
                          Cell("EXPIRES", 21) + "STATE\n";
      const int64_t now = svc.context().Now();
      for (const auto& c : *l) {
        // The first match wins, so a revoked code shows as revoked even if it is also used up or
        // past its date. A code counts as expired from the very second of expires_at.
        const std::string state = c.revoked             ? "revoked"
                                  : c.uses_left <= 0    ? "used"
                                  : c.expires_at <= now ? "expired"
                                                        : "valid";
        Json j = Json::object();
        j["id"] = c.id;
        j["appId"] = c.app_id;
        j["profile"] = c.profile;
        j["mode"] = c.mode;
        j["usesLeft"] = c.uses_left;
        j["usesTotal"] = c.uses_total;
        j["expiresAt"] = Time(c.expires_at);
        j["state"] = state;
        arr.push_back(std::move(j));
        table += Cell(c.id, 12) + Cell(c.profile, 16) + Cell(c.mode, 8) +
                 Cell(fmt::format("{}/{}", c.uses_left, c.uses_total), 10) + Cell(Time(c.expires_at), 21) +
                 state + "\n";
      }
      Out(json ? DumpJSON(arr) + "\n" : table);
      return Ok();
    }
    if (verb == "revoke") {
      if (auto st = svc.RevokeCode(arg(3)); !st) return st;
      Out(Trf("Enrolment code {} revoked.\n", arg(3)));
      return Ok();
    }
    return usage();
  }

  if (area == "devices") {
    if (verb == "list") {
      auto l = svc.ListDevices();
      if (!l) return Fail(l.error());
      Json arr = Json::array();
      std::string table = Cell("ID", 17) + Cell("PROFILE", 14) + Cell("MODE", 8) + Cell("STATUS", 12) +
                          Cell("VERSION", 10) + Cell("LAST SEEN", 21) + "LAST COMMAND\n";
      for (const auto& d : *l) {
        arr.push_back(DeviceJson(d));
        table += Cell(d.id, 17) + Cell(d.profile, 14) + Cell(d.mode, 8) + Cell(d.status, 12) +
                 Cell(d.agent_version.empty() ? "-" : d.agent_version, 10) + Cell(Time(d.last_seen), 21) +
                 (d.last_command.empty() ? "-" : d.last_command) + "\n";
      }
      Out(json ? DumpJSON(arr) + "\n" : table);
      return Ok();
    }
    if (verb == "show") {
      auto d = svc.GetDevice(arg(3));
      if (!d) return Fail(d.error());
      Out(DumpJSON(DeviceJson(*d), json ? -1 : 2) + "\n");
      return Ok();
    }
    if (verb == "revoke") {
      if (auto st = svc.RevokeDevice(arg(3)); !st) return st;
      Out(Trf("Device {} revoked: its tokens no longer work.\n", arg(3)));
      return Ok();
    }
    if (verb == "set-profile") {
      if (auto st = svc.SetDeviceProfile(arg(3), arg(4)); !st) return st;
      Out(Trf("Device {} now uses profile {}.\n", arg(3), arg(4)));
      return Ok();
    }
    if (verb == "command") {
      // Seconds, so a command without --ttl asks for 10 minutes.
      int64_t ttl = 600;
      if (a.Has("ttl")) {
        auto d = ParseDuration(a.Opt("ttl"));
        if (!d) return Fail(d.error());
        ttl = *d;
      }
      auto c = svc.IssueCommand(arg(3), arg(4), ttl);
      if (!c) return Fail(c.error());
      Out(Trf(
          "Owner command {} for device {} signed; it goes out with the device's configuration until {}.\n",
          c->action, c->device_id, Time(c->exp)));
      return Ok();
    }
    return usage();
  }

  if (area == "cases") {
    const std::string device = a.Opt("device");
    if (verb == "list") {
      // Without --all the second argument is true, which limits the list to open cases. The device
      // is an empty string if --device was not given.
      auto l = svc.ListCases(device, !a.Has("all"));
      if (!l) return Fail(l.error());
      Json arr = Json::array();
      std::string table = Cell("ID", 20) + Cell("DEVICE", 17) + Cell("DANGER", 7) + Cell("DECISION", 10) +
                          Cell("OUTCOME", 10) + "PATH\n";
      for (const auto& c : *l) {
        arr.push_back(CaseJson(c, false));
        table += Cell(c.id, 20) + Cell(c.device_id, 17) +
                 Cell(c.danger ? fmt::format("{:.2f}", *c.danger) : "-", 7) +
                 Cell(c.decision.empty() ? "open" : c.decision, 10) +
                 Cell(c.outcome.empty() ? "-" : c.outcome, 10) + c.path + "\n";
      }
      Out(json ? DumpJSON(arr) + "\n" : table);
      return Ok();
    }
    if (verb == "show") {
      auto c = svc.FindCase(arg(3), device);
      if (!c) return Fail(c.error());
      if (json) {
        Out(DumpJSON(CaseJson(*c, true)) + "\n");
        return Ok();
      }
      Out(Trf("Case {} on device {}\n", c->id, c->device_id));
      Out(
          Trf("  Time: {}\n  Path: {}\n  Danger: {}\n  Category: {}\n  Decision: {}\n  Outcome on the "
              "device: {}\n",
              c->ts, c->path, c->danger ? fmt::format("{:.2f}", *c->danger) : "-", c->category,
              c->decision.empty() ? "open" : c->decision, c->outcome.empty() ? "-" : c->outcome));
      Out(Trf("Reasoning:\n  {}\n", c->reason));
      // Adds a newline if the diff does not end in one, so the shell prompt starts on its own
      // line; an empty diff gets one too.
      Out(Tr("Change (redacted):\n") + c->redacted_diff + (c->redacted_diff.ends_with('\n') ? "" : "\n"));
      return Ok();
    }
    if (verb == "approve" || verb == "discard") {
      // This records the decision and does not touch the device, which acts on it later, when it
      // next syncs.
      auto c = svc.DecideCase(arg(3), device, verb == "approve" ? "approved" : "discarded");
      if (!c) return Fail(c.error());
      Out(verb == "approve"
              ? Trf("Case {} approved: device {} puts the change back at its next decision sync.\n", c->id,
                    c->device_id)
              : Trf("Case {} discarded: device {} drops its copy at its next decision sync.\n", c->id,
                    c->device_id));
      return Ok();
    }
    return usage();
  }

  if (area == "updates" || area == "models" || area == "engines") {
    // Models come in two kinds, model and config-model, and one kind argument cannot name both.
    // Their list is therefore requested with an empty kind and filtered in the loop below.
    const std::string kind = area == "updates" ? "daemon" : area == "models" ? "" : "engine";
    if (verb == "list") {
      auto l = svc.ListReleases(kind);
      if (!l) return Fail(l.error());
      Json arr = Json::array();
      std::string text;
      for (const auto& r : *l) {
        if (area == "models" && r.kind != "model" && r.kind != "config-model") continue;
        arr.push_back(ReleaseJson(r));
        text += Cell(r.id, 17) + Cell(r.kind, 13) + Cell(r.version.empty() ? r.variant : r.version, 20) +
                Cell(r.platform + (r.arch.empty() ? "" : "/" + r.arch), 14) + Cell(Time(r.created_at), 21) +
                r.sha256 + "\n";
      }
      Out(json ? DumpJSON(arr) + "\n" : text);
      return Ok();
    }
    if (verb != "publish" || arg(3).empty()) return usage();
    // A placeholder failure, replaced in each of the three branches below; together they cover
    // every area that can reach this point.
    Result<ReleaseRecord> r = Fail(Error("", Errc::kInvalid));
    if (area == "updates") {
      r = svc.PublishDaemon(arg(3), a.Opt("version"), a.Opt("platform", "linux-amd64"), a.Opt("profile"));
    } else if (area == "models") {
      if (a.Opt("variant").empty()) return Fail(Tr("--variant is required"), Errc::kInvalid);
      r = svc.PublishModel(arg(3), a.Has("config-model") ? "config-model" : "model", a.Opt("variant"));
    } else {
      r = svc.PublishEngine(arg(3), a.Opt("platform", "linux"), a.Opt("arch", "amd64"));
    }
    if (!r) return Fail(r.error());
    Out(Trf("Published {} {} ({} bytes, SHA-256 {}).\n", r->kind,
            r->version.empty() ? r->variant : r->version, r->size, r->sha256));
    return Ok();
  }

  if (area == "samples") {
    auto l = svc.ListSamples(a.Opt("device"));
    if (!l) return Fail(l.error());
    if (verb == "export") {
      std::string lines;
      for (const auto& s : *l) {
        auto j = ParseJSON(s.body);
        Json o = j && j->is_object() ? *j : Json::object();
        // Set after the body is parsed, so the device id from the store replaces any "device"
        // value in the body. A body that is not a JSON object still yields a record, holding only
        // the device.
        o["device"] = s.device_id;
        lines += DumpJSON(o) + "\n";
      }
      if (!a.Has("out")) {
        Out(lines);
        return Ok();
      }
      // Mode 0600 keeps the samples readable by the file's owner only. The count goes to stderr,
      // and with --out nothing is written to stdout.
      if (auto st = fs::AtomicWrite(a.Opt("out"), lines, 0600); !st) return st;
      Err(Trf("{} sample(s) written to {}.\n", l->size(), a.Opt("out")));
      return Ok();
    }
    if (verb != "list") return usage();
    Json arr = Json::array();
    std::string text;
    for (const auto& s : *l) {
      auto j = ParseJSON(s.body);
      Json o = j && j->is_object() ? *j : Json::object();
      o["device"] = s.device_id;
      text += Cell(s.id, 33) + Cell(s.device_id, 17) + Cell(GetString(o, "source"), 17) +
              GetString(o, "path") + "\n";
      arr.push_back(std::move(o));
    }
    Out(json ? DumpJSON(arr) + "\n" : text);
    return Ok();
  }

  if (area == "registry") {
    if (verb == "set") {
      auto text = fs::ReadFile(arg(3), 4 << 20);
      if (!text) return Fail(text.error());
      if (auto st = svc.SetRegistry(*text); !st) return st;
      Out(Tr("Agent registry saved.\n"));
      return Ok();
    }
    // "list" is accepted because it is the default verb, so plain "admin registry" shows the
    // registry. An empty one prints as {}, which keeps the output valid JSON.
    if (verb == "show" || verb == "list") {
      auto r = svc.GetRegistry();
      if (!r) return Fail(r.error());
      Out((r->empty() ? std::string("{}") : *r) + "\n");
      return Ok();
    }
    return usage();
  }
  return usage();
}

}  // namespace

// Translation is set up first because even argument errors go through Tr or Trf. The first word
// picks the command. Admin reports all its failures as a Status, so a mistyped admin verb ends
// with 1, unlike an unknown top-level command, which ends with 2.
int Main(int argc, char** argv) {
  i18n::Init();
  auto a = ParseArgs(argc, argv);
  if (!a) {
    Err(a.error().message() + "\n");
    return 2;
  }
  const std::string cmd = a->words.empty() ? "" : a->words[0];
  if (cmd.empty() || cmd == "help" || a->Has("help")) {
    Err(kUsage);
    return cmd.empty() ? 2 : 0;
  }
  if (cmd == "serve") return Serve(*a);
  if (cmd == "keys") return Keys(*a);
  if (cmd == "migrate") {
    // There is no separate migration step here: opening the store is all the work this command
    // does before it reports the schema version.
    auto o = Open(*a, true);
    if (!o) {
      Err(o.error().message() + "\n");
      return 1;
    }
    auto v = o->store->SchemaVersion();
    Out(Trf("Database schema version {}.\n", v ? *v : 0));
    return 0;
  }
  if (cmd == "admin") {
    if (auto st = Admin(*a); !st) {
      Err(st.error().message() + "\n");
      return 1;
    }
    return 0;
  }
  Err(Trf("unknown command: {}\n", cmd));
  Err(kUsage);
  return 2;
}

}  // namespace wm::server
