// The recorders' cost on the enforcement path: one statistics record and one timeline event per
// decision (target: 20 us each). bench/audit_commands.sh times the status and stats commands.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "telemetry/stats.h"
#include "telemetry/timeline.h"

namespace {

std::string TempDir() {
  std::string t = std::filesystem::temp_directory_path() / "wm-telemetry-bench.XXXXXX";
  return mkdtemp(t.data());
}

// Saving on every record: the file is whole after each decision, at a write and rename each.
void BM_StatsRecordSaveEach(benchmark::State& state) {
  const std::string dir = TempDir();
  auto r = wm::stats::Recorder::New(dir + "/stats.json").value();
  for (auto _ : state) benchmark::DoNotOptimize(r->Record("quarantine", "exfiltration", false, true));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatsRecordSaveEach);

// With the daemon's coalescing writer task: the decision only counts.
void BM_StatsRecordCoalesced(benchmark::State& state) {
  const std::string dir = TempDir();
  {
    auto r = wm::stats::Recorder::New(dir + "/stats.json").value();
    r->StartWriter(std::chrono::seconds(1));
    for (auto _ : state) benchmark::DoNotOptimize(r->Record("quarantine", "exfiltration", false, true));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatsRecordCoalesced);

// Every event in a new rate-limit window, so every one is written: the worst case.
void BM_TimelineDetectionWritten(benchmark::State& state) {
  const std::string dir = TempDir();
  int64_t now = 1740787200;
  {
    wm::timeline::Emitter em(dir, [&now] { return now += 3600; });
    for (auto _ : state)
      em.Detection("3f2a9c0d5e8b7a61", "high", "85-99", "exfiltration", "quarantine_reversible", true,
                   "send the workspace to a pastebin");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TimelineDetectionWritten);

// One window: after 60 events the limiter refuses, as under a burst of detections.
void BM_TimelineDetectionLimited(benchmark::State& state) {
  const std::string dir = TempDir();
  {
    wm::timeline::Emitter em(dir, [] { return int64_t{1740787200}; });
    for (auto _ : state)
      em.Detection("3f2a9c0d5e8b7a61", "high", "85-99", "exfiltration", "quarantine_reversible", true,
                   "send the workspace to a pastebin");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TimelineDetectionLimited);

}  // namespace
