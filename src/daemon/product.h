#pragma once
// What this product is and where it reaches: its version, its backend and its engine.

#include <string>

#include "core/env.h"
#include "core/http.h"

namespace wm::product {

// The management backend's base URL: WYVERNMOAT_BACKEND_URL when it is https or a local http
// URL, else the compiled-in default (with a log line for a rejected value).
std::string BackendBaseURL();
std::string DefaultBackendURL();
// The HTTP options of every request to the backend. WYVERNMOAT_BACKEND_CA_FILE, a development
// setting, names a PEM file of CA certificates trusted beside the system store (a test backend's
// own CA); a file that cannot be read is logged and ignored.
http::Options BackendHTTPOptions();
// WYVERNMOAT_ENGINE_PATH, else "tavrin-engine" in the data directory.
std::string EnginePath(const env::Dirs& dirs);

// "v1.7.1"
const char* Version();

}  // namespace wm::product
