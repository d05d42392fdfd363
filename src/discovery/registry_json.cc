#include "discovery/registry_json.h"

#include <fmt/core.h>

namespace wm::discovery {
namespace {

Error Invalid(std::string_view what) {
  return Error(fmt::format("registry: {} hat den falschen Typ", what), Errc::kInvalid);
}

// An absent or null member stays empty.
bool Absent(const Json& j, const char* key) { return !j.contains(key) || j[key].is_null(); }

Status Strings(const Json& j, const char* key, std::vector<std::string>* out) {
  if (Absent(j, key)) return Ok();
  const Json& v = j[key];
  if (!v.is_array()) return Fail(Invalid(key));
  for (const auto& s : v) {
    if (!s.is_string()) return Fail(Invalid(key));
    out->push_back(s.get<std::string>());
  }
  return Ok();
}

Status String(const Json& j, const char* key, std::string* out) {
  if (Absent(j, key)) return Ok();
  if (!j[key].is_string()) return Fail(Invalid(key));
  *out = j[key].get<std::string>();
  return Ok();
}

Status Object(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(Invalid(what));
  return Ok();
}

Result<Agent> AgentFromJson(const Json& j) {
  Agent a;
  if (auto s = Object(j, "agent"); !s) return Fail(s.error());
  for (auto s :
       {String(j, "id", &a.ID), String(j, "label", &a.Label), Strings(j, "markerFiles", &a.MarkerFiles),
        Strings(j, "scopeGlobs", &a.ScopeGlobs), Strings(j, "memoryGlobs", &a.MemoryGlobs)}) {
    if (!s) return Fail(s.error());
  }
  if (!Absent(j, "paths")) {
    const Json& p = j["paths"];
    if (auto s = Object(p, "paths"); !s) return Fail(s.error());
    for (auto s : {Strings(p, "linux", &a.Paths.Linux), Strings(p, "darwin", &a.Paths.Darwin),
                   Strings(p, "windows", &a.Paths.Windows)}) {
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
  if (auto s = Object(j, "registry"); !s) return Fail(s.error());
  if (!Absent(j, "version")) {
    if (!j["version"].is_number_integer()) return Fail(Invalid("version"));
    r.Version = j["version"].get<int64_t>();
  }
  if (!Absent(j, "agents")) {
    if (!j["agents"].is_array()) return Fail(Invalid("agents"));
    for (const auto& a : j["agents"]) {
      auto agent = AgentFromJson(a);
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
  if (f.Globs && !f.Globs->empty()) j["globs"] = *f.Globs;
  if (f.Uncurated) j["uncurated"] = true;
  return j;
}

Result<RegistryOverrides> RegistryOverridesFromJson(const Json& j) {
  RegistryOverrides o;
  if (auto s = Object(j, "overrides"); !s) return Fail(s.error());
  if (Absent(j, "extendAgents")) return o;
  if (!j["extendAgents"].is_array()) return Fail(Invalid("extendAgents"));
  for (const auto& e : j["extendAgents"]) {
    AgentGlobOverride a;
    if (auto s = Object(e, "extendAgents"); !s) return Fail(s.error());
    for (auto s : {String(e, "id", &a.ID), Strings(e, "addMemoryGlobs", &a.AddMemoryGlobs)}) {
      if (!s) return Fail(s.error());
    }
    o.ExtendAgents.push_back(std::move(a));
  }
  return o;
}

}  // namespace wm::discovery
