#pragma once
// The agents' runtime files (logs, databases, transcripts) and the dependency and build
// directories beside their memory: never memory, never watched.

#include <string_view>

namespace wm::discovery {

// Logs, databases, transcripts, caches and the product's own files beside protected files.
bool IsRuntimeFile(std::string_view path);
// Dependency and build directories ("node_modules", ".git", "dist", "build", "vendor"), compared
// with a directory's own name; they are not watched, except build output ("build", "dist") where
// a memory glob reaches into it.
bool SkipWatchDir(std::string_view name);
// "build" and "dist": skipped unless a memory glob matches inside them.
bool IsBuildOutputDir(std::string_view name);

}  // namespace wm::discovery
