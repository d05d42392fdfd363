#pragma once
// The server's structured log: one JSON object per line on standard error, with the time, a level,
// a message and fields. Secrets (tokens, codes, keys) are never given to it.

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::server::slog {

class Line {
 public:
  Line(std::string_view level, std::string_view msg);
  Line& Str(std::string_view key, std::string_view value);
  Line& Int(std::string_view key, int64_t value);
  // Writes the line (one write call).
  void Emit();

 private:
  std::string buf_;
};

inline Line Info(std::string_view msg) { return Line("info", msg); }
inline Line Warn(std::string_view msg) { return Line("warn", msg); }
inline Line Err(std::string_view msg) { return Line("error", msg); }

// Tests and the benchmark keep the log quiet.
void SetEnabled(bool on);

}  // namespace wm::server::slog
