#pragma once
// The liveness marker "liveness.json": the running version, when that version first started, and
// the last beat, rewritten every 45 s so the status line can tell whether protection runs.

#include <chrono>
#include <string>

#include "core/error.h"

namespace wm::liveness {

inline constexpr auto kInterval = std::chrono::seconds(45);

struct Marker {
  std::string Version;
  std::string UpdatedAt;
  std::string Heartbeat;
  bool Unhealthy = false;
  // Which evaluators judge the changes, in words (empty from a daemon that did not say).
  std::string Evaluator;
};

// A heartbeat older than this means the daemon is not running.
inline constexpr auto kStaleAfter = std::chrono::seconds(90);

// A missing file gives an empty marker and no error.
Result<Marker> Load(const std::string& path);

class Writer {
 public:
  // Keeps the marker's "updatedAt" when the same version wrote it, else now.
  Writer(std::string path, std::string version, std::chrono::system_clock::time_point now);

  // Before the first beat.
  void SetEvaluator(std::string words) { evaluator_ = std::move(words); }
  // Writes the marker with heartbeat = now (temporary file, renamed over the marker).
  Status Beat(std::chrono::system_clock::time_point now) const;

  const std::string& updated_at() const { return updated_at_; }

 private:
  const std::string path_, version_;
  std::string updated_at_;
  std::string evaluator_;
};

}  // namespace wm::liveness
