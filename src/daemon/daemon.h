#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "protect/policy.h"

namespace wm::daemon {

// The "daemon" command: start-up, then protection in rounds until ctx ends.
Status RunDaemon(const Context& ctx, const env::Dirs& dirs, const std::string& executable);

// "registry-overrides.json" in config_dir; empty when missing or invalid.
std::vector<policy::AgentGlobOverride> LoadRegistryOverrides(const std::string& config_dir);

// Every path a round protects with the configuration of the data directory ("config.cache.json")
// and the agent roots discovered now: the configured profile paths and the watched directories.
// The command line finds the protected root of a file among these.
Result<std::vector<std::string>> ConfiguredRoots(const env::Dirs& dirs);

// Deployment settings of an on-premises evaluation server ("onprem.json" in the configuration
// directory); absent when the file does not exist.
struct OnPremSettings {
  std::string URL;
  std::string TLSPinSHA256;
  std::string DualPolicy;
};
Result<std::optional<OnPremSettings>> LoadOnPremSettings(const std::string& config_dir);

}  // namespace wm::daemon
