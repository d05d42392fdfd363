/*
 * Builds one JSON object as text and writes it to standard error: the constructor leaves the
 * object open, the field calls append to it and Emit closes it, so Emit comes last and once per
 * line.
 */
#include "server/slog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/json.h"
#include "core/timefmt.h"

namespace wm::server::slog {
namespace {
std::atomic<bool> enabled{true};
std::string Quoted(std::string_view s) { return DumpJSON(Json(std::string(s))); }
}  // namespace

void SetEnabled(bool on) { enabled = on; }

Line::Line(std::string_view level, std::string_view msg) {
  buf_ = "{\"ts\":" + Quoted(FormatRFC3339UTC(std::chrono::system_clock::now())) +
         ",\"level\":" + Quoted(level) + ",\"msg\":" + Quoted(msg);
}

Line& Line::Str(std::string_view key, std::string_view value) {
  buf_ += "," + Quoted(key) + ":" + Quoted(value);
  return *this;
}

Line& Line::Int(std::string_view key, int64_t value) {
  buf_ += "," + Quoted(key) + ":" + std::to_string(value);
  return *this;
}

void Line::Emit() {
  if (!enabled) return;
  buf_ += "}\n";
  for (size_t off = 0; off < buf_.size();) {
    // write may take only part of the buffer, so the loop resumes at the offset; an error drops
    // the rest.
    ssize_t n = ::write(2, buf_.data() + off, buf_.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace wm::server::slog
