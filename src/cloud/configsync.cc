/*
 * Fetches the policy configuration and decides between the reply and the cached copy. Only a reply
 * that passes the guard in Fetch is saved, so a refused one cannot replace the cache it was
 * measured against.
 */
#include "cloud/configsync.h"
#include "core/i18n.h"

namespace wm::configsync {

policy::Config Convert(const backend::RemoteConfig& rc) {
  policy::Config c;
  c.Profiles = rc.Profiles;
  c.Thresholds = rc.Thresholds;
  c.Notifications = rc.Notifications;
  c.PollIntervalSec = rc.PollIntervalSec;
  c.FrontierEnabled = rc.FrontierEnabled;
  c.ExternalCheck = rc.ExternalCheck;
  c.Otel = rc.Otel;
  c.CollectTraining = rc.CollectTraining;
  c.AutoProtect = rc.AutoProtect;
  c.AutoProtectExcludes = rc.AutoProtectExcludes;
  c.ProtectAllMd = rc.ProtectAllMd;
  c.StanddownToken = rc.StanddownToken;
  c.UpdateAvailable = rc.UpdateAvailable;
  c.UpdateTo = rc.UpdateTo;
  c.Generation = rc.Generation;
  return c;
}

// A path listed in two profiles counts twice.
size_t ProtectedPathCount(const policy::Config& c) {
  size_t n = 0;
  for (const auto& p : c.Profiles) n += p.Paths.size();
  return n;
}

std::optional<policy::Config> Syncer::Cached() const {
  auto c = policy::LoadConfigFile(cache_path_);
  if (!c) return std::nullopt;
  return std::move(*c);
}

Result<policy::Config> Syncer::Fetch(const Context& ctx) {
  // Loaded first because both the outage fallback and the guard need it.
  auto cached = Cached();
  auto rc = client_->GetConfig(ctx);
  if (!rc) {
    if (cached) return std::move(*cached);
    return Fail(Error::Wrap(Tr("get-config failed and there is no cache"), rc.error()));
  }
  policy::Config fresh = Convert(*rc);
  // With 5 paths cached at generation 7, a reply with 3 is refused at generation 7 but accepted at
  // 8.
  if (cached && ProtectedPathCount(fresh) < ProtectedPathCount(*cached) &&
      fresh.Generation <= cached->Generation)
    return std::move(*cached);
  if (auto s = policy::SaveConfigFile(cache_path_, fresh); !s) return Fail(s.error());
  return fresh;
}

}  // namespace wm::configsync
