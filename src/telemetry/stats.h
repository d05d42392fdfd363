#pragma once
// Monthly protection counters in one world-readable file ("stats.json"), and their text forms:
// the report of the `stats` command and the one-line status line an agent's status bar shows.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "core/mutex.h"
#include "protect/enforcer.h"

namespace wm::stats {

using Counts = std::map<std::string, int64_t>;

struct Stats {
  int64_t Blocked = 0;
  std::optional<Counts> ByCategory;  // null in a file that was never written
  std::optional<Counts> ByAction;
  int64_t EscalatedBySeqmon = 0;
  int64_t EscalatedByRegexFloor = 0;
  std::string Period;     // local month, "2025-03"
  std::string Since;      // first of that month, midnight UTC
  std::string UpdatedAt;  // local time with offset of the last recorded decision
};

// Indented JSON (two blanks, map keys ascending), without a final line feed.
std::string ToJSON(const Stats& s);
// A missing file gives zero Stats and no error; an unreadable or unparsable one zero Stats and the
// error.
Result<Stats> Load(const std::string& path);

// Counts blocked decisions; only the enforcer records, readers read the file without a lock.
class Recorder : public enforcer::StatsRecorder {
 public:
  // Fails when the file exists but cannot be read or parsed.
  static Result<std::unique_ptr<Recorder>> New(const std::string& path, const Clock* clock = &SystemClock());

  ~Recorder() override;

  // Counts one decision now and saves; the counters in memory stay increased when the save fails.
  // With the writer task started, the save is left to it: the result is then the error of a
  // background save that failed since the last call.
  Status Record(const std::string& action, const std::string& category, bool escalated_by_seqmon,
                bool escalated_by_regex_floor) override;

  // Moves the save off the caller's path: a task writes the file at most once per `every`, with
  // all counts recorded meanwhile. Flush and the destructor write what is still pending.
  void StartWriter(std::chrono::milliseconds every);
  Status Flush();

 private:
  Recorder(std::string path, const Clock* clock, Stats s)
      : path_(std::move(path)), clock_(clock), s_(std::move(s)) {}
  void WriterLoop(std::stop_token stop, std::chrono::milliseconds every);

  const std::string path_;
  const Clock* clock_;
  // Lock order: save_mu_ before mu_.
  Mutex save_mu_;  // one save at a time, in the order of their snapshots
  Mutex mu_;
  Stats s_ WM_GUARDED_BY(mu_);
  bool dirty_ WM_GUARDED_BY(mu_) = false;
  std::optional<Error> save_err_ WM_GUARDED_BY(mu_);  // a failed background save not yet reported
  std::condition_variable_any wake_;
  std::jthread writer_;
};

std::string FormatHuman(const Stats& s);
std::string FormatStatusline(const std::string& version, const std::string& marker_updated_at,
                             const std::string& heartbeat, bool unhealthy, const Stats& s, SysTime now);

}  // namespace wm::stats
