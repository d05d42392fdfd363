#pragma once
// The device requests as the daemon's client sends them, decoded strictly: a body that is not
// valid UTF-8 or not a JSON object, or a known member of the wrong type, is refused whole. Unknown
// members are ignored. These decoders are the fuzz targets' entry points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wm::server::wire {

struct DetectedPath {
  std::string label, path;
};
struct EnrollRequest {
  std::string agent_version, app_id, code, platform;
  std::vector<DetectedPath> detected;
};
struct ConfigRequest {
  std::string agent_version, arch, platform, engine_unsupported_reason;
  std::optional<bool> engine_supported;
};
struct AuditEvent {
  std::string ts, action, path, reason, category, threat_level;
  std::optional<double> danger;
  std::string canonical;  // the event re-encoded, for de-duplication
};
struct AuditRequest {
  std::vector<AuditEvent> events;
  bool heartbeat = false;
  std::string agent_version, platform;
};
struct QuarantineReport {
  std::string id, ts, path, reason;
  std::optional<double> danger;
  std::string redacted_diff, original_hash, threat_level, category;
  std::optional<bool> grounded;
  std::string evidence_hash;
  int64_t evidence_len = 0;
  std::string model_variant;
  int64_t chunk_index = 0, chunk_count = 0;
};
struct Ack {
  std::string id, outcome;
};
struct Discovered {
  std::string agent_id, label, path, root;
  bool uncurated = false;
  std::vector<std::string> globs;
};
struct Sample {
  std::string id, ts;
  std::string body;  // the sample re-encoded as received
};
struct EvaluateRequest {
  std::string path, unified;
};

Result<EnrollRequest> DecodeEnroll(std::string_view body);
// {"token"} and {"refreshToken"}
Result<std::string> DecodeSignIn(std::string_view body);
Result<std::string> DecodeRefresh(std::string_view body);
Result<ConfigRequest> DecodeConfig(std::string_view body);
Result<AuditRequest> DecodeAudit(std::string_view body);
Result<QuarantineReport> DecodeQuarantine(std::string_view body);
Result<Ack> DecodeAck(std::string_view body);
Result<std::vector<Discovered>> DecodeDiscovery(std::string_view body);
Result<std::vector<Sample>> DecodeSamples(std::string_view body);
Result<EvaluateRequest> DecodeEvaluate(std::string_view body);
// Every decoder above on the same body (the fuzz target runs them all).
void DecodeAll(std::string_view body);

// Case ids, sample ids and outcomes the server accepts: 1 to 128 bytes of letters, digits, "-",
// "_" and ".".
bool ValidId(std::string_view id);

}  // namespace wm::server::wire
