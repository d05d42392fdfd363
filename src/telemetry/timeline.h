#pragma once
// A local, append-only record of detections and of changes to the remotely steerable state
// (model, dual-mode settings, registry overrides, pause). State events are written only when a
// domain's fingerprint changes; a persistent limiter caps all events at 60 per hour. Never blocks
// protection: every failure drops the event.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "protect/enforcer.h"

namespace wm::policy {
struct Config;
}

namespace wm::timeline {

struct Event {
  uint64_t Seq = 0;
  int64_t TS = 0;
  std::string Domain;  // "detection", "model", "dual_mode", "overrides", "pause"
  std::string Type;    // "detected", "active", "applied", "error"
  std::string Fingerprint;
  std::string ErrorCode;
  int64_t Count = 0;
  std::string ThreatLevel;
  std::string DangerBand;
  std::string Category;
  std::string Action;
  std::optional<bool> Grounded;
  std::string EvidenceHash;
  int64_t EvidenceLen = 0;
};

std::string EventJSON(const Event& e);

inline constexpr int64_t kRotateSize = 5242880;
inline constexpr size_t kMaxLine = 1048576;
inline constexpr int64_t kMaxEvents = 60;
inline constexpr int64_t kWindowSec = 3600;

// "events.jsonl" with one previous generation; sequence numbers continue across restarts.
class Writer {
 public:
  static Result<std::unique_ptr<Writer>> Open(const std::string& dir);
  ~Writer();
  // Stamps the next sequence number (and now when e has no time) and appends.
  Status Append(Event e, int64_t now);
  uint64_t last_seq();

 private:
  Writer(std::string path, uint64_t seq) : path_(std::move(path)), seq_(seq) {}
  // The appending descriptor of the current generation, opened when missing.
  Result<int> Current() WM_REQUIRES(mu_);
  void CloseCurrent() WM_REQUIRES(mu_);

  const std::string path_;
  Mutex mu_;
  uint64_t seq_ WM_GUARDED_BY(mu_);
  // Kept open between appends: a detection costs one write, not an open and a close.
  int fd_ WM_GUARDED_BY(mu_) = -1;
};

// A fixed window of 60 events per hour over all domains, kept in "ratelimit.state".
// The emitter is the file's only writer: the state is read once and then kept in memory, and each
// allowed event rewrites the file in place with one write of a fixed-size record.
class RateLimiter {
 public:
  explicit RateLimiter(std::string path) : path_(std::move(path)) {}
  ~RateLimiter();
  bool Allow(int64_t now);

 private:
  bool Save(int64_t start, int64_t count) WM_REQUIRES(mu_);

  const std::string path_;
  Mutex mu_;
  bool loaded_ WM_GUARDED_BY(mu_) = false;
  int64_t start_ WM_GUARDED_BY(mu_) = 0;
  int64_t count_ WM_GUARDED_BY(mu_) = 0;
  int fd_ WM_GUARDED_BY(mu_) = -1;
};

// Fingerprint: SHA-256 of the parts joined by zero bytes, first 8 bytes as 16 hex digits.
std::string Fingerprint(const std::vector<std::string>& parts);
std::string FingerprintDualMode(const std::string& mode, bool frontier, std::vector<std::string> verify_trust,
                                bool improve);
struct OverridePair {
  std::string ID;
  std::vector<std::string> Globs;
};
std::string FingerprintOverrides(std::vector<OverridePair> pairs);

struct DomainFingerprints {
  std::string DualMode;
  std::string Overrides;
  int64_t OverrideCount = 0;
};
// otel_profile_fp is the fingerprint of the configured OpenTelemetry profile, empty when none.
DomainFingerprints ConfigDomainFingerprints(const policy::Config& cfg, const std::string& otel_profile_fp);

// "0-15", "16-60", "61-84" or "85-99".
std::string DangerBand(double danger);

class Emitter : public enforcer::TimelineEmitter {
 public:
  // Without a usable directory every operation does nothing.
  Emitter(const std::string& dir, std::function<int64_t()> clock);

  void Detection(const std::string& path_hash, const std::string& threat_level,
                 const std::string& danger_band, const std::string& category, const std::string& action,
                 std::optional<bool> grounded, const std::string& evidence_quote) override;
  // A state event, only when fp differs from the domain's recorded fingerprint.
  void Sync(const std::string& domain, const std::string& fp, const std::string& type, int64_t count);
  // Through the limiter but without fingerprint state (the OpenTelemetry gate's refusal).
  void EmitError(const std::string& domain, const std::string& fp, const std::string& code);

  // The loaded model (hash, variant); empty until one is loaded.
  void SetModelIdentity(std::string hash, std::string variant);
  std::pair<std::string, std::string> ModelIdentity() const;

  bool enabled() const { return writer_ != nullptr; }

 private:
  bool Emit(Event e);

  std::unique_ptr<Writer> writer_;
  std::unique_ptr<RateLimiter> limiter_;
  std::string fp_path_;
  std::function<int64_t()> clock_;
  // Lock order: sync_mu_ before fp_mu_.
  Mutex sync_mu_;
  Mutex fp_mu_;
  std::map<std::string, std::string> fps_ WM_GUARDED_BY(fp_mu_);
  mutable Mutex model_mu_;
  std::string model_hash_ WM_GUARDED_BY(model_mu_);
  std::string model_variant_ WM_GUARDED_BY(model_mu_);
};

// The emitter's clock from a Clock: Unix seconds.
std::function<int64_t()> UnixSeconds(const Clock* clock = &SystemClock());

// The pause flag: "standdown.state" in the data directory holds "paused".
bool Paused(const std::string& data_dir);

// After every configuration application: model (when known), dual mode, overrides, pause.
void SyncDomains(Emitter& em, const std::string& model_hash, const std::string& model_variant, bool paused,
                 const policy::Config& cfg, const std::string& otel_profile_fp);

// The events of "events.jsonl.1" followed by those of "events.jsonl"; unparsable lines skipped.
Result<std::vector<Event>> ReadAll(const std::string& dir);
std::string Render(const std::vector<Event>& events, int64_t now);

}  // namespace wm::timeline
