#pragma once
// The management backend as the device sees it: the Client operations, their wire records, and
// HTTP, the one implementation, which leaves a line in the egress ledger for every request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "discovery/registry.h"
#include "protect/policy.h"
#include "telemetry/training.h"

namespace wm::logfile {
class Writer;
}

namespace wm::backend {

// Hands out the device's current identity token.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> IDToken(const Context& ctx) = 0;
};

struct Verdict {
  double Danger = 0;
  std::string Reasoning;
  std::string Category;
};

// The sub-records of the configuration reply have the policy configuration's shape.
using RemoteProfile = policy::Profile;
using RemoteThresholds = policy::ThresholdsConfig;
using RemoteNotifications = policy::NotificationsConfig;
using RemoteExternalCheck = policy::ExternalCheckConfig;
using RemoteOtel = policy::OtelProfile;

// Reply of "/getConfig". The raw object is kept so that members this client does not model yet
// (the model manifest) reach whoever needs them.
struct RemoteConfig {
  std::vector<RemoteProfile> Profiles;
  RemoteThresholds Thresholds;
  int64_t PollIntervalSec = 0;
  RemoteNotifications Notifications;
  int64_t Generation = 0;
  std::optional<bool> AutoProtect;
  std::vector<std::string> AutoProtectExcludes;
  std::optional<bool> ProtectAllMd;
  std::string StanddownToken;
  std::string UpdateAvailable;
  std::string UpdateTo;
  bool FrontierEnabled = false;
  std::optional<RemoteExternalCheck> ExternalCheck;
  std::optional<RemoteOtel> Otel;
  bool CollectTraining = false;
  std::string Raw;  // the reply body as received
};

struct AuditEvent {
  std::string TS, Action, Path, Reason;
  std::string Category;
  std::optional<double> Danger;
  std::string ThreatLevel;
};

struct HeartbeatResult {
  int64_t Written = 0;
  std::string UpdateAvailable;
  std::string UpdateTo;
  bool AnalyticsCloud = false;
};

struct QuarantineReport {
  std::string ID, TS, Path, Reason;
  std::optional<double> Danger;
  std::string RedactedDiff;
  std::string OriginalHash;
  std::string ThreatLevel;
  std::string Category;
  std::optional<bool> Grounded;
  std::string EvidenceHash;
  int64_t EvidenceLen = 0;
  std::string ModelVariant;
  int64_t ChunkIndex = 0;
  int64_t ChunkCount = 0;
};

struct ResolvedDecision {
  std::string ID;
  std::string Status;
};

// The spool's sample is what goes on the wire.
using TrainingSample = training::Sample;

class Client {
 public:
  virtual ~Client() = default;
  virtual Status AckDecision(const Context& ctx, const std::string& id, const std::string& outcome) = 0;
  virtual Result<Verdict> Evaluate(const Context& ctx, const std::string& path,
                                   const std::string& unified) = 0;
  virtual Result<RemoteConfig> GetConfig(const Context& ctx) = 0;
  virtual Result<std::vector<ResolvedDecision>> GetDecisions(const Context& ctx) = 0;
  virtual Result<discovery::Registry> GetRegistry(const Context& ctx) = 0;
  virtual Result<HeartbeatResult> Heartbeat(const Context& ctx, const std::vector<AuditEvent>& events) = 0;
  virtual Status ReportAudit(const Context& ctx, const std::vector<AuditEvent>& events) = 0;
  virtual Status ReportDiscovered(const Context& ctx, const std::vector<discovery::Found>& list) = 0;
  virtual Status ReportQuarantine(const Context& ctx, const QuarantineReport& report) = 0;
  virtual Status UploadTrainingSamples(const Context& ctx, const std::vector<TrainingSample>& samples) = 0;
};

// A reply other than 200. Its Error carries the status as its code, in APIStatusCategory.
struct APIError {
  std::string Endpoint;
  int Status = 0;
  std::string Code;  // the reply's "error" member, empty without one

  std::string Message() const;
  Error ToError() const;
};
const std::error_category& APIStatusCategory();

// Whether this processor can run the inference engine, with the reason it cannot.
struct EngineSupport {
  bool Supported = true;
  std::string Reason;
};
EngineSupport DetectEngineSupport();

// The error of every request while no server is configured.
inline constexpr char kNoServer[] = "no management server configured";

// Largest reply body read from the backend.
inline constexpr size_t kMaxReply = 8u << 20;
// The ledger's rotation limit.
inline constexpr int64_t kEgressMax = 2097152;

class HTTP final : public Client {
 public:
  // egress may be null (no ledger). http_opts lets tests trust their own CA.
  HTTP(std::string base_url, std::shared_ptr<TokenSource> tokens, std::shared_ptr<logfile::Writer> egress,
       std::string agent_version, http::Options http_opts = {}, const Clock* clock = &SystemClock());

  void SetEngineSupport(EngineSupport s) { engine_ = std::move(s); }

  Status AckDecision(const Context& ctx, const std::string& id, const std::string& outcome) override;
  Result<Verdict> Evaluate(const Context& ctx, const std::string& path, const std::string& unified) override;
  Result<RemoteConfig> GetConfig(const Context& ctx) override;
  Result<std::vector<ResolvedDecision>> GetDecisions(const Context& ctx) override;
  Result<discovery::Registry> GetRegistry(const Context& ctx) override;
  Result<HeartbeatResult> Heartbeat(const Context& ctx, const std::vector<AuditEvent>& events) override;
  Status ReportAudit(const Context& ctx, const std::vector<AuditEvent>& events) override;
  Status ReportDiscovered(const Context& ctx, const std::vector<discovery::Found>& list) override;
  Status ReportQuarantine(const Context& ctx, const QuarantineReport& report) override;
  Status UploadTrainingSamples(const Context& ctx, const std::vector<TrainingSample>& samples) override;
  Status DeathPing(const Context& ctx);

 private:
  // The reply body on 200, an error otherwise.
  Result<std::string> Post(const Context& ctx, const std::string& path, const std::string& body);
  void LogEgress(const std::string& path, const std::string& body, int status);

  const std::string base_url_;
  const std::shared_ptr<TokenSource> tokens_;
  const std::shared_ptr<logfile::Writer> egress_;
  const std::string agent_ver_;
  std::optional<EngineSupport> engine_;
  const http::Client http_;
  const Clock* clock_;
};

// Reply decoders (also the fuzz targets' entry points). Unknown keys are ignored; a known key of the
// wrong type fails the whole reply.
Result<Verdict> DecodeVerdict(std::string_view body);
Result<RemoteConfig> DecodeRemoteConfig(std::string_view body);
Result<HeartbeatResult> DecodeHeartbeat(std::string_view body);
Result<std::vector<ResolvedDecision>> DecodeDecisions(std::string_view body);
Result<discovery::Registry> DecodeRegistry(std::string_view body);

// The JSON bodies, exposed for the wire tests.
std::string EncodeQuarantineReport(const QuarantineReport& r);
std::string EncodeAuditEvents(const std::vector<AuditEvent>& events);

}  // namespace wm::backend
