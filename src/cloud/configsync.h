#pragma once
// Configuration sync: the policy configuration from the backend, with the last good one cached in
// "config.cache.json" as the fallback for outages, and a guard against replies that protect less.

#include <optional>
#include <string>

#include "cloud/backend.h"
#include "core/context.h"
#include "core/error.h"
#include "protect/policy.h"

namespace wm::configsync {

// Every member copied unchanged; the registry overrides stay empty.
policy::Config Convert(const backend::RemoteConfig& rc);
// The number of paths over all profiles.
size_t ProtectedPathCount(const policy::Config& c);

class Syncer {
 public:
  // Only client->GetConfig is used.
  Syncer(backend::Client* client, std::string cache_path)
      : client_(client), cache_path_(std::move(cache_path)) {}

  // The remote configuration, or the cached one when the backend fails or the reply would protect
  // fewer paths at a generation that is not newer. Without a cache a backend failure is an error.
  Result<policy::Config> Fetch(const Context& ctx);
  // The cached configuration; a missing or undecodable cache is none.
  std::optional<policy::Config> Cached() const;

 private:
  backend::Client* client_;
  const std::string cache_path_;
};

}  // namespace wm::configsync
