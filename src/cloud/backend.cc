/*
 * Builds the JSON body for each backend operation, sends it through HTTP::Post as a
 * bearer-authorised request, and then either drops the reply or decodes it into a record. Post
 * gets the token, sends, writes the ledger line, and only then judges the outcome. Decoders share
 * one Fields object per reply that remembers the first type error, so they read straight through
 * without checking after each member. engine_ is set without a lock, so SetEngineSupport has to
 * come before GetConfig can run on another thread.
 */
#include "cloud/backend.h"

#include <fmt/core.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/timefmt.h"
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

// The error value is the HTTP status itself, so a caller that finds this category on an error can
// read the status back from the code.
class APIStatusCat : public std::error_category {
 public:
  const char* name() const noexcept override { return "backend-http"; }
  std::string message(int s) const override { return fmt::format("http {}", s); }
};

// Reads the known members of a reply in turn and keeps the first type error, which fails the
// whole reply; after it nothing more is read.
class Fields {
 public:
  // After the first error the out parameter is left untouched, so a record may be half filled;
  // Decode discards it.
  template <class T>
  void operator()(const Json& o, std::string_view key, T* out) {
    if (st_) st_ = reader_.Read(o, key, out);
  }
  // The member when it is an object (or array); nullptr when absent, null or after an error.
  const Json* Object(const Json& o, std::string_view key) { return Take(reader_.Object(o, key)); }
  const Json* Array(const Json& o, std::string_view key) { return Take(reader_.Array(o, key)); }
  // Run this before reading members of a value that came from an array or the top level: a
  // non-object fails here, which turns the reads after it into no-ops.
  void Check(const Json& v, std::string_view what) {
    if (st_) st_ = reader_.Check(v, what, JsonWant::kObject);
  }
  const Status& status() const { return st_; }

 private:
  // The reader has already run when this is called, but after an earlier error its result is
  // dropped, so the first error is the one reported. A nullptr does not by itself mean failure, so
  // callers test the pointer and leave the error to status().
  const Json* Take(Result<const Json*> r) {
    if (!st_) return nullptr;
    if (!r) {
      st_ = Fail(r.error());
      return nullptr;
    }
    return *r;
  }
  JsonReader reader_;
  Status st_ = Ok();
};

// fn runs only when the top level is an object. The status is tested again afterwards because fn
// returns its value even when a read inside it failed; that second test keeps a partial record
// from reaching the caller.
template <class T, class Fn>
Result<T> Decode(std::string_view body, const char* what, Fn fn) {
  auto j = ParseJSONNoEcho(body);
  if (!j) return Fail(Error::Wrap(fmt::format("decode {}", what), j.error()));
  Fields f;
  f.Check(*j, what);
  T out{};
  if (f.status()) out = fn(*j, f);
  if (!f.status()) return Fail(Error::Wrap(fmt::format("decode {}", what), f.status().error()));
  return out;
}

// The first four members are sent even when empty. Danger is tested for presence, not value, so a
// score of 0 is still sent while an unset one is left out.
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

// Starting from an array makes an empty list encode as [] rather than null.
Json EventsJson(const std::vector<AuditEvent>& events) {
  Json a = Json::array();
  for (const auto& e : events) a.push_back(EventJson(e));
  return a;
}

// The local score is always sent, the frontier members only when set. Disagree is tested for
// presence, so false goes on the wire and differs from not compared.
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

// For operations whose reply body carries nothing the caller needs: a 200 is success whatever the
// body holds.
Status Discard(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// Error categories compare by address, so everyone has to share this single instance.
const std::error_category& APIStatusCategory() {
  static const APIStatusCat cat;
  return cat;
}

// The daily limit gets a sentence meant for the user, without endpoint or status. Other codes
// give, for example, "/evaluate http 503 ()" when the reply had no error member.
std::string APIError::Message() const {
  if (Code == "daily_limit")
    return "Tageslimit erreicht (2.000 Prüfungen/Gerät) — Schutzpause bis Mitternacht UTC, Änderungen werden "
           "vorsorglich zurückgesetzt.";
  return fmt::format("{} http {} ({})", Endpoint, Status, Code);
}

// Inside APIError, Status is the int member, not the Status result type.
Error APIError::ToError() const { return Error(Message(), std::error_code(Status, APIStatusCategory())); }


// The build fixes which branch exists; within it the processor is probed at run time. An empty
// initialiser means supported, through the defaults of EngineSupport.
EngineSupport DetectEngineSupport() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return {};
  return {false,
          "CPU nicht unterstützt: x86-64 ohne AVX2 (Intel vor Haswell/2013, AMD vor Zen oder "
          "Atom/Celeron/Pentium). "
          "Siehe docs/supported-hardware.md."};
#elif defined(__aarch64__)
  // getauxval returns 0 when the kernel supplies no such entry, which counts as unsupported.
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
  return Decode<Verdict>(body, "verdict", [](const Json& j, Fields& f) {
    Verdict v;
    f(j, "danger", &v.Danger);
    f(j, "reasoning", &v.Reasoning);
    f(j, "category", &v.Category);
    return v;
  });
}

// Capturing body as a view is sound because Decode calls the lambda before it returns.
Result<RemoteConfig> DecodeRemoteConfig(std::string_view body) {
  return Decode<RemoteConfig>(body, "config", [body](const Json& j, Fields& f) {
    RemoteConfig c;
    if (const Json* profiles = f.Array(j, "profiles")) {
      for (const auto& p : *profiles) {
        // A bad profile does not end the loop; the remaining reads do nothing and Decode rejects
        // the whole configuration, so no shortened profile list gets out.
        f.Check(p, "profile");
        RemoteProfile rp;
        f(p, "name", &rp.Name);
        f(p, "paths", &rp.Paths);
        c.Profiles.push_back(std::move(rp));
      }
    }
    if (const Json* th = f.Object(j, "thresholds")) {
      f(*th, "dangerBlock", &c.Thresholds.DangerBlock);
      f(*th, "dangerSafe", &c.Thresholds.DangerSafe);
      f(*th, "evidenceBlockHigh", &c.Thresholds.EvidenceBlockHigh);
    }
    f(j, "pollIntervalSec", &c.PollIntervalSec);
    if (const Json* no = f.Object(j, "notifications")) {
      f(*no, "desktopToasts", &c.Notifications.DesktopToasts);
      f(*no, "agentNotice", &c.Notifications.AgentNotice);
      f(*no, "adminContact", &c.Notifications.AdminContact);
    }
    f(j, "generation", &c.Generation);
    f(j, "autoProtect", &c.AutoProtect);
    f(j, "autoProtectExcludes", &c.AutoProtectExcludes);
    f(j, "protectAllMarkdown", &c.ProtectAllMd);
    f(j, "standdownToken", &c.StanddownToken);
    f(j, "updateAvailable", &c.UpdateAvailable);
    f(j, "updateTo", &c.UpdateTo);
    f(j, "frontierEnabled", &c.FrontierEnabled);
    // Filled locally and assigned only when the object is present, so consumers can tell an absent
    // section from one sent with default values. The same holds for otel, but not for thresholds
    // and notifications, which are plain structs.
    if (const Json* ec = f.Object(j, "externalCheck")) {
      RemoteExternalCheck e;
      f(*ec, "mode", &e.Mode);
      f(*ec, "improve", &e.Improve);
      f(*ec, "verifyTrust", &e.VerifyTrust);
      c.ExternalCheck = std::move(e);
    }
    if (const Json* ot = f.Object(j, "otel")) {
      RemoteOtel o;
      f(*ot, "enabled", &o.Enabled);
      f(*ot, "endpoint", &o.Endpoint);
      f(*ot, "authHeader", &o.AuthHeader);
      f(*ot, "evidenceLevel", &o.EvidenceLevel);
      c.Otel = std::move(o);
    }
    f(j, "collectTraining", &c.CollectTraining);
    // A copy is needed: in GetConfig the body dies when the call returns.
    c.Raw = std::string(body);
    return c;
  });
}

Result<HeartbeatResult> DecodeHeartbeat(std::string_view body) {
  return Decode<HeartbeatResult>(body, "heartbeat", [](const Json& j, Fields& f) {
    HeartbeatResult h;
    f(j, "written", &h.Written);
    f(j, "updateAvailable", &h.UpdateAvailable);
    f(j, "updateTo", &h.UpdateTo);
    f(j, "analyticsCloud", &h.AnalyticsCloud);
    return h;
  });
}

// A reply without a decisions array gives an empty list, not an error.
Result<std::vector<ResolvedDecision>> DecodeDecisions(std::string_view body) {
  return Decode<std::vector<ResolvedDecision>>(body, "decisions", [](const Json& j, Fields& f) {
    std::vector<ResolvedDecision> out;
    if (const Json* decisions = f.Array(j, "decisions")) {
      for (const auto& d : *decisions) {
        f.Check(d, "decision");
        ResolvedDecision r;
        f(d, "id", &r.ID);
        f(d, "status", &r.Status);
        out.push_back(std::move(r));
      }
    }
    return out;
  });
}

// Does not use Decode, since RegistryFromJson does its own checking; the errors are wrapped with
// the same kind of prefix.
Result<discovery::Registry> DecodeRegistry(std::string_view body) {
  auto j = ParseJSONNoEcho(body);
  if (!j) return Fail(Error::Wrap("decode registry", j.error()));
  auto r = discovery::RegistryFromJson(*j);
  if (!r) return Fail(Error::Wrap("decode registry", r.error()));
  return r;
}

// Optional values are sent when present, so grounded=false is kept. Plain numbers are sent when
// not 0: ChunkIndex 0 with ChunkCount 3 yields only chunkCount.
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

// clock is not owned and must outlive this object. tokens must not be null once a base URL is set,
// as Post dereferences it unchecked.
HTTP::HTTP(std::string base_url, std::shared_ptr<TokenSource> tokens, std::shared_ptr<logfile::Writer> egress,
           std::string agent_version, http::Options http_opts, const Clock* clock)
    : base_url_(std::move(base_url)),
      tokens_(std::move(tokens)),
      egress_(std::move(egress)),
      agent_ver_(std::move(agent_version)),
      http_(std::move(http_opts)),
      clock_(clock) {}

// Records the size and hash of the body, never its text; the body "{}" gives bytes=2. A status of
// 0 prints as network-error. A failed write is ignored so that the ledger cannot fail a request.
void HTTP::LogEgress(const std::string& path, const std::string& body, int status) {
  if (!egress_) return;
  (void)egress_->Write(fmt::format("{} endpoint={} bytes={} sha256={} status={}\n",
                                   FormatRFC3339UTC(clock_->Now()), path, body.size(), Sha256Hex(body),
                                   status > 0 ? std::to_string(status) : std::string("network-error")));
}

Result<std::string> HTTP::Post(const Context& ctx, const std::string& path, const std::string& body) {
  // No server configured: nothing is sent, so nothing goes into the ledger either.
  if (base_url_.empty()) return Fail(Error(kNoServer, Errc::kInvalid));
  // Asked for on every request, so the source can renew an expiring token. A failure here returns
  // before the request is sent and leaves no ledger line.
  auto token = tokens_->IDToken(ctx);
  if (!token) return Fail(Error::Wrap("id-token", token.error()));
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  req.body = body;
  req.max_body = kMaxReply;
  auto resp = http_.Do(ctx, req);
  // Logged before the outcome is examined, so transport failures and refused requests are recorded
  // too.
  LogEgress(path, body, resp ? resp->status : 0);
  if (!resp) return Fail(resp.error());
  // Only 200 counts as success; even a 204 ends up as an APIError.
  if (resp->status == 200) {
    if (resp->too_large)
      return Fail(fmt::format("{}: reply larger than {} bytes", path, kMaxReply), Errc::kTooLarge);
    return std::move(resp->body);
  }
  APIError e{path, resp->status, ""};
  if (!resp->too_large) {
    // An error body that is not a JSON object, such as an HTML page, leaves Code empty and the
    // status still gets through.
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

// path is the document's path and travels in the body, unlike the endpoint path given to Post. Any
// failure comes back as an error, never as a default verdict.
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
  // Without SetEngineSupport both engine members are omitted, which keeps unknown apart from
  // unsupported.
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

// Shares its endpoint with ReportAudit and is marked by the heartbeat member. No events are sent
// as null, not []. An undecodable 200 reply is also an error, so a failure does not prove the
// events were not received.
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

// Everything goes into one request with no splitting, so the caller decides the batch size.
Status HTTP::UploadTrainingSamples(const Context& ctx, const std::vector<TrainingSample>& samples) {
  Json a = Json::array();
  for (const auto& s : samples) a.push_back(SampleJson(s));
  Json o = Json::object();
  o["samples"] = std::move(a);
  return Discard(Post(ctx, "/ingestTraining", DumpJSON(o)));
}

// Not part of Client, so callers need the HTTP type itself.
Status HTTP::DeathPing(const Context& ctx) { return Discard(Post(ctx, "/deviceDeathPing", "{}")); }

}  // namespace wm::backend
