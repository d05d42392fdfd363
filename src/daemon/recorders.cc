#include "daemon/recorders.h"
#include "core/i18n.h"

#include "core/fs.h"
#include "core/log.h"
#include "daemon/product.h"

namespace wm::daemon {
namespace {
// Counts recorded within this time share one save; a clean shutdown writes the rest.
constexpr auto kStatsSaveEvery = std::chrono::seconds(1);
}  // namespace

Recorders::Recorders(const env::Dirs& dirs, vault::Vault& v, const std::string& app_id, bool is_private)
    : data_dir_(dirs.data) {
  // 7. The timeline.
  timeline_ = std::make_shared<timeline::Emitter>(fs::Join(dirs.data, "timeline"), timeline::UnixSeconds());
  // 8. The SIEM export sees every audit entry the daemon appends.
  siem_ = siem::BuildSink(dirs.config, app_id, product::Version());
  if (siem_) v.SetAuditHook([s = siem_](const vault::AuditEntry& e) { s->Handle(e); });
  // 9. The local export profile, read only here.
  otel::LocalLoad local = otel::LoadLocalFile(dirs.config);
  if (local.invalid) {
    log::Print(Tr("otel: the local otel.json is invalid or unreadable \u2014 export stays OFF (fail-closed)"));
  } else if (local.profile) {
    log::Print(Trf("otel: local profile loaded ({})", otel::Text(&*local.profile)));
  }
  otel_ = std::make_unique<otel::Telemetry>(std::move(local), is_private, timeline_.get());
  // 14. The statistics.
  auto rec = stats::Recorder::New(fs::Join(dirs.data, "stats.json"));
  if (!rec) {
    log::Print(Trf("wyvernmoat stats: starting the recorder failed (protection goes on): {}", rec.error().message()));
  } else {
    stats_ = std::move(*rec);
    stats_->StartWriter(kStatsSaveEvery);
  }
}

Recorders::~Recorders() { Flush(); }

void Recorders::Flush() {
  if (stats_) (void)stats_->Flush();
}

void Recorders::Equip(enforcer::Enforcer& enf, pipeline::Pipeline& pipe) const {
  if (stats_) enf.SetStatsRecorder(stats_);
  enf.SetTimelineEmitter(timeline_);
  enf.SetOTelEmitter(otel_->holder());
  pipe.SetModelIdentity([tl = timeline_] {
    // Empty until a model is loaded, so verdicts of no model share one key.
    auto [hash, variant] = tl->ModelIdentity();
    return hash.empty() ? std::string() : timeline::Fingerprint({"model", variant, hash});
  });
}

otel::Resource Recorders::Resource() const {
  auto [hash, variant] = timeline_->ModelIdentity();
  return otel::Resource{product::Version(), "", "", "linux", variant, hash};
}

void Recorders::ApplyConfig(const policy::Config& cfg) {
  auto [hash, variant] = timeline_->ModelIdentity();
  timeline::SyncDomains(*timeline_, hash, variant, timeline::Paused(data_dir_), cfg,
                        otel_->ActiveFingerprint(cfg.Otel));
  otel_->Apply(cfg.Otel, Resource());
}

void Recorders::ApplyOtel(const std::optional<policy::OtelProfile>& remote) {
  otel_->Apply(remote, Resource());
}

}  // namespace wm::daemon
