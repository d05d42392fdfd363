#pragma once
// What this product is and where it reaches: its version, its backend and its engine.

#include <string>

#include "core/env.h"
#include "core/http.h"

namespace wm::product {

// The management server's base URL: WYVERNMOAT_BACKEND_URL when it is acceptable (a rejected value
// is logged), else the address the device enrolled with ("server.url" in the data directory), else
// the build's default, which is empty unless the build was made for one organisation. Empty: there
// is no server, and nothing is sent anywhere.
std::string BackendBaseURL(const env::Dirs& dirs);
// WYVERNMOAT_BACKEND_URL when it is set and acceptable, else empty (a rejected value is logged).
std::string BackendURLFromEnv();
std::string DefaultBackendURL();
// https, or http to this machine ("http://localhost", "http://127.0.0.1", each ending the host).
bool AcceptableBackendURL(std::string_view url);
// Where enrolment keeps the address of the server it enrolled with (root's, mode 0600).
std::string StoredServerPath(const env::Dirs& dirs);
// The HTTP options of every request to the backend. WYVERNMOAT_BACKEND_CA_FILE, a development
// setting, names a PEM file of CA certificates trusted beside the system store (a test backend's
// own CA); a file that cannot be read is logged and ignored.
http::Options BackendHTTPOptions();
// WYVERNMOAT_ENGINE_PATH, else "tavrin-engine" in the data directory.
std::string EnginePath(const env::Dirs& dirs);

// "v1.7.1"
const char* Version();

}  // namespace wm::product
