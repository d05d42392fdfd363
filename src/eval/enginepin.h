#pragma once
// The engine and models that root installed on a private machine, pinned by SHA-256 in a file of
// the configuration directory. On such a machine root is the trust anchor: the pin file stands
// where a manifest signed with the release key stands elsewhere, and only when nobody but root can
// change it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::eval {

inline constexpr char kEnginePinFile[] = "engine-pin.json";

struct PinnedFile {
  std::string file;    // the name in the data directory
  std::string sha256;  // lower-case hex
  int64_t size = 0;
};

// {"engine": {...}, "model": {...}, "config_model": {...}, "variant", "installed_at",
// "installed_by"}; "config_model" only with a configuration model.
struct EnginePin {
  PinnedFile engine;
  PinnedFile model;
  std::optional<PinnedFile> config_model;
  std::string variant;
  std::string installed_at;  // RFC 3339, UTC
  std::string installed_by;
};

std::string EncodeEnginePin(const EnginePin& p);
Result<EnginePin> ParseEnginePin(std::string_view data);

// The pin file of config_dir: nullopt when there is none. A file that anyone but this process's
// user (root) may change or read fails with EPERM (IsErrno); one that does not parse with
// Errc::kInvalid.
Result<std::optional<EnginePin>> LoadEnginePin(const std::string& config_dir);

// The GGUF version of the open file at its start ("GGUF" and a little-endian uint32, 2 or 3);
// path names it in the message.
Result<uint32_t> GGUFVersion(int fd, const std::string& path);

// The file at path (opened once, following links as exec does) has the pinned SHA-256.
Status VerifyEngineHash(const std::string& path, std::string_view pin);

// When the engine last started and last gave a verdict, kept in the data directory for the
// inspection commands (RFC 3339 UTC; empty: never).
inline constexpr char kEngineActivityFile[] = "engine-activity.json";
struct EngineActivity {
  std::string last_start, last_verdict;
};
EngineActivity LoadEngineActivity(const std::string& data_dir);
// Records what ("start" or "verdict") at now; safe from several tasks of one process.
Status RecordEngineActivity(const std::string& data_dir, std::string_view what,
                            std::chrono::system_clock::time_point now);

}  // namespace wm::eval
