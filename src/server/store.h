#pragma once
// The management server's records and every operation on them, over one Database (SQLite or
// PostgreSQL). The schema migrates forward when the store opens. Every statement is
// parameterised; every device record is reached through its device id, so one device's requests
// never touch another's rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "server/database.h"

namespace wm::server {

// The schema version this build migrates to.
inline constexpr int kSchemaVersion = 1;

struct ProfileRecord {
  std::string name;
  std::string settings;  // JSON object (see the service's profile settings)
  int64_t generation = 0;
  int64_t updated_at = 0;
};

struct CodeRecord {
  std::string id;
  std::string app_id;
  std::string profile;
  std::string mode;  // "cloud" or "private"
  int64_t uses_left = 0;
  int64_t uses_total = 0;
  int64_t expires_at = 0;
  bool revoked = false;
  int64_t created_at = 0;
};

struct DeviceRecord {
  std::string id;
  std::string app_id;
  std::string profile;
  std::string mode;
  std::string platform;
  std::string agent_version;
  std::string detected;  // JSON array of {"label", "path"} as enrolled
  std::string status;    // "active", "revoked", "uninstalled"
  int64_t token_gen = 0;
  int64_t generation = 0;
  int64_t enrolled_at = 0;
  int64_t last_seen = 0;
  std::string code_id;
  std::string last_command;  // action of the newest owner command, empty without one
};

struct AuditRecord {
  std::string key;  // de-duplicates a batch that a device sends again
  std::string ts, action, path, reason, category, threat_level;
  std::optional<double> danger;
  int64_t received_at = 0;
};

struct DiscoveredRecord {
  std::string agent_id, label, path, root;
  bool uncurated = false;
  std::string globs;  // JSON array
};

struct CaseRecord {
  std::string device_id;
  std::string id, ts, path, reason;
  std::optional<double> danger;
  std::string redacted_diff, original_hash, threat_level, category;
  std::optional<bool> grounded;
  std::string evidence_hash;
  int64_t evidence_len = 0;
  std::string model_variant;
  int64_t chunk_index = 0, chunk_count = 0;
  int64_t received_at = 0;
  std::string decision;  // "", "approved", "discarded"
  int64_t decided_at = 0;
  std::string outcome;  // the device's acknowledgement: "", "applied", "stale", "discarded"
  int64_t acked_at = 0;
};

struct SampleRecord {
  std::string device_id;
  std::string id, ts;
  std::string body;  // the sample's JSON as received (re-encoded)
  int64_t received_at = 0;
};

struct CommandRecord {
  std::string id, device_id, action, token;
  int64_t iat = 0, exp = 0, created_at = 0;
};

// A published file: a daemon executable ("daemon"), a model ("model", "config-model") or an
// engine ("engine"). The file itself lies in the data directory under its SHA-256.
struct ReleaseRecord {
  std::string id, kind, version, platform, arch, variant, sha256;
  int64_t size = 0;
  std::string manifest, sig;  // the signed asset manifest (models and engines)
  std::string profile;        // empty: every device
  int64_t created_at = 0;
};

// A lookup that found nothing fails with this cause.
inline const std::error_code kNotFound = std::make_error_code(std::errc::no_such_file_or_directory);

class Store {
 public:
  // Migrates the schema forward (a newer schema than this build knows is refused).
  static Result<std::unique_ptr<Store>> Open(std::unique_ptr<Database> db);
  Database& db() { return *db_; }
  Result<int> SchemaVersion();

  // A value of the server's own, made once and shared by every process on the database.
  Result<std::string> SecretOnce(const std::string& key, const std::string& fresh);
  Result<std::optional<std::string>> GetMeta(const std::string& key);
  Status SetMeta(const std::string& key, const std::string& value);
  // Strictly increasing, shared by every process.
  Result<int64_t> NextGeneration();

  // ---- Profiles ----
  Status PutProfile(const std::string& name, const std::string& settings, int64_t now);
  Result<ProfileRecord> GetProfile(const std::string& name);
  Result<std::vector<ProfileRecord>> ListProfiles();
  // Refused while a device or an enrolment code uses it.
  Status DeleteProfile(const std::string& name);

  // ---- Enrolment codes and identity ----
  Status AddCode(const CodeRecord& c, const std::string& code_hash);
  Result<std::vector<CodeRecord>> ListCodes();
  Status RevokeCode(const std::string& id);
  // One use of a valid code (right app id, not expired, revoked or used up) becomes a new device
  // with a one-time sign-in token, all in one transaction. kNotFound when the code does not serve.
  Result<DeviceRecord> Enroll(const std::string& code_hash, const std::string& app_id,
                              const DeviceRecord& fresh, const std::string& signin_hash,
                              int64_t signin_expires, int64_t now);
  // Consumes the sign-in token and stores the refresh token; the device. kNotFound otherwise.
  Result<DeviceRecord> SignIn(const std::string& signin_hash, const std::string& refresh_hash, int64_t now);
  // The active device that holds the refresh token. kNotFound otherwise.
  Result<DeviceRecord> DeviceByRefresh(const std::string& refresh_hash);

  // ---- Devices ----
  Result<DeviceRecord> GetDevice(const std::string& id);
  Result<std::vector<DeviceRecord>> ListDevices();
  // Revoked devices lose their refresh tokens and every identity token issued so far.
  Status RevokeDevice(const std::string& id);
  Status SetDeviceProfile(const std::string& id, const std::string& profile);
  // Records that the device was seen; version and platform when given.
  Status TouchDevice(const std::string& id, int64_t now, const std::string& version,
                     const std::string& platform);
  Status MarkUninstalled(const std::string& id, int64_t now);

  // ---- Device uploads ----
  // Records already present (same key) are skipped; the number stored.
  Result<int64_t> AddAudit(const std::string& device_id, const std::vector<AuditRecord>& events);
  Result<std::vector<AuditRecord>> ListAudit(const std::string& device_id, int64_t limit);
  Status ReplaceDiscovered(const std::string& device_id, const std::vector<DiscoveredRecord>& list,
                           int64_t now);
  Result<std::vector<DiscoveredRecord>> ListDiscovered(const std::string& device_id);
  // A case the device reported before stays as it was.
  Status AddCase(const CaseRecord& c);
  Result<int64_t> AddSamples(const std::vector<SampleRecord>& samples);
  Result<std::vector<SampleRecord>> ListSamples(const std::string& device_id);

  // ---- Cases and decisions ----
  // open_only: cases without a decision.
  Result<std::vector<CaseRecord>> ListCases(const std::string& device_id, bool open_only);
  // Every case whose id starts with prefix (any device, or the one given).
  Result<std::vector<CaseRecord>> FindCases(const std::string& prefix, const std::string& device_id);
  // Sets the decision of an undecided case; kNotFound for another device's or an unknown case,
  // EALREADY for one decided before.
  Status DecideCase(const std::string& device_id, const std::string& case_id, const std::string& decision,
                    int64_t now);
  // Decided cases the device has not acknowledged yet: (case id, decision), oldest decision first.
  Result<std::vector<std::pair<std::string, std::string>>> PendingDecisions(const std::string& device_id);
  // The device's acknowledgement; repeating it changes nothing. kNotFound for a case the device
  // does not have or that nobody decided.
  Status AckDecision(const std::string& device_id, const std::string& case_id, const std::string& outcome,
                     int64_t now);

  // ---- Owner commands ----
  // The iat of the device's newest command, 0 without one.
  Result<int64_t> LastCommandIat(const std::string& device_id);
  Status AddCommand(const CommandRecord& c);
  // The newest command that has not expired.
  Result<std::optional<CommandRecord>> ActiveCommand(const std::string& device_id, int64_t now);

  // ---- Published files ----
  Status AddRelease(const ReleaseRecord& r);
  Result<std::vector<ReleaseRecord>> ListReleases(const std::string& kind);
  // The newest release of kind for platform (any platform when empty) that the profile may have.
  Result<std::optional<ReleaseRecord>> LatestRelease(const std::string& kind, const std::string& platform,
                                                     const std::string& profile);
  Result<std::optional<ReleaseRecord>> ReleaseBySha(const std::string& sha256);
  Result<std::optional<ReleaseRecord>> DaemonRelease(const std::string& version, const std::string& platform);

  // Counts one evaluation of the device on day ("2026-12-18"); the count after it.
  Result<int64_t> CountEvaluation(const std::string& device_id, const std::string& day);

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Status Migrate();
  std::unique_ptr<Database> db_;
};

}  // namespace wm::server
