/*
 * Answers the HTTP requests of enrolled devices, turning JSON bodies into store calls and the
 * results back into JSON or file replies. A device first trades an enrolment code for a sign-in
 * secret, then that secret for a refresh token and a short-lived identity token, and later uses
 * the refresh token to get new identity tokens. Those steps and the health check take no bearer
 * token; the other routes run through Authed, which loads the device record and hands it to the
 * handler. Handlers act on that record's id, so a device reaches only its own rows. The store,
 * signer and clock come from the shared context, and two request budgets are kept in the object
 * itself.
 */
#include "server/api.h"

#include <fmt/core.h>

#include <map>

#include "core/fs.h"
#include "core/json.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "server/slog.h"
#include "server/wire.h"

namespace wm::server {
namespace {

HttpResponse Reply(const Json& o) { return HttpResponse::Json(200, DumpJSON(o)); }
HttpResponse Empty() { return HttpResponse::Json(200, "{}"); }
HttpResponse BadRequest() { return HttpResponse::Error(400, "bad_request"); }

// The error text goes to the log only; the device gets a bare "internal", with where naming the
// failed step for whoever reads the log.
HttpResponse Internal(const Error& e, std::string_view where) {
  slog::Err("storage failure").Str("where", where).Str("error", e.message()).Emit();
  return HttpResponse::Error(500, "internal");
}

bool IsNotFound(const Error& e) { return e.Is(kNotFound); }

// The settings members a device receives as they are; "paths" and "analyticsCloud" go elsewhere.
constexpr const char* kConfigMembers[] = {
    "thresholds",         "pollIntervalSec", "notifications", "autoProtect", "autoProtectExcludes",
    "protectAllMarkdown", "frontierEnabled", "externalCheck", "otel",        "collectTraining"};

// The result is an object in every case, so callers can look up members without checking: no
// profile, text that does not parse, and JSON of another type all give {}.
Json Settings(const std::optional<ProfileRecord>& p) {
  if (!p) return Json::object();
  auto j = ParseJSON(p->settings);
  return j && j->is_object() ? *j : Json::object();
}

// Keeps the first ten characters of the UTC time, such as "2024-05-01". Evaluate counts under this
// key, so a device's daily allowance starts again at midnight UTC, whatever its own time zone.
std::string Day(int64_t now) {
  return FormatRFC3339UTC(std::chrono::system_clock::from_time_t(now)).substr(0, 10);
}

}  // namespace

DeviceApi::DeviceApi(ServerContext ctx, IdentityTokens tokens,
                     std::shared_ptr<const ServerEvaluator> evaluator, ApiLimits limits, Context shutdown)
    : ctx_(std::move(ctx)),
      tokens_(std::move(tokens)),
      evaluator_(std::move(evaluator)),
      limits_(limits),
      shutdown_(std::move(shutdown)),
      device_budget_(limits.device_requests_per_minute),
      auth_budget_(limits.auth_requests_per_minute) {}

// The first four routes call their handlers directly and apply their own checks. Everything from
// the table, and the file prefix, is wrapped in Authed, so a new device route belongs in the table
// to get the token, status and budget checks.
void DeviceApi::Register(Router& r) {
  r.Add("GET", "/health", [this](const HttpRequest& q) { return Health(q); });
  r.Add("POST", "/enroll", [this](const HttpRequest& q) { return Enroll(q); });
  r.Add("POST", "/authSignIn", [this](const HttpRequest& q) { return SignIn(q); });
  r.Add("POST", "/authToken", [this](const HttpRequest& q) { return Refresh(q); });
  const struct {
    const char* method;
    const char* path;
    DeviceHandler h;
    bool audit;
  } device[] = {
      {"POST", "/getConfig", &DeviceApi::GetConfig, false},
      {"POST", "/getAgentRegistry", &DeviceApi::GetRegistry, false},
      {"POST", "/reportAudit", &DeviceApi::ReportAudit, true},
      {"POST", "/reportDiscovery", &DeviceApi::ReportDiscovery, false},
      {"POST", "/reportQuarantine", &DeviceApi::ReportQuarantine, false},
      {"POST", "/getDecisions", &DeviceApi::GetDecisions, false},
      {"POST", "/ackDecision", &DeviceApi::AckDecision, false},
      {"POST", "/ingestTraining", &DeviceApi::IngestTraining, false},
      {"POST", "/evaluate", &DeviceApi::Evaluate, false},
      {"POST", "/deviceDeathPing", &DeviceApi::DeathPing, false},
      {"GET", "/getModelDownload", &DeviceApi::ModelDownload, false},
      {"GET", "/downloadDaemon", &DeviceApi::DownloadDaemon, false},
  };
  for (const auto& e : device) {
    // Audit batches have a body limit of their own. The handler pointer and the limit are captured
    // by value because the table is a local that is gone when requests arrive.
    const int64_t max = e.audit ? limits_.max_audit_body : limits_.max_body;
    r.Add(e.method, e.path, [this, h = e.h, max](const HttpRequest& q) { return Authed(q, h, max); });
  }
  r.AddPrefix("GET", "/files/",
              [this](const HttpRequest& q) { return Authed(q, &DeviceApi::DownloadFile, limits_.max_body); });
}

// Reading the schema version doubles as the test that the database answers; if it fails, the reply
// is 503 and not a partial status.
HttpResponse DeviceApi::Health(const HttpRequest&) {
  auto v = ctx_.store->SchemaVersion();
  if (!v) return HttpResponse::Error(503, "database_unavailable");
  Json o = Json::object();
  o["status"] = "ok";
  o["schema"] = *v;
  o["signing"] = ctx_.signer != nullptr;
  o["evaluation"] = evaluator_ && evaluator_->offered();
  return Reply(o);
}

// Callers have no verified device id at this point, so the budget is counted per remote address.
// The steady clock keeps it unaffected by changes to the wall clock.
bool DeviceApi::AuthBudget(const HttpRequest& r) {
  return auth_budget_.Allow("addr:" + r.remote, std::chrono::steady_clock::now());
}

// The identity token carries the device's token generation, which Authed compares with the stored
// one; that is what lets a token be refused before it expires. SignIn passes a new refresh token,
// Refresh an empty string. The lifetime in expiresIn is sent as a string of seconds, not a number.
HttpResponse DeviceApi::IssueTokens(const DeviceRecord& d, const std::string& refresh_token) {
  const int64_t exp = ctx_.Now() + kIdTokenLifetime.count();
  Json o = Json::object();
  o["idToken"] = tokens_.Mint({d.id, d.token_gen, exp});
  o["refreshToken"] = refresh_token;
  o["expiresIn"] = std::to_string(kIdTokenLifetime.count());
  HttpResponse out = Reply(o);
  out.principal = d.id;
  return out;
}

// The budget is charged before the body is decoded, so malformed requests count too. The body
// limit is checked here because this route does not pass through Authed.
HttpResponse DeviceApi::Enroll(const HttpRequest& r) {
  if (!AuthBudget(r)) return HttpResponse::Error(429, "rate_limited");
  if (static_cast<int64_t>(r.body.size()) > limits_.max_body)
    return HttpResponse::Error(413, "body_too_large");
  auto req = wire::DecodeEnroll(r.body);
  if (!req) return BadRequest();
  Json detected = Json::array();
  for (const auto& p : req->detected) {
    Json o = Json::object();
    o["label"] = p.label;
    o["path"] = p.path;
    detected.push_back(std::move(o));
  }
  DeviceRecord fresh;
  fresh.id = RandomHex(8);
  fresh.platform = req->platform;
  fresh.agent_version = req->agent_version;
  fresh.detected = DumpJSON(detected);
  // The plain secret leaves only in this reply; the store is given its hash, as it is for the
  // enrolment code. A device that loses the reply cannot get the same secret again.
  const std::string signin = NewSecret("wms_");
  const int64_t now = ctx_.Now();
  // The log and the reply use the record the store returns, not fresh, in which neither profile
  // nor mode has been filled in.
  auto d = ctx_.store->Enroll(SecretHash(req->code), req->app_id, fresh, SecretHash(signin),
                              now + kSignInLifetime.count(), now);
  if (!d) {
    // A code the store does not accept is an expected refusal and gives 403; any other error is a
    // storage failure and gives 500, so a device is not told its code is bad when the database is
    // at fault.
    if (IsNotFound(d.error())) {
      slog::Warn("enrolment refused").Str("remote", r.remote).Emit();
      return HttpResponse::Error(403, "bad_code");
    }
    return Internal(d.error(), "enroll");
  }
  slog::Info("device enrolled").Str("device", d->id).Str("profile", d->profile).Str("mode", d->mode).Emit();
  Json o = Json::object();
  o["customToken"] = signin;
  o["deviceMode"] = d->mode;
  HttpResponse out = Reply(o);
  out.principal = d->id;
  return out;
}

// The new refresh token is made before the store call so that its hash goes in together with the
// hash of the sign-in secret being redeemed. The plain token is sent only after the store has
// accepted both.
HttpResponse DeviceApi::SignIn(const HttpRequest& r) {
  if (!AuthBudget(r)) return HttpResponse::Error(429, "rate_limited");
  auto t = wire::DecodeSignIn(r.body);
  if (!t) return BadRequest();
  const std::string refresh = NewSecret("wmr_");
  auto d = ctx_.store->SignIn(SecretHash(*t), SecretHash(refresh), ctx_.Now());
  if (!d)
    return IsNotFound(d.error()) ? HttpResponse::Error(401, "bad_token") : Internal(d.error(), "sign-in");
  return IssueTokens(*d, refresh);
}

HttpResponse DeviceApi::Refresh(const HttpRequest& r) {
  if (!AuthBudget(r)) return HttpResponse::Error(429, "rate_limited");
  auto t = wire::DecodeRefresh(r.body);
  if (!t) return BadRequest();
  auto d = ctx_.store->DeviceByRefresh(SecretHash(*t));
  if (!d) return IsNotFound(d.error()) ? HttpResponse::Error(401, "revoked") : Internal(d.error(), "refresh");
  // The refresh token is not rotated: the device keeps the one it stored (an empty one in the
  // reply), so a lost reply or a failed write on the device never locks it out.
  return IssueTokens(*d, "");
}

// The checks run from cheap to costly: body size, header and token signature come before the store
// is read. The record is loaded on each request because a verified token proves only what was true
// when it was minted.
HttpResponse DeviceApi::Authed(const HttpRequest& r, DeviceHandler h, int64_t max_body) {
  if (static_cast<int64_t>(r.body.size()) > max_body) return HttpResponse::Error(413, "body_too_large");
  std::string_view auth = r.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return HttpResponse::Error(401, "unauthorized");
  auto claims = tokens_.Verify(auth.substr(7), ctx_.Now());
  // Expiry has its own code, so a device can tell that it needs Refresh, while any other fault in
  // the token is plain "unauthorized".
  if (!claims)
    return HttpResponse::Error(
        401, claims.error().Is(IdentityTokens::kExpired) ? "token_expired" : "unauthorized");
  auto d = ctx_.store->GetDevice(claims->device_id);
  if (!d)
    return IsNotFound(d.error()) ? HttpResponse::Error(401, "unauthorized") : Internal(d.error(), "device");
  // A change of status or generation in the store takes effect on the next request: a token minted
  // at generation 3 is refused once the record says 4, even with lifetime left.
  if (d->status != "active" || d->token_gen != claims->token_gen) return HttpResponse::Error(401, "revoked");
  // The budget is charged after the token and record have been checked, so requests with a bad
  // token cannot use up a device's allowance.
  if (!device_budget_.Allow(d->id, std::chrono::steady_clock::now())) {
    HttpResponse out = HttpResponse::Error(429, "rate_limited");
    out.principal = d->id;
    return out;
  }
  HttpResponse out = (this->*h)(r, *d);
  out.principal = d->id;
  return out;
}

// Limits the writes caused by frequent calls. An empty version or platform means it was not
// reported and does not count as a change. With last_seen at 1000 and nothing changed, a call at
// 1059 writes nothing and one at 1060 does. A failed write is only logged, since the caller's
// request does not depend on it.
void DeviceApi::Touch(const DeviceRecord& d, const std::string& version, const std::string& platform) {
  const int64_t now = ctx_.Now();
  const bool changed =
      (!version.empty() && version != d.agent_version) || (!platform.empty() && platform != d.platform);
  if (!changed && now - d.last_seen < 60) return;
  if (auto st = ctx_.store->TouchDevice(d.id, now, version, platform); !st)
    slog::Warn("last seen not recorded").Str("device", d.id).Str("error", st.error().message()).Emit();
}

// Gives the version and its signed token, or nothing when there is no signer, no matching release,
// a failed lookup or no newer version. A storage error therefore costs the device an offer but not
// the reply around it. Values in the request take precedence over the stored record, which may be
// older.
std::optional<std::pair<std::string, std::string>> DeviceApi::UpdateOffer(const DeviceRecord& d,
                                                                          const std::string& version,
                                                                          const std::string& platform) {
  if (!ctx_.signer) return std::nullopt;
  const std::string running = version.empty() ? d.agent_version : version;
  const std::string plat = platform.empty() ? d.platform : platform;
  auto rel = ctx_.store->LatestRelease("daemon", plat, d.profile);
  if (!rel || !*rel || !IsNewerVersion((*rel)->version, running)) return std::nullopt;
  // The same offer for the same device, release and day: nothing to store, and every server process
  // signs the same token (Ed25519 signatures are deterministic).
  const int64_t now = ctx_.Now();
  // No claim may vary between requests of one day: iat is the release's creation time and the
  // nonce is derived from the release and device ids. Using the current time or a random nonce
  // would give a new token on each call.
  Json claims = Json::object();
  claims["appId"] = d.app_id;
  claims["version"] = (*rel)->version;
  claims["sha256"] = (*rel)->sha256;
  claims["platform"] = (*rel)->platform;
  claims["iat"] = (*rel)->created_at;
  // Rounds down to the day and adds eight, so the token lasts more than seven and at most eight
  // days. At 1000000 the day is 11, and (11 + 8) * 86400 gives 1641600, the same for the whole
  // day.
  claims["exp"] = (now / 86400 + 8) * 86400;
  claims["nonce"] = Sha256Hex((*rel)->id + "/" + d.id).substr(0, 32);
  return std::pair{(*rel)->version, ctx_.signer->Token(DumpJSON(claims))};
}

// A profile that no longer exists is not an error: the device gets an empty profile list and no
// settings. Other lookup errors stop with 500, so that a database fault is not mistaken for an
// empty configuration.
HttpResponse DeviceApi::GetConfig(const HttpRequest& r, const DeviceRecord& d) {
  auto req = wire::DecodeConfig(r.body);
  if (!req) return BadRequest();
  Touch(d, req->agent_version, req->platform);
  std::optional<ProfileRecord> profile;
  if (auto p = ctx_.store->GetProfile(d.profile)) {
    profile = std::move(*p);
  } else if (!IsNotFound(p.error())) {
    return Internal(p.error(), "profile");
  }
  const Json settings = Settings(profile);
  Json o = Json::object();
  Json profiles = Json::array();
  if (profile) {
    Json p = Json::object();
    p["name"] = profile->name;
    const Json* paths = JsonReader::Find(settings, "paths");
    p["paths"] = paths ? *paths : Json::array();
    profiles.push_back(std::move(p));
  }
  o["profiles"] = std::move(profiles);
  // A member the profile does not have is left out of the reply, not filled with a default.
  for (const char* k : kConfigMembers)
    if (const Json* v = JsonReader::Find(settings, k)) o[k] = *v;
  // The larger of the two counters is sent, with 0 standing in for a missing profile: profile 5
  // and device 7 give 7.
  o["generation"] = std::max(profile ? profile->generation : 0, d.generation);
  auto cmd = ctx_.store->ActiveCommand(d.id, ctx_.Now());
  // Failing here, and not sending a configuration without the token, keeps a storage error from
  // looking like "no command".
  if (!cmd) return Internal(cmd.error(), "command");
  if (*cmd) o["standdownToken"] = (*cmd)->token;
  if (auto offer = UpdateOffer(d, req->agent_version, req->platform)) {
    o["updateAvailable"] = offer->first;
    o["updateTo"] = offer->second;
  }
  std::string body = DumpJSON(o);
  // The model manifest goes as the bytes its signature covers.
  auto mm = ctx_.store->GetMeta("model_manifest");
  if (!mm) return Internal(mm.error(), "model manifest");
  if (*mm) {
    auto both = ParseJSON(**mm);
    // Parsing the manifest and dumping it again could change its bytes and break the signature, so
    // its text is spliced in. Dropping the final brace and adding a comma works because profiles
    // and generation are present in every reply: {"generation":7,"profiles":[]} becomes
    // {"generation":7,"profiles":[],"modelManifest":...,"modelManifestSig":"..."}. The stored
    // manifest must itself be JSON text, as it goes in unquoted, while the signature is dumped as
    // a string.
    if (both && both->is_object()) {
      body.pop_back();
      body += ",\"modelManifest\":" + GetString(*both, "manifest") +
              ",\"modelManifestSig\":" + DumpJSON(Json(GetString(*both, "sig"))) + "}";
    }
  }
  return HttpResponse::Json(200, std::move(body));
}

// The stored text is passed on without being parsed, so it has to be valid JSON when it is saved.
HttpResponse DeviceApi::GetRegistry(const HttpRequest&, const DeviceRecord&) {
  auto reg = ctx_.store->GetMeta("registry");
  if (!reg) return Internal(reg.error(), "registry");
  return HttpResponse::Json(200, reg->value_or(R"({"version":0,"agents":[]})"));
}

HttpResponse DeviceApi::ReportAudit(const HttpRequest& r, const DeviceRecord& d) {
  auto req = wire::DecodeAudit(r.body);
  if (!req) return BadRequest();
  Touch(d, req->agent_version, req->platform);
  const int64_t now = ctx_.Now();
  // A batch sent again after a lost reply carries the same events: each is keyed by its content
  // and its place among identical events of the batch, so it is stored once.
  std::map<std::string, int> seen;
  std::vector<AuditRecord> records;
  records.reserve(req->events.size());
  for (const auto& e : req->events) {
    const std::string h = Sha256Hex(e.canonical);
    // The counter gives 0 for the first occurrence, so events A, A, B are keyed A-0, A-1 and B-0,
    // and sending that batch again yields the same keys. Without the suffix the second A would be
    // lost as a duplicate of the first.
    const int n = seen[h]++;
    records.push_back({h.substr(0, 40) + "-" + std::to_string(n), e.ts, e.action, e.path, e.reason,
                       e.category, e.threat_level, e.danger, now});
  }
  auto n = ctx_.store->AddAudit(d.id, records);
  if (!n) return Internal(n.error(), "audit");
  if (!req->heartbeat) return Empty();
  Json o = Json::object();
  o["written"] = *n;
  auto offer = UpdateOffer(d, req->agent_version, req->platform);
  // Both members are present even without an offer, as empty strings, whereas GetConfig leaves
  // them out.
  o["updateAvailable"] = offer ? offer->first : "";
  o["updateTo"] = offer ? offer->second : "";
  std::optional<ProfileRecord> profile;
  // The events are already stored by now, so a failed profile lookup does not fail the request;
  // the settings are read as empty instead.
  if (auto p = ctx_.store->GetProfile(d.profile)) profile = std::move(*p);
  o["analyticsCloud"] = GetBool(Settings(profile), "analyticsCloud");
  return Reply(o);
}

// The report stands for the device's whole list, and an empty one is passed on as well. Globs are
// kept as the text of a JSON array in a single column value.
HttpResponse DeviceApi::ReportDiscovery(const HttpRequest& r, const DeviceRecord& d) {
  auto req = wire::DecodeDiscovery(r.body);
  if (!req) return BadRequest();
  std::vector<DiscoveredRecord> list;
  for (const auto& f : *req) {
    Json globs = Json::array();
    for (const auto& g : f.globs) globs.push_back(g);
    list.push_back({f.agent_id, f.label, f.path, f.root, f.uncurated, DumpJSON(globs)});
  }
  if (auto st = ctx_.store->ReplaceDiscovered(d.id, list, ctx_.Now()); !st)
    return Internal(st.error(), "discovery");
  return Empty();
}

// The device id comes from the authenticated record and not from the body, so a device cannot file
// a case under another's name. ts is the time the device reported, received_at the server's own.
HttpResponse DeviceApi::ReportQuarantine(const HttpRequest& r, const DeviceRecord& d) {
  auto q = wire::DecodeQuarantine(r.body);
  if (!q) return BadRequest();
  CaseRecord c;
  c.device_id = d.id;
  c.id = q->id;
  c.ts = q->ts;
  c.path = q->path;
  c.reason = q->reason;
  c.danger = q->danger;
  c.redacted_diff = q->redacted_diff;
  c.original_hash = q->original_hash;
  c.threat_level = q->threat_level;
  c.category = q->category;
  c.grounded = q->grounded;
  c.evidence_hash = q->evidence_hash;
  c.evidence_len = q->evidence_len;
  c.model_variant = q->model_variant;
  c.chunk_index = q->chunk_index;
  c.chunk_count = q->chunk_count;
  c.received_at = ctx_.Now();
  if (auto st = ctx_.store->AddCase(c); !st) return Internal(st.error(), "case");
  slog::Info("case reported").Str("device", d.id).Str("case", c.id).Emit();
  return Empty();
}

// Reading the list acknowledges nothing; the device confirms each decision by its id through
// AckDecision, so a lost reply here loses no decision.
HttpResponse DeviceApi::GetDecisions(const HttpRequest& r, const DeviceRecord& d) {
  if (!wire::DecodeEvaluate(r.body)) return BadRequest();  // any JSON object
  auto list = ctx_.store->PendingDecisions(d.id);
  if (!list) return Internal(list.error(), "decisions");
  Json a = Json::array();
  for (const auto& [id, status] : *list) {
    Json o = Json::object();
    o["id"] = id;
    o["status"] = status;
    a.push_back(std::move(o));
  }
  Json o = Json::object();
  o["decisions"] = std::move(a);
  return Reply(o);
}

HttpResponse DeviceApi::AckDecision(const HttpRequest& r, const DeviceRecord& d) {
  auto a = wire::DecodeAck(r.body);
  if (!a) return BadRequest();
  auto st = ctx_.store->AckDecision(d.id, a->id, a->outcome, ctx_.Now());
  // An unknown id gets 404, which a device can tell apart from a storage failure, where trying
  // again makes sense.
  if (!st)
    return IsNotFound(st.error()) ? HttpResponse::Error(404, "unknown_decision")
                                  : Internal(st.error(), "ack");
  slog::Info("decision acknowledged")
      .Str("device", d.id)
      .Str("case", a->id)
      .Str("outcome", a->outcome)
      .Emit();
  return Empty();
}

HttpResponse DeviceApi::IngestTraining(const HttpRequest& r, const DeviceRecord& d) {
  auto s = wire::DecodeSamples(r.body);
  if (!s) return BadRequest();
  std::vector<SampleRecord> list;
  const int64_t now = ctx_.Now();
  for (auto& x : *s) list.push_back({d.id, x.id, x.ts, std::move(x.body), now});
  auto n = ctx_.store->AddSamples(list);
  if (!n) return Internal(n.error(), "samples");
  Json o = Json::object();
  o["stored"] = *n;
  return Reply(o);
}

HttpResponse DeviceApi::Evaluate(const HttpRequest& r, const DeviceRecord& d) {
  auto req = wire::DecodeEvaluate(r.body);
  if (!req) return BadRequest();
  if (!evaluator_ || !evaluator_->offered()) return HttpResponse::Error(501, "evaluation_not_offered");
  // The count comes after the check that evaluation is offered, so a 501 uses up nothing, and
  // before the evaluator runs, so a failed evaluation still counts. With a limit of 50, a count of
  // 50 passes and 51 gets 429. A limit of zero or less turns the cap off.
  if (limits_.evaluations_per_day > 0) {
    auto n = ctx_.store->CountEvaluation(d.id, Day(ctx_.Now()));
    if (!n) return Internal(n.error(), "evaluation count");
    if (*n > limits_.evaluations_per_day) return HttpResponse::Error(429, "daily_limit");
  }
  auto v = evaluator_->Evaluate(shutdown_, req->path, req->unified);
  if (!v) {
    slog::Warn("evaluation failed").Str("device", d.id).Str("error", v.error().message()).Emit();
    return HttpResponse::Error(502, "evaluator_failed");
  }
  Json o = Json::object();
  o["danger"] = v->danger;
  o["reasoning"] = v->reasoning;
  if (!v->category.empty()) o["category"] = v->category;
  return Reply(o);
}

HttpResponse DeviceApi::DeathPing(const HttpRequest&, const DeviceRecord& d) {
  if (auto st = ctx_.store->MarkUninstalled(d.id, ctx_.Now()); !st) return Internal(st.error(), "death ping");
  slog::Info("device uninstalled itself").Str("device", d.id).Emit();
  return Empty();
}

// The asset name is also the release kind looked up, so the list of accepted names keeps other
// kinds, such as "daemon", out of this route.
HttpResponse DeviceApi::ModelDownload(const HttpRequest& r, const DeviceRecord& d) {
  const std::string asset = r.Query("asset");
  if (asset != "model" && asset != "config-model" && asset != "engine") return BadRequest();
  // Models suit every platform; an engine must match the device's processor.
  auto rel = ctx_.store->LatestRelease(asset, asset == "engine" ? r.Query("platform") : "", d.profile);
  if (!rel) return Internal(rel.error(), "release");
  // The processor is compared only for an engine and only when the device names one; without arch
  // in the query, the latest engine for the platform is returned.
  if (!*rel || (asset == "engine" && !r.Query("arch").empty() && (*rel)->arch != r.Query("arch")))
    return HttpResponse::Error(404, "not_published");
  const ReleaseRecord& x = **rel;
  Json o = Json::object();
  // The address leads to DownloadFile, which runs behind Authed, so the device must send its
  // bearer token there too; the URL itself carries no credential.
  o["url"] = ctx_.public_url + "/files/" + x.sha256;
  o["sha256"] = x.sha256;
  o["expiresAt"] = ctx_.Now() + 3600;
  const bool engine = asset == "engine";
  o[engine ? "engineManifest" : "modelManifest"] = x.manifest;
  o[engine ? "engineSig" : "modelSig"] = x.sig;
  return Reply(o);
}

HttpResponse DeviceApi::DownloadDaemon(const HttpRequest& r, const DeviceRecord& d) {
  auto rel = ctx_.store->DaemonRelease(r.Query("version"), r.Query("platform"));
  if (!rel) return Internal(rel.error(), "release");
  // An empty profile means the release is for all devices. A release limited to another profile
  // gets the same 404 as one that does not exist, so the reply does not reveal it.
  if (!*rel || (!(*rel)->profile.empty() && (*rel)->profile != d.profile))
    return HttpResponse::Error(404, "not_published");
  HttpResponse out;
  out.file = FileBody{ctx_.FilePath((*rel)->sha256)};
  return out;
}

HttpResponse DeviceApi::DownloadFile(const HttpRequest& r, const DeviceRecord& d) {
  const std::string sha = r.path.substr(std::string_view("/files/").size());
  // The name comes from the request path and ends up in a file path, so only 64 lowercase hex
  // digits get through; slashes and dots cannot. It must then also belong to a published release,
  // so a stray file in the directory is not served.
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
    return HttpResponse::Error(404, "not_found");
  auto rel = ctx_.store->ReleaseBySha(sha);
  if (!rel) return Internal(rel.error(), "release");
  if (!*rel || (!(*rel)->profile.empty() && (*rel)->profile != d.profile))
    return HttpResponse::Error(404, "not_found");
  HttpResponse out;
  out.file = FileBody{ctx_.FilePath(sha)};
  return out;
}

}  // namespace wm::server
