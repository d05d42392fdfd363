#pragma once
// What an administrator does with the server: profiles, enrolment codes, devices, quarantine
// cases, owner commands, published files, training samples and the agent registry. The admin
// command line calls it, and so will a console: every rule lives here, not in either front.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "server/signing.h"
#include "server/store.h"

namespace wm::server {

// What the device API and the administration share.
struct ServerContext {
  Store* store = nullptr;
  const ReleaseSigner* signer = nullptr;  // null: nothing is signed
  const Clock* clock = &SystemClock();
  std::string public_url;  // without a trailing "/"
  std::string data_dir;    // published files live in "files" below it

  int64_t Now() const;
  // The published file with this SHA-256.
  std::string FilePath(const std::string& sha256) const;
};

// The reason signing operations give when the server has no key.
inline constexpr char kNoKeyMessage[] =
    "no release signing key: run 'wyvernmoat-server keys init' (or 'keys import'); owner commands, update "
    "offers and manifests need it";

struct NewCode {
  std::string code;  // shown once, never stored
  CodeRecord record;
  std::string enrolment_file;  // {"appId", "code", "server"}, ready for a device
};

struct CodeRequest {
  std::string profile;
  int64_t uses = 1;
  int64_t ttl_seconds = 7 * 24 * 3600;
  std::string mode = "cloud";
  std::string app_id;  // empty: one of the code's own
};

class AdminService {
 public:
  explicit AdminService(ServerContext ctx) : ctx_(std::move(ctx)) {}

  // Profile settings are a JSON object; its members and their types are checked (see
  // ValidateProfileSettings), so a device never receives a configuration it cannot read.
  Status PutProfile(const std::string& name, const std::string& settings_json);
  Result<std::vector<ProfileRecord>> ListProfiles();
  Result<ProfileRecord> GetProfile(const std::string& name);
  Status DeleteProfile(const std::string& name);

  Result<NewCode> CreateCode(const CodeRequest& req);
  Result<std::vector<CodeRecord>> ListCodes();
  Status RevokeCode(const std::string& id);

  Result<std::vector<DeviceRecord>> ListDevices();
  Result<DeviceRecord> GetDevice(const std::string& id);
  Status RevokeDevice(const std::string& id);
  Status SetDeviceProfile(const std::string& id, const std::string& profile);

  Result<std::vector<CaseRecord>> ListCases(const std::string& device_id, bool open_only);
  // The one case whose id starts with prefix (of the device, when given).
  Result<CaseRecord> FindCase(const std::string& prefix, const std::string& device_id);
  // decision: "approved" or "discarded".
  Result<CaseRecord> DecideCase(const std::string& prefix, const std::string& device_id,
                                const std::string& decision);

  // A signed owner command ("pause", "resume", "uninstall") for one device, delivered with its
  // configuration until it expires.
  Result<CommandRecord> IssueCommand(const std::string& device_id, const std::string& action,
                                     int64_t ttl_seconds);

  // Publishes a daemon executable as version for platform ("linux-amd64"); profile limits the offer.
  Result<ReleaseRecord> PublishDaemon(const std::string& file, const std::string& version,
                                      const std::string& platform, const std::string& profile);
  // kind: "model" (prose) or "config-model"; variant names the model's contract.
  Result<ReleaseRecord> PublishModel(const std::string& file, const std::string& kind,
                                     const std::string& variant);
  Result<ReleaseRecord> PublishEngine(const std::string& file, const std::string& platform,
                                      const std::string& arch);
  Result<std::vector<ReleaseRecord>> ListReleases(const std::string& kind);

  Result<std::vector<SampleRecord>> ListSamples(const std::string& device_id);

  // The agent registry the devices fetch ({"version", "agents"}); empty until set.
  Status SetRegistry(const std::string& json);
  Result<std::string> GetRegistry();

  const ServerContext& context() const { return ctx_; }

 private:
  Result<ReleaseRecord> Publish(const std::string& file, ReleaseRecord r);
  Status ResignModelManifest();
  ServerContext ctx_;
};

Status ValidateProfileSettings(std::string_view json);

// Offered is newer than running: both "vX.Y.Z" (the "v" optional), compared number by number.
bool IsNewerVersion(std::string_view offered, std::string_view running);

}  // namespace wm::server
