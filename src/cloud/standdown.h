#pragma once
// Owner commands: signed pause, resume and uninstall orders, each carried out at most once. The
// pause state survives restarts in "standdown.state"; the replay store is "standdown.seen".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "protect/runner.h"

namespace wm::timeline {
class Emitter;
}

namespace wm::standdown {

struct Claims {
  std::string AppID;
  std::string Action;  // "pause", "resume" or "uninstall"
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Nonce;
};

Result<Claims> VerifyStanddown(std::string_view token, const std::string& key_pem, const std::string& app_id,
                               std::chrono::system_clock::time_point now);

// Runs a program (looked up in PATH) with its arguments, its output going to standard error, and
// waits for it; a non-zero exit is an error.
using CommandRunner = std::function<Status(const std::vector<std::string>& argv)>;
Status ExecRunner(const std::vector<std::string>& argv);

// What the uninstall removes outside the data directory. root prefixes the system paths (""
// on a real installation; tests point it at a directory of their own).
struct SystemPaths {
  std::string root;
  std::string Unit() const { return root + "/etc/systemd/system/wyvernmoat.service"; }
  std::string Autostart() const { return root + "/etc/xdg/autostart/wyvernmoat-notifier.desktop"; }
  std::string ConfigJSON() const { return root + "/etc/wyvernmoat/config.json"; }
};

// Disables the service, removes its unit, the notifier's autostart entry, the executable and the
// data directory; leaves the configuration directory. Only the data directory's removal fails it.
Status SelfUninstall(const std::string& data_dir, const std::string& executable, const CommandRunner& run,
                     const SystemPaths& sys = {});

class Handler {
 public:
  // timeline may be null. uninstall runs after an uninstall command was committed.
  Handler(std::string key_pem, std::string app_id, std::string data_dir, runner::Gate* gate,
          const Clock* clock, timeline::Emitter* timeline, std::function<Status()> uninstall);

  // Verifies and carries out one command; true when the process must end (after an uninstall).
  // An empty token or key does nothing. Calls are serialised, so a command that arrives by two
  // ways at once acts once.
  Result<bool> Apply(std::string_view token);
  // The command in the file at path (surrounding white space ignored); a missing or unreadable
  // file does nothing, an error is logged as "standdown(file): %v". True when the process must end.
  bool ApplyFile(const std::string& path);
  // "standdown.state" := word, then the timeline's pause domain.
  Status WriteState(std::string_view word);

 private:
  const std::string key_pem_, app_id_, data_dir_;
  runner::Gate* gate_;
  const Clock* clock_;
  timeline::Emitter* timeline_;
  const std::function<Status()> uninstall_;
  Mutex mu_;  // serialises Apply
};

}  // namespace wm::standdown
