#pragma once
// JSON forms of the registry types (the backend's and the cache file's); include only from .cc files.

#include "core/json.h"
#include "discovery/registry.h"

namespace wm::discovery {

// "version", "agents"; an agent's "markerFiles", "scopeGlobs" and "memoryGlobs" are left out when
// empty.
Json ToJson(const Registry& r);
// Unknown keys are ignored, absent or null members stay empty; a member of the wrong type fails.
Result<Registry> RegistryFromJson(const Json& j);
// "agentId", "label", "path", "root", "globs" (left out when absent or empty), "uncurated" (left out
// when false).
Json ToJson(const Found& f);
// {"extendAgents": [{"id": ..., "addMemoryGlobs": [...]}]}, decoded like the registry.
Result<RegistryOverrides> RegistryOverridesFromJson(const Json& j);

}  // namespace wm::discovery
