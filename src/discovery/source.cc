/*
 * Takes the registry from the backend when it can and otherwise from disk, where Fetch stores a
 * usable reply for Load to read later.
 */
#include "discovery/source.h"

#include <optional>

#include "core/fs.h"
#include "discovery/registry_json.h"

namespace wm::discovery {
namespace {

// Far above any real registry; a bigger file is no cache.
constexpr size_t kMaxCacheSize = 16u << 20;

// Read, parse and conversion failures all end as nullopt, so Cached() needs a single fallback for
// them.
std::optional<Registry> Load(const std::string& path) {
  auto text = fs::ReadFile(path, kMaxCacheSize);
  if (!text) return std::nullopt;
  auto j = ParseJSON(*text);
  if (!j) return std::nullopt;
  auto r = RegistryFromJson(*j);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Registry Source::Cached() const {
  auto r = Load(cache_path_);
  if (r && !r->Agents.empty()) return std::move(*r);
  return Default();
}

Registry Source::Fetch(const Context& ctx) const {
  // Without a client nothing is written either.
  if (!client_) return Cached();
  auto r = client_->GetRegistry(ctx);
  if (!r || r->Agents.empty()) return Cached();
  [[maybe_unused]] auto written = fs::AtomicWrite(cache_path_, DumpJSON(ToJson(*r)), 0600);
  return std::move(*r);
}

}  // namespace wm::discovery
