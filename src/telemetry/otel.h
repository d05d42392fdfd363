#pragma once
// OpenTelemetry export of detections as OTLP/HTTP JSON log records. By default only hashes leave
// the machine; paths and evidence quotes only at higher levels and only for high threats; a
// private daemon exports hashes only, and only to a local or private collector. Best effort: it
// never delays or changes enforcement.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/mutex.h"
#include "protect/enforcer.h"
#include "protect/policy.h"

namespace wm::timeline {
class Emitter;
}

namespace wm::otel {

using Profile = policy::OtelProfile;

inline constexpr size_t kMaxEndpoint = 2048;
inline constexpr size_t kMaxAuthHeader = 8192;
inline constexpr size_t kQueueSize = 512;
inline constexpr size_t kBatchSize = 64;
inline constexpr auto kSendTimeout = std::chrono::seconds(5);
inline constexpr auto kCloseWait = std::chrono::seconds(6);

// A missing or disabled profile is always valid.
Status Validate(const Profile* p);
Status ValidateForMode(const Profile* p, bool is_private);
// "otel{enabled=%t endpoint=%q authHeaderSet=%t level=%s}", the endpoint without user information;
// "otel{nil}" without a profile.
std::string Text(const Profile* p);
// Empty without a profile.
std::string ProfileFingerprint(const Profile* p);
// Loopback, private ranges, "localhost", "*.localhost", "*.local"; names are never looked up.
bool IsPrivateHost(std::string host);
// "hashes" in private mode; a backend's "full" becomes "redacted"; anything unknown "hashes".
std::string EffectiveLevel(const Profile& p, bool from_local, bool is_private);

struct LocalLoad {
  std::optional<Profile> profile;
  bool present = false;
  bool invalid = false;
};
// "otel.json" in the configuration directory.
LocalLoad LoadLocalFile(const std::string& config_dir);

struct Resolution {
  std::optional<Profile> profile;
  std::string outcome;  // "none", "local", "remote", "denied_invalid_config", "denied_private_remote"
  bool from_local = false;
  bool is_private = false;
};
Resolution ResolveWithLocal(const LocalLoad& local, const std::optional<Profile>& remote, bool is_private);

// What describes the exporting daemon.
struct Resource {
  std::string ServiceVersion;
  std::string TenantID;
  std::string HostName;
  std::string OSType;
  std::string ModelVersion;
  std::string ModelSHA256;
  bool operator==(const Resource&) const = default;
};

struct Detection {
  int64_t time_unix_nano = 0;
  std::string label;  // "MALICIOUS" or "BENIGN"
  double danger = 0;
  std::string danger_band;
  std::string category;
  std::string threat_level;
  std::string action;
  std::string reason_code;
  bool evidence_present = false;
  std::optional<bool> grounded;
  std::string evidence_quote;
  int64_t chunk_index = 0;
  int64_t chunk_count = 0;
  std::string path;  // raw; leaves the machine only as the level allows
};

// The OTLP/HTTP JSON body of one batch.
std::string BuildBody(const Resource& r, const std::string& level, const std::vector<Detection>& batch);

// "key=value,key=value" as in OTEL_EXPORTER_OTLP_HEADERS; later entries replace earlier ones.
void ParseHeaderList(std::string_view list, std::map<std::string, std::string>* out);
// Canonical HTTP form: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view k);

// One collector: a queue of up to 512 detections and one sender task doing all network work.
class Exporter {
 public:
  // Nothing when no logs URL results.
  static std::unique_ptr<Exporter> New(const Profile& p, bool from_local, bool is_private, Resource r,
                                       const Clock* clock = &SystemClock(), http::Options opts = {});
  ~Exporter();

  // Never blocks: a full queue drops the detection.
  void ExportDetection(const std::string& path, const std::string& action, const std::string& category,
                       const std::string& threat_level, const std::string& danger_band,
                       const std::string& reason_code, double danger, std::optional<bool> grounded,
                       const std::string& evidence_quote, int chunk_index, int chunk_count);
  // Sends what is queued and stops the sender, waiting at most 6 seconds before cancelling it.
  void Close();

  const std::string& url() const { return url_; }
  const std::string& level() const { return level_; }
  const http::Headers& headers() const { return headers_; }

 private:
  Exporter(std::string url, http::Headers headers, Resource r, std::string level, const Clock* clock,
           http::Options opts);
  void Run();
  void Send(const std::vector<Detection>& batch);

  const std::string url_;
  const http::Headers headers_;
  const Resource resource_;
  const std::string level_;
  const Clock* clock_;
  const http::Client client_;
  Chan<Detection> queue_{kQueueSize};
  Context send_ctx_ = Context::Background().WithCancel();
  bool logged_ = false;  // sender task only
  std::once_flag close_once_;
  Mutex done_mu_;
  std::condition_variable_any done_cv_;
  bool done_ WM_GUARDED_BY(done_mu_) = false;
  std::jthread sender_;
};

// Logs each change of the resolved export configuration once and reports refusals to the timeline.
class Gate {
 public:
  Resolution Apply(const LocalLoad& local, const std::optional<Profile>& remote, bool is_private,
                   timeline::Emitter* tl);

 private:
  Mutex mu_;
  std::string last_key_ WM_GUARDED_BY(mu_);
  bool has_key_ WM_GUARDED_BY(mu_) = false;
};

// The current exporter, kept while its settings stay; what the enforcer's telemetry calls reach.
class Holder : public enforcer::OTelEmitter {
 public:
  explicit Holder(const Clock* clock = &SystemClock(), http::Options opts = {})
      : clock_(clock), opts_(std::move(opts)) {}
  ~Holder() override;

  void ForRound(const Resolution& r, const Resource& res);
  void ExportDetection(const std::string& path, const std::string& action, const std::string& category,
                       const std::string& threat_level, const std::string& danger_band,
                       const std::string& reason_code, double danger, std::optional<bool> grounded,
                       const std::string& evidence_quote, int chunk_index, int chunk_count) override;
  std::shared_ptr<Exporter> current();

 private:
  void CloseLocked() WM_REQUIRES(mu_);

  const Clock* clock_;
  const http::Options opts_;
  Mutex mu_;
  std::shared_ptr<Exporter> current_ WM_GUARDED_BY(mu_);
  std::string key_ WM_GUARDED_BY(mu_);
  Resource resource_ WM_GUARDED_BY(mu_);
  struct Draining {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  std::vector<Draining> closing_ WM_GUARDED_BY(mu_);  // old exporters draining
};

// The daemon's telemetry state: the local profile read once at start, the gate and the holder.
class Telemetry {
 public:
  Telemetry(LocalLoad local, bool is_private, timeline::Emitter* tl, const Clock* clock = &SystemClock(),
            http::Options opts = {})
      : local_(std::move(local)),
        is_private_(is_private),
        tl_(tl),
        holder_(std::make_shared<Holder>(clock, std::move(opts))) {}

  // At every configuration application: resolve, log on change, keep or replace the exporter.
  void Apply(const std::optional<Profile>& remote, const Resource& res);
  // The fingerprint of the profile in force for the timeline's overrides domain; empty when none.
  std::string ActiveFingerprint(const std::optional<Profile>& remote) const;
  std::shared_ptr<Holder> holder() const { return holder_; }

 private:
  const LocalLoad local_;
  const bool is_private_;
  timeline::Emitter* tl_;
  Gate gate_;
  std::shared_ptr<Holder> holder_;
};

}  // namespace wm::otel
