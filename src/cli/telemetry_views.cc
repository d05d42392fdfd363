// Read-only views of the telemetry files: stats, timeline and egress. None creates a file.
#include <fmt/core.h>

#include <chrono>

#include "cli/commands.h"
#include "cloud/liveness.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/json.h"
#include "telemetry/stats.h"
#include "telemetry/timeline.h"

namespace wm::cli {
namespace {

struct Marker {
  std::string version, updated_at, heartbeat;
  bool unhealthy = false;
};

// The daemon's liveness marker; a missing or unreadable one gives empty values.
Marker LoadMarker(const std::string& path) {
  Marker m;
  // At most 1 MiB is accepted; a larger file counts as unreadable and gives the empty marker.
  auto data = fs::ReadFile(path, 1u << 20);
  if (!data) return m;
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return m;
  m.version = GetString(*j, "version");
  m.updated_at = GetString(*j, "updatedAt");
  m.heartbeat = GetString(*j, "heartbeat");
  m.unhealthy = GetBool(*j, "unhealthy");
  return m;
}

}  // namespace

Status RunStats(const Invocation& inv) {
  // Each mode is one argument, so a second one can only be a conflict or a repeat.
  if (inv.args.size() > 1) return Fail(UsageError(Tr("--json and --statusline exclude each other")));
  auto s = stats::Load(fs::Join(inv.dirs.data, "stats.json"));
  if (!s) return Fail(s.error());
  const std::string mode = inv.args.empty() ? "" : inv.args[0];
  if (mode == "--json") {
    Out(stats::ToJSON(*s) + "\n");
  } else if (mode == "--statusline") {
    // The marker is read for this mode alone. A missing one is no error, so the line is still
    // produced from the counters.
    Marker m = LoadMarker(fs::Join(inv.dirs.data, "liveness.json"));
    Out(stats::FormatStatusline(m.version, m.updated_at, m.heartbeat, m.unhealthy, *s,
                                std::chrono::system_clock::now()) +
        "\n");
  } else {
    Out(stats::FormatHuman(*s));
  }
  return Ok();
}

Status RunTimeline(const Invocation& inv) {
  auto evs = timeline::ReadAll(fs::Join(inv.dirs.data, "timeline"));
  if (!evs) return Fail(Error::Wrap("timeline lesen fehlgeschlagen", evs.error()));
  // The first call yields the clock, the second reads the current time from it.
  Out(timeline::Render(*evs, timeline::UnixSeconds()()));
  return Ok();
}

Status RunEgress(const Invocation& inv) {
  const std::string path = fs::Join(fs::Join(inv.dirs.data, "notify"), "egress.log");
  bool any = false;
  // The ".1" file goes out before the current one, so that older entries come first, as log
  // rotation usually names them.
  for (const auto& p : {path + ".1", path}) {
    auto data = fs::ReadFile(p, 1u << 30);
    // A ledger that is absent or empty is passed over without failing the command; any then stays
    // false unless the other file has content.
    if (!data || data->empty()) continue;
    Out(*data);
    any = true;
  }
  auto m = liveness::Load(fs::Join(inv.dirs.data, "liveness.json"));
  // Falls back to the "not known" text both when the marker cannot be loaded and when it names no
  // evaluator.
  const std::string where = m && !m->Evaluator.empty() ? m->Evaluator : Tr("not known (the daemon has not said)");
  std::string note = any ? Tr("The ledger above lists every request sent to the management backend.\n")
                         : Tr("No request has been sent to the management backend (the only requests this ledger lists).\n");
  // Added in both cases, since the ledger covers backend requests only and says nothing about
  // where evaluations run.
  note += Trf("Evaluations: {}. Requests to a local model or an on-premises server are not in this ledger.\n", where);
  // The ledger itself stays alone on standard output for scripts; the note is for the person.
  any ? Err(note) : Out(note);
  return Ok();
}

}  // namespace wm::cli
