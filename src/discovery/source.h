#pragma once
// Where the registry comes from: the management backend, else the cache of the last successful
// fetch, else the built-in registry. Never fails.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "discovery/registry.h"

namespace wm::discovery {

inline constexpr char kRegistryCacheFile[] = "registry.cache.json";

// The one backend operation the source needs.
class RegistryClient {
 public:
  virtual ~RegistryClient() = default;
  virtual Result<Registry> GetRegistry(const Context& ctx) = 0;
};

class Source {
 public:
  // client may be null (no backend); cache_path is "registry.cache.json" in the data directory.
  Source(RegistryClient* client, std::string cache_path)
      : client_(client), cache_path_(std::move(cache_path)) {}

  // Asks the backend; a reply with agents replaces the cache (write failures are ignored). A failed
  // or empty reply leaves the cache alone and falls back to Cached().
  Registry Fetch(const Context& ctx) const;
  // The cache when it loads and has agents, else the built-in registry. No network.
  Registry Cached() const;

 private:
  RegistryClient* client_;
  std::string cache_path_;
};

}  // namespace wm::discovery
