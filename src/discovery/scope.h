#pragma once
// From the configured protected directories and the discovery results to what a round watches
// (Effective) and which changed files it hands to the pipeline (Gate).

#include <functional>
#include <string>
#include <vector>

#include "discovery/registry.h"

namespace wm::discovery {

// The directories to watch: the protected directories and, with auto-protect on, every discovered
// scope (uncurated ones included); cleaned, without exact exclusions, once each, in byte order.
std::vector<std::string> Effective(const std::vector<std::string>& protected_dirs,
                                   const std::vector<Found>& found, bool auto_protect,
                                   const std::vector<std::string>& excludes);

// Whether a changed file is a memory file in scope. Immutable; safe to call from several threads.
using PathGate = std::function<bool(const std::string& path)>;

// The scope of the longest matching directory decides: a protected directory admits every file
// below it, a discovered scope the files its globs match. Runtime files, ".." and dependency or
// build directories are never admitted.
PathGate Gate(const std::vector<std::string>& protected_dirs, const std::vector<Found>& found,
              bool auto_protect, const std::vector<std::string>& excludes);

// The gate, and for walkers whether a directory with a skipped name is entered: "build" or "dist"
// only where a scope's memory glob may match a file below it, the others never.
// holds: whether the gate may admit a file directly in a directory (it may say yes too often, never
// too seldom), for watchers that learn of files created there.
struct ScopeGates {
  PathGate admits;
  PathGate enters;
  PathGate holds;
};
ScopeGates Gates(const std::vector<std::string>& protected_dirs, const std::vector<Found>& found,
                 bool auto_protect, const std::vector<std::string>& excludes);

}  // namespace wm::discovery
