#pragma once

#include <string>

#include "core/error.h"

namespace wm::env {

// The two directories all state lives in, fixed at process start.
struct Dirs {
  std::string data;    // WYVERNMOAT_DATA_DIR or "/var/lib/wyvernmoat", canonical
  std::string config;  // WYVERNMOAT_CONFIG_DIR or "/etc/wyvernmoat", canonical
};

// A variable set to the empty string counts as unset.
std::string Getenv(const char* name);

Dirs ResolveDirs();
// Absolute, with symbolic links resolved in the longest existing leading part.
std::string CanonicalDir(const std::string& path);

std::string NormalizeDeviceMode(std::string_view text);
Status PersistDeviceMode(const std::string& dir, std::string_view mode);
std::string LoadDeviceMode(const std::string& dir);

}  // namespace wm::env
