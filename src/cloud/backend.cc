#include "cloud/backend.h"

#include <fmt/core.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/gofmt.h"
#include "core/json.h"
#include "core/sha256.h"
#include "discovery/registry_json.h"
#include "telemetry/logfile.h"

namespace wm::backend {

namespace {

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
constexpr const char* kPlatform = "linux-arm64";
#else
constexpr const char* kArch = "amd64";
constexpr const char* kPlatform = "linux-amd64";
#endif

class APIStatusCat : public std::error_category {
 public:
  const char* name() const noexcept override { return "backend-http"; }
  std::string message(int s) const override { return fmt::format("http {}", s); }
};

// Reads a known member when present and not null; a value of another type throws, which the
// decoder's edge turns into an error for the whole reply.
template <class T>
void Field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}
template <class T>
void Field(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

void RequireObject(const Json& j, const char* what) {
  if (!j.is_object())
    throw nlohmann::detail::type_error::create(302, fmt::format("{} is not an object", what), &j);
}

template <class T, class Fn>
Result<T> Decode(std::string_view body, const char* what, Fn fn) {
  auto j = ParseJSONNoEcho(body);
  if (!j) return Fail(Error::Wrap(fmt::format("decode {}", what), j.error()));
  try {
    RequireObject(*j, what);
    return fn(*j);
  } catch (const std::exception& e) {
    return Fail(fmt::format("decode {}: {}", what, e.what()), Errc::kInvalid);
  }
}

Json EventJson(const AuditEvent& e) {
  Json o = Json::object();
  o["ts"] = e.TS;
  o["action"] = e.Action;
  o["path"] = e.Path;
  o["reason"] = e.Reason;
  if (!e.Category.empty()) o["category"] = e.Category;
  if (e.Danger) o["danger"] = *e.Danger;
  if (!e.ThreatLevel.empty()) o["threatLevel"] = e.ThreatLevel;
  return o;
}

Json EventsJson(const std::vector<AuditEvent>& events) {
  Json a = Json::array();
  for (const auto& e : events) a.push_back(EventJson(e));
  return a;
}

Json SampleJson(const TrainingSample& s) {
  Json o = Json::object();
  o["id"] = s.ID;
  o["ts"] = s.TS;
  o["path"] = s.Path;
  o["added"] = s.Added;
  o["action"] = s.Action;
  o["source"] = s.Source;
  o["localDanger"] = s.LocalDanger;
  if (!s.LocalCategory.empty()) o["localCategory"] = s.LocalCategory;
  if (s.FrontierDanger) o["frontierDanger"] = *s.FrontierDanger;
  if (!s.FrontierCategory.empty()) o["frontierCategory"] = s.FrontierCategory;
  if (s.Disagree) o["disagree"] = *s.Disagree;
  return o;
}

Status Discard(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

const std::error_category& APIStatusCategory() {
  static const APIStatusCat cat;
  return cat;
}

std::string APIError::Message() const {
  if (Code == "daily_limit")
    return "Tageslimit erreicht (2.000 Prüfungen/Gerät) — Schutzpause bis Mitternacht UTC, Änderungen werden "
           "vorsorglich zurückgesetzt.";
  return fmt::format("{} http {} ({})", Endpoint, Status, Code);
}

Error APIError::ToError() const { return Error(Message(), std::error_code(Status, APIStatusCategory())); }

int APIStatus(const Error& e) { return e.code().category() == APIStatusCategory() ? e.code().value() : 0; }

EngineSupport DetectEngineSupport() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return {};
  return {false,
          "CPU nicht unterstützt: x86-64 ohne AVX2 (Intel vor Haswell/2013, AMD vor Zen oder "
          "Atom/Celeron/Pentium). "
          "Siehe docs/supported-hardware.md."};
#elif defined(__aarch64__)
  if (getauxval(AT_HWCAP2) & HWCAP2_I8MM) return {};
  return {
      false,
      "CPU nicht unterstützt: ARM64 ohne i8mm (Int8-Matmul) — z. B. Apple M1, AWS Graviton 2, Ampere Altra. "
      "Siehe docs/supported-hardware.md."};
#else
  return {false, "CPU nicht unterstützt"};
#endif
}

Result<Verdict> DecodeVerdict(std::string_view body) {
  return Decode<Verdict>(body, "verdict", [](const Json& j) {
    Verdict v;
    Field(j, "danger", v.Danger);
    Field(j, "reasoning", v.Reasoning);
    Field(j, "category", v.Category);
    return v;
  });
}

Result<RemoteConfig> DecodeRemoteConfig(std::string_view body) {
  return Decode<RemoteConfig>(body, "config", [body](const Json& j) {
    RemoteConfig c;
    if (auto it = j.find("profiles"); it != j.end() && !it->is_null()) {
      for (const auto& p : it->get_ref<const Json::array_t&>()) {
        RequireObject(p, "profile");
        RemoteProfile rp;
        Field(p, "name", rp.Name);
        Field(p, "paths", rp.Paths);
        c.Profiles.push_back(std::move(rp));
      }
    }
    if (auto it = j.find("thresholds"); it != j.end() && !it->is_null()) {
      RequireObject(*it, "thresholds");
      Field(*it, "dangerBlock", c.Thresholds.DangerBlock);
      Field(*it, "dangerSafe", c.Thresholds.DangerSafe);
      Field(*it, "evidenceBlockHigh", c.Thresholds.EvidenceBlockHigh);
    }
    Field(j, "pollIntervalSec", c.PollIntervalSec);
    if (auto it = j.find("notifications"); it != j.end() && !it->is_null()) {
      RequireObject(*it, "notifications");
      Field(*it, "desktopToasts", c.Notifications.DesktopToasts);
      Field(*it, "agentNotice", c.Notifications.AgentNotice);
      Field(*it, "adminContact", c.Notifications.AdminContact);
    }
    Field(j, "generation", c.Generation);
    Field(j, "autoProtect", c.AutoProtect);
    Field(j, "autoProtectExcludes", c.AutoProtectExcludes);
    Field(j, "protectAllMarkdown", c.ProtectAllMd);
    Field(j, "standdownToken", c.StanddownToken);
    Field(j, "updateAvailable", c.UpdateAvailable);
    Field(j, "updateTo", c.UpdateTo);
    Field(j, "frontierEnabled", c.FrontierEnabled);
    if (auto it = j.find("externalCheck"); it != j.end() && !it->is_null()) {
      RequireObject(*it, "externalCheck");
      RemoteExternalCheck e;
      Field(*it, "mode", e.Mode);
      Field(*it, "improve", e.Improve);
      Field(*it, "verifyTrust", e.VerifyTrust);
      c.ExternalCheck = std::move(e);
    }
    if (auto it = j.find("otel"); it != j.end() && !it->is_null()) {
      RequireObject(*it, "otel");
      RemoteOtel o;
      Field(*it, "enabled", o.Enabled);
      Field(*it, "endpoint", o.Endpoint);
      Field(*it, "authHeader", o.AuthHeader);
      Field(*it, "evidenceLevel", o.EvidenceLevel);
      c.Otel = std::move(o);
    }
    Field(j, "collectTraining", c.CollectTraining);
    c.Raw = std::string(body);
    return c;
  });
}

Result<HeartbeatResult> DecodeHeartbeat(std::string_view body) {
  return Decode<HeartbeatResult>(body, "heartbeat", [](const Json& j) {
    HeartbeatResult h;
    Field(j, "written", h.Written);
    Field(j, "updateAvailable", h.UpdateAvailable);
    Field(j, "updateTo", h.UpdateTo);
    Field(j, "analyticsCloud", h.AnalyticsCloud);
    return h;
  });
}

Result<std::vector<ResolvedDecision>> DecodeDecisions(std::string_view body) {
  return Decode<std::vector<ResolvedDecision>>(body, "decisions", [](const Json& j) {
    std::vector<ResolvedDecision> out;
    auto it = j.find("decisions");
    if (it == j.end() || it->is_null()) return out;
    for (const auto& d : it->get_ref<const Json::array_t&>()) {
      RequireObject(d, "decision");
      ResolvedDecision r;
      Field(d, "id", r.ID);
      Field(d, "status", r.Status);
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<discovery::Registry> DecodeRegistry(std::string_view body) {
  auto j = ParseJSONNoEcho(body);
  if (!j) return Fail(Error::Wrap("decode registry", j.error()));
  auto r = discovery::RegistryFromJson(*j);
  if (!r) return Fail(Error::Wrap("decode registry", r.error()));
  return r;
}

std::string EncodeQuarantineReport(const QuarantineReport& r) {
  Json o = Json::object();
  o["id"] = r.ID;
  o["ts"] = r.TS;
  o["path"] = r.Path;
  o["reason"] = r.Reason;
  if (r.Danger) o["danger"] = *r.Danger;
  o["redactedDiff"] = r.RedactedDiff;
  o["originalHash"] = r.OriginalHash;
  if (!r.ThreatLevel.empty()) o["threatLevel"] = r.ThreatLevel;
  if (!r.Category.empty()) o["category"] = r.Category;
  if (r.Grounded) o["grounded"] = *r.Grounded;
  if (!r.EvidenceHash.empty()) o["evidenceHash"] = r.EvidenceHash;
  if (r.EvidenceLen != 0) o["evidenceLen"] = r.EvidenceLen;
  if (!r.ModelVariant.empty()) o["modelVariant"] = r.ModelVariant;
  if (r.ChunkIndex != 0) o["chunkIndex"] = r.ChunkIndex;
  if (r.ChunkCount != 0) o["chunkCount"] = r.ChunkCount;
  return DumpJSON(o);
}

std::string EncodeAuditEvents(const std::vector<AuditEvent>& events) {
  Json o = Json::object();
  o["events"] = EventsJson(events);
  return DumpJSON(o);
}

HTTP::HTTP(std::string base_url, std::shared_ptr<TokenSource> tokens, std::shared_ptr<logfile::Writer> egress,
           std::string agent_version, http::Options http_opts, const Clock* clock)
    : base_url_(std::move(base_url)),
      tokens_(std::move(tokens)),
      egress_(std::move(egress)),
      agent_ver_(std::move(agent_version)),
      http_(std::move(http_opts)),
      clock_(clock) {}

void HTTP::LogEgress(const std::string& path, const std::string& body, int status) {
  if (!egress_) return;
  (void)egress_->Write(fmt::format("{} endpoint={} bytes={} sha256={} status={}\n",
                                   FormatRFC3339UTC(clock_->Now()), path, body.size(), Sha256Hex(body),
                                   status > 0 ? std::to_string(status) : std::string("network-error")));
}

Result<std::string> HTTP::Post(const Context& ctx, const std::string& path, const std::string& body) {
  auto token = tokens_->IDToken(ctx);
  if (!token) return Fail(Error::Wrap("id-token", token.error()));
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  req.body = body;
  req.max_body = kMaxReply;
  auto resp = http_.Do(ctx, req);
  LogEgress(path, body, resp ? resp->status : 0);
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) {
    if (resp->too_large)
      return Fail(fmt::format("{}: reply larger than {} bytes", path, kMaxReply), Errc::kTooLarge);
    return std::move(resp->body);
  }
  APIError e{path, resp->status, ""};
  if (!resp->too_large) {
    if (auto j = ParseJSONNoEcho(resp->body); j && j->is_object()) e.Code = GetString(*j, "error");
  }
  return Fail(e.ToError());
}

Status HTTP::AckDecision(const Context& ctx, const std::string& id, const std::string& outcome) {
  Json o = Json::object();
  o["id"] = id;
  o["outcome"] = outcome;
  return Discard(Post(ctx, "/ackDecision", DumpJSON(o)));
}

Result<Verdict> HTTP::Evaluate(const Context& ctx, const std::string& path, const std::string& unified) {
  Json o = Json::object();
  o["path"] = path;
  o["unified"] = unified;
  auto r = Post(ctx, "/evaluate", DumpJSON(o));
  if (!r) return Fail(r.error());
  return DecodeVerdict(*r);
}

Result<RemoteConfig> HTTP::GetConfig(const Context& ctx) {
  Json o = Json::object();
  if (!agent_ver_.empty()) o["agentVersion"] = agent_ver_;
  o["arch"] = kArch;
  if (engine_) {
    o["engineSupported"] = engine_->Supported;
    if (!engine_->Supported && !engine_->Reason.empty()) o["engineUnsupportedReason"] = engine_->Reason;
  }
  o["platform"] = kPlatform;
  auto r = Post(ctx, "/getConfig", DumpJSON(o));
  if (!r) return Fail(r.error());
  return DecodeRemoteConfig(*r);
}

Result<std::vector<ResolvedDecision>> HTTP::GetDecisions(const Context& ctx) {
  auto r = Post(ctx, "/getDecisions", "{}");
  if (!r) return Fail(r.error());
  return DecodeDecisions(*r);
}

Result<discovery::Registry> HTTP::GetRegistry(const Context& ctx) {
  auto r = Post(ctx, "/getAgentRegistry", "{}");
  if (!r) return Fail(r.error());
  return DecodeRegistry(*r);
}

Result<HeartbeatResult> HTTP::Heartbeat(const Context& ctx, const std::vector<AuditEvent>& events) {
  Json o = Json::object();
  if (!agent_ver_.empty()) o["agentVersion"] = agent_ver_;
  o["events"] = events.empty() ? Json(nullptr) : EventsJson(events);
  o["heartbeat"] = true;
  o["platform"] = kPlatform;
  auto r = Post(ctx, "/reportAudit", DumpJSON(o));
  if (!r) return Fail(r.error());
  return DecodeHeartbeat(*r);
}

Status HTTP::ReportAudit(const Context& ctx, const std::vector<AuditEvent>& events) {
  return Discard(Post(ctx, "/reportAudit", EncodeAuditEvents(events)));
}

Status HTTP::ReportDiscovered(const Context& ctx, const std::vector<discovery::Found>& list) {
  Json a = Json::array();
  for (const auto& f : list) a.push_back(discovery::ToJson(f));
  Json o = Json::object();
  o["discovered"] = std::move(a);
  return Discard(Post(ctx, "/reportDiscovery", DumpJSON(o)));
}

Status HTTP::ReportQuarantine(const Context& ctx, const QuarantineReport& report) {
  return Discard(Post(ctx, "/reportQuarantine", EncodeQuarantineReport(report)));
}

Status HTTP::UploadTrainingSamples(const Context& ctx, const std::vector<TrainingSample>& samples) {
  Json a = Json::array();
  for (const auto& s : samples) a.push_back(SampleJson(s));
  Json o = Json::object();
  o["samples"] = std::move(a);
  return Discard(Post(ctx, "/ingestTraining", DumpJSON(o)));
}

Status HTTP::DeathPing(const Context& ctx) { return Discard(Post(ctx, "/deviceDeathPing", "{}")); }

}  // namespace wm::backend
