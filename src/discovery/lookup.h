#pragma once
// Path lookups the discoveries share; a failure is simply "no".

#include <string>

namespace wm::discovery {

// lstat semantics: a link is no directory, whatever it points to.
bool IsDir(const std::string& path);
// The path with every link resolved; empty when it cannot be resolved.
std::string Resolved(const std::string& path);

}  // namespace wm::discovery
