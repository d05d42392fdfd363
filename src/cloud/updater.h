#pragma once
// Self-update: signed update offers, the download pinned to the offered SHA-256, the swap of the
// executable (its predecessor kept as path + ".prev"), and the start accounting that rolls back a
// version that does not confirm itself healthy within three starts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/backend.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/mutex.h"

namespace wm::updater {

// Starts of a swapped-in version without confirmation before it is rolled back.
inline constexpr int64_t kMaxAttempts = 3;

struct Claims {
  std::string AppID;
  std::string Version;
  std::string SHA256;
  std::string Platform;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Nonce;
};

Result<Claims> VerifyUpdate(std::string_view token, const std::string& key_pem, const std::string& app_id,
                            std::chrono::system_clock::time_point now);

// Both "vX.Y.Z" or "X.Y.Z" (white space and one "v" removed); anything else is never newer.
bool IsNewer(std::string_view offered, std::string_view running);

// "update.state.json": the version swapped in and the starts since.
struct State {
  std::string Target;
  int64_t Attempts = 0;
};
Result<std::optional<State>> LoadState(const std::string& data_dir);
Status SaveState(const std::string& data_dir, const State& s);
Status ClearState(const std::string& data_dir);
// "update.failed": the version rolled back; "" when none (or unreadable).
std::string LoadFailed(const std::string& data_dir);
Status SaveFailed(const std::string& data_dir, const std::string& version);
Status ClearFailed(const std::string& data_dir);

std::string BackupPath(const std::string& executable);

// Streams url into a new file beside the executable, hashing as it goes; the file's path when the
// digest matches expected_sha (letter case ignored). tokens may be null. The file is removed on
// every failure.
Result<std::string> Download(const Context& ctx, const std::string& url, std::string_view expected_sha,
                             const std::string& executable, const http::Client& client,
                             backend::TokenSource* tokens);
// Puts new_file in the executable's place. The path holds a complete executable at every moment:
// the running one is linked (or copied) to the backup first, then the new file is renamed over it.
Status Swap(const std::string& executable, const std::string& new_file);
// The backup back over the executable; a missing backup is no error.
Status Rollback(const std::string& executable);
Status CleanupBackup(const std::string& executable);
// Download and backup temporaries that a killed process left beside the executable.
void RemoveLeftovers(const std::string& executable);

// At every daemon start, before anything that can fail: counts the start of a swapped-in
// version and rolls back at the fourth. True when the process must end (rolled back).
bool RunSupervisor(const std::string& data_dir, const std::string& executable, const std::string& running);
// The first round that obtained a configuration: a pending update is healthy.
void Confirm(const std::string& data_dir, const std::string& executable);

class Handler {
 public:
  // executable may be empty (self-update off). tokens may be null.
  Handler(std::string key_pem, std::string app_id, std::string data_dir, std::string running,
          const Clock* clock, std::string executable, std::string base_url,
          std::shared_ptr<backend::TokenSource> tokens, http::Options http_opts = {});

  // Verifies, downloads and swaps; true when the new executable is in place and the process must
  // end. Every failure is logged and leaves the executable and the token as they were.
  bool Apply(const Context& ctx, std::string_view token);

 private:
  const std::string key_pem_, app_id_, data_dir_, running_;
  const Clock* clock_;
  const std::string executable_, base_url_;
  const std::shared_ptr<backend::TokenSource> tokens_;
  const http::Client http_;
  Mutex mu_;  // serialises Apply
};

}  // namespace wm::updater
