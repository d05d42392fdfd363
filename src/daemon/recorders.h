#pragma once
// The daemon's recorders beside the audit log: the timeline, the monthly statistics, the SIEM
// export (as the vault's audit hook) and the OpenTelemetry export. Built once at start; every
// round's enforcer fans out to them.

#include <memory>
#include <optional>
#include <string>

#include "core/env.h"
#include "protect/enforcer.h"
#include "protect/pipeline.h"
#include "protect/policy.h"
#include "protect/vault.h"
#include "telemetry/otel.h"
#include "telemetry/siem.h"
#include "telemetry/stats.h"
#include "telemetry/timeline.h"

namespace wm::daemon {

class Recorders {
 public:
  // Steps 7 to 9 and the statistics of the start-up: each failure is logged and leaves that
  // recorder off. Installs the SIEM sink as v's audit hook.
  Recorders(const env::Dirs& dirs, vault::Vault& v, const std::string& app_id, bool is_private);
  ~Recorders();

  // Gives the round's enforcer its recorders and the pipeline the model identity.
  void Equip(enforcer::Enforcer& enf, pipeline::Pipeline& pipe) const;
  // After every configuration application: the timeline's state domains, then the export.
  void ApplyConfig(const policy::Config& cfg);
  // The configuration poll's OpenTelemetry profile, between rounds.
  void ApplyOtel(const std::optional<policy::OtelProfile>& remote);

  timeline::Emitter& timeline() { return *timeline_; }
  // The statistics' durable write runs off the enforcement path; this writes what is pending.
  void Flush();

 private:
  otel::Resource Resource() const;

  const std::string data_dir_;
  std::shared_ptr<timeline::Emitter> timeline_;
  std::shared_ptr<stats::Recorder> stats_;
  std::shared_ptr<siem::Sink> siem_;
  std::unique_ptr<otel::Telemetry> otel_;
};

}  // namespace wm::daemon
