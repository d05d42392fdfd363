/*
 * Converts registries, overrides and discovery results to and from JSON. The decoders share one
 * reader, whose type errors all go through Invalid, and they stop at the first error, so a caller
 * gets a complete value or none. Encoding leaves out empty optional lists, which decoding turns
 * back into empty ones.
 */
#include "discovery/registry_json.h"

#include <fmt/core.h>

namespace wm::discovery {
namespace {

// The offending value and the wanted type are ignored; the message carries only the name the
// reader passes in `what`.
Error Invalid(const Json&, std::string_view what, JsonWant) {
  return Error(fmt::format("registry: {} hat den falschen Typ", what), Errc::kInvalid);
}

const JsonReader kReader(Invalid);

Result<Agent> AgentFromJson(const Json& j) {
  Agent a;
  if (auto s = kReader.Check(j, "agent", JsonWant::kObject); !s) return Fail(s.error());
  // The braced list runs all five reads before the loop looks at a result, so with several bad
  // members the first in this order is reported.
  for (auto s : {kReader.Read(j, "id", &a.ID), kReader.Read(j, "label", &a.Label),
                 kReader.Read(j, "markerFiles", &a.MarkerFiles), kReader.Read(j, "scopeGlobs", &a.ScopeGlobs),
                 kReader.Read(j, "memoryGlobs", &a.MemoryGlobs)}) {
    if (!s) return Fail(s.error());
  }
  auto p = kReader.Object(j, "paths");
  if (!p) return Fail(p.error());
  // Two levels: a failed result means "paths" has the wrong type, a null pointer inside a good one
  // means there is none, which leaves the lists empty.
  if (*p) {
    for (auto s : {kReader.Read(**p, "linux", &a.Paths.Linux), kReader.Read(**p, "darwin", &a.Paths.Darwin),
                   kReader.Read(**p, "windows", &a.Paths.Windows)}) {
      if (!s) return Fail(s.error());
    }
  }
  return a;
}

void PutNonEmpty(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Json ToJson(const Registry& r) {
  Json agents = Json::array();
  for (const auto& a : r.Agents) {
    Json j = Json::object();
    j["id"] = a.ID;
    j["label"] = a.Label;
    // Unlike the lists below, the three path lists are written even when empty.
    j["paths"] = Json{{"linux", a.Paths.Linux}, {"darwin", a.Paths.Darwin}, {"windows", a.Paths.Windows}};
    PutNonEmpty(j, "markerFiles", a.MarkerFiles);
    PutNonEmpty(j, "scopeGlobs", a.ScopeGlobs);
    PutNonEmpty(j, "memoryGlobs", a.MemoryGlobs);
    agents.push_back(std::move(j));
  }
  return Json{{"version", r.Version}, {"agents", std::move(agents)}};
}

Result<Registry> RegistryFromJson(const Json& j) {
  Registry r;
  if (auto s = kReader.Check(j, "registry", JsonWant::kObject); !s) return Fail(s.error());
  if (auto s = kReader.Read(j, "version", &r.Version); !s) return Fail(s.error());
  auto agents = kReader.Array(j, "agents");
  if (!agents) return Fail(agents.error());
  if (*agents) {
    for (const auto& a : **agents) {
      auto agent = AgentFromJson(a);
      // One malformed agent rejects the whole registry; the agents decoded before it are dropped.
      if (!agent) return Fail(agent.error());
      r.Agents.push_back(std::move(*agent));
    }
  }
  return r;
}

Json ToJson(const Found& f) {
  Json j = Json::object();
  j["agentId"] = f.AgentID;
  j["label"] = f.Label;
  j["path"] = f.Path;
  j["root"] = f.Root;
  // Absent and empty globs look the same in the output, although Gates treats them differently.
  if (f.Globs && !f.Globs->empty()) j["globs"] = *f.Globs;
  if (f.Uncurated) j["uncurated"] = true;
  return j;
}

Result<RegistryOverrides> RegistryOverridesFromJson(const Json& j) {
  RegistryOverrides o;
  if (auto s = kReader.Check(j, "overrides", JsonWant::kObject); !s) return Fail(s.error());
  auto agents = kReader.Array(j, "extendAgents");
  if (!agents) return Fail(agents.error());
  // Without "extendAgents" the overrides stay empty, and MergeGlobOverrides then returns the
  // registry unchanged.
  if (!*agents) return o;
  for (const auto& e : **agents) {
    AgentGlobOverride a;
    if (auto s = kReader.Check(e, "extendAgents", JsonWant::kObject); !s) return Fail(s.error());
    for (auto s : {kReader.Read(e, "id", &a.ID), kReader.Read(e, "addMemoryGlobs", &a.AddMemoryGlobs)}) {
      if (!s) return Fail(s.error());
    }
    o.ExtendAgents.push_back(std::move(a));
  }
  return o;
}

}  // namespace wm::discovery
