/*
 * Stamps each message with the local time and hands the finished line first to standard error,
 * then to the registered sinks. One mutex in a shared State covers the output as well as the
 * settings, so concurrent Print calls take turns.
 */
#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

namespace wm::log {
namespace {

struct State {
  std::mutex mu;
  std::map<int, std::function<void(std::string_view)>> sinks;  // guarded by mu
  int next = 1;                                                // guarded by mu
  bool to_stderr = true;                                       // guarded by mu
};

State& S() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void Print(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = S();
  std::lock_guard l(s.mu);
  if (s.to_stderr) {
    size_t off = 0;
    while (off < line.size()) {
      // write may take only part of the line, hence the loop; after a failure the sinks still get
      // the whole line.
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // Sinks run in id order with mu held: one that calls back into Print, AddSink or RemoveSink
  // would deadlock.
  for (auto& [id, sink] : s.sinks) sink(line);
}

int AddSink(std::function<void(std::string_view)> sink) {
  auto& s = S();
  std::lock_guard l(s.mu);
  int id = s.next++;
  s.sinks[id] = std::move(sink);
  return id;
}

// Waits for a Print in progress, so the sink is no longer called once this returns.
void RemoveSink(int id) {
  auto& s = S();
  std::lock_guard l(s.mu);
  s.sinks.erase(id);
}

void SetStderr(bool on) {
  auto& s = S();
  std::lock_guard l(s.mu);
  s.to_stderr = on;
}

}  // namespace wm::log
