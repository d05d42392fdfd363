#pragma once
// What this product is and where it reaches: its version, its backend and its engine.

#include <string>

#include "core/env.h"

namespace wm::product {

// The management backend's base URL: WYVERNMOAT_BACKEND_URL when it is https or a local http
// URL, else the compiled-in default (with a log line for a rejected value).
std::string BackendBaseURL();
std::string DefaultBackendURL();
// WYVERNMOAT_ENGINE_PATH, else "tavrin-engine" in the data directory.
std::string EnginePath(const env::Dirs& dirs);

// "v1.7.1"
const char* Version();

}  // namespace wm::product
