// "registry.cache.json" through Source::Cached, and the same bytes as a registry and as registry
// overrides; a registry read must survive being written and read again.
#include "core/json.h"
#include "discovery/registry_json.h"
#include "discovery/source.h"
#include "fuzz.h"

namespace {

// Feeds the same bytes to three readers: the cache file behind Source::Cached, the registry
// decoder and the overrides decoder. A decoded registry is dumped to text, parsed and decoded
// again, and Same compares the two agent by agent in order, so a reordering counts as a change.
// Decoded overrides are merged into the default registry.
bool Same(const wm::discovery::Registry& a, const wm::discovery::Registry& b) {
  if (a.Version != b.Version || a.Agents.size() != b.Agents.size()) return false;
  for (size_t i = 0; i < a.Agents.size(); ++i) {
    const auto &x = a.Agents[i], &y = b.Agents[i];
    if (x.ID != y.ID || x.Label != y.Label || x.Paths.Linux != y.Paths.Linux ||
        x.Paths.Darwin != y.Paths.Darwin || x.Paths.Windows != y.Paths.Windows ||
        x.MarkerFiles != y.MarkerFiles || x.ScopeGlobs != y.ScopeGlobs || x.MemoryGlobs != y.MemoryGlobs)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = wm::fuzz::ScratchDir() + "/" + wm::discovery::kRegistryCacheFile;
  std::string_view in = wm::fuzz::Input(data, size);
  wm::fuzz::PutFile(path, in);
  auto cached = wm::discovery::Source(nullptr, path).Cached();
  // Checked before the input is parsed, so it also holds for a cache file that is not JSON at all.
  wm::fuzz::Check(!cached.Agents.empty(), "the source always yields agents");

  auto j = wm::ParseJSON(in);
  if (!j) return 0;
  if (auto r = wm::discovery::RegistryFromJson(*j); r) {
    auto again = wm::ParseJSON(wm::DumpJSON(wm::discovery::ToJson(*r)));
    wm::fuzz::Check(again.has_value(), "written registry parses");
    auto r2 = wm::discovery::RegistryFromJson(*again);
    // The second decoding may fail, so r2 is tested before it is dereferenced.
    wm::fuzz::Check(r2 && Same(*r, *r2), "registry survives a round trip");
  }
  // Tried whether or not the value was also a registry.
  if (auto o = wm::discovery::RegistryOverridesFromJson(*j); o) {
    auto merged = wm::discovery::MergeGlobOverrides(wm::discovery::Default(), o->ExtendAgents);
    // Only the number of agents is compared, as overrides may change an agent's globs.
    wm::fuzz::Check(merged.Agents.size() == wm::discovery::Default().Agents.size(),
                    "overrides never add or drop agents");
  }
  return 0;
}
