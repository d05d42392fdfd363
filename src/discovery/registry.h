#pragma once
// The agent registry (which AI coding agents exist, where each keeps its files below a user's home
// and which of them are its memory) and the discovery of the installed agents in every user home.
// File-system failures never surface: what cannot be looked up or listed is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace wm::discovery {

// Agent directories relative to a user home, with "/" separators.
struct OSPaths {
  std::vector<std::string> Linux;
  std::vector<std::string> Darwin;
  std::vector<std::string> Windows;
};

struct Agent {
  std::string ID;
  std::string Label;
  OSPaths Paths;
  std::vector<std::string> MarkerFiles;  // carried, never read
  std::vector<std::string> ScopeGlobs;   // directory names; used only without memory globs
  std::vector<std::string> MemoryGlobs;  // segment globs relative to the agent directory
};

struct Registry {
  int64_t Version = 0;
  std::vector<Agent> Agents;
};

// One discovery result.
struct Found {
  std::string AgentID;
  std::string Label;
  std::string Path;  // the scope directory, absolute
  std::string Root;  // the agent directory it was found in, absolute
  // The agent's memory globs; absent for uncurated results (and agents without memory globs).
  std::optional<std::vector<std::string>> Globs;
  bool Uncurated = false;  // the agent directory exists but no scope could be resolved in it
};

// The configuration carries the overrides; discovery applies them.
struct AgentGlobOverride {
  std::string ID;
  std::vector<std::string> AddMemoryGlobs;
};

struct RegistryOverrides {
  std::vector<AgentGlobOverride> ExtendAgents;
};

inline constexpr size_t kMaxFound = 200;
// Directories named by a glob are searched at most this many levels below the agent directory.
inline constexpr int kMaxSearchDepth = 7;

// The built-in registry of fifteen agents; a new value each call.
Registry Default();

// Adds the override globs to the named agents (unknown ids are ignored; globs already present or
// empty are not added again).
Registry MergeGlobOverrides(Registry reg, const std::vector<AgentGlobOverride>& overrides);

// Discovery over all user homes: at most kMaxFound results, in home, registry and path order.
std::vector<Found> Discover(const Registry& reg);
std::vector<Found> DiscoverWithOverrides(Registry reg, const std::vector<AgentGlobOverride>& overrides);
// Discovery over the given homes.
std::vector<Found> DiscoverIn(const std::vector<std::string>& homes, const Registry& reg);

// Every directory in "/home", then $HOME and $USERPROFILE when set; each once, in byte order.
std::vector<std::string> UserHomes();
// The same with another listing directory and other values in place of the two variables.
std::vector<std::string> UserHomesFrom(const std::string& home_root, const std::vector<std::string>& extra);

}  // namespace wm::discovery
