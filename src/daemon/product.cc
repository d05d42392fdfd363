#include "daemon/product.h"

#include "core/fs.h"
#include "core/quote.h"
#include "core/log.h"
#include "core/strings.h"

#ifndef WM_VERSION
#define WM_VERSION "v0.0.0"
#endif
#ifndef WM_DEFAULT_BACKEND_URL
#define WM_DEFAULT_BACKEND_URL ""
#endif

namespace wm::product {

namespace {
// The local prefix must end the host: "http://localhost.example.org" is a remote host.
bool LocalHTTP(std::string_view v, std::string_view prefix) {
  if (!v.starts_with(prefix)) return false;
  return v.size() == prefix.size() || v[prefix.size()] == ':' || v[prefix.size()] == '/';
}
}  // namespace

std::string DefaultBackendURL() { return WM_DEFAULT_BACKEND_URL; }

bool AcceptableBackendURL(std::string_view v) {
  return v.starts_with("https://") || LocalHTTP(v, "http://localhost") || LocalHTTP(v, "http://127.0.0.1");
}

std::string StoredServerPath(const env::Dirs& dirs) { return fs::Join(dirs.data, "server.url"); }

std::string BackendURLFromEnv() {
  std::string v = env::Getenv("WYVERNMOAT_BACKEND_URL");
  if (v.empty() || AcceptableBackendURL(v)) return v;
  log::Print("WYVERNMOAT_BACKEND_URL ignoriert (kein https/localhost): " + Quote(v) +
             " — Default wird verwendet");
  return "";
}

std::string BackendBaseURL(const env::Dirs& dirs) {
  if (std::string v = BackendURLFromEnv(); !v.empty()) return v;
  // Written by enrolment alone, and checked again: the file is the device's, but an address that
  // the rules refuse is not used from anywhere.
  if (auto stored = fs::ReadFile(StoredServerPath(dirs), 4096)) {
    std::string v(TrimSpace(*stored));
    if (AcceptableBackendURL(v)) return v;
  }
  return DefaultBackendURL();
}

std::string EnginePath(const env::Dirs& dirs) {
  std::string v = env::Getenv("WYVERNMOAT_ENGINE_PATH");
  if (!v.empty()) return v;
  return fs::Join(dirs.data, "tavrin-engine");
}

http::Options BackendHTTPOptions() {
  http::Options o;
  const std::string path = env::Getenv("WYVERNMOAT_BACKEND_CA_FILE");
  if (path.empty()) return o;
  auto pem = fs::ReadFile(path, 1 << 20);
  if (!pem) {
    log::Printf("WYVERNMOAT_BACKEND_CA_FILE ignoriert: {}", pem.error().message());
    return o;
  }
  o.extra_ca_pem = std::move(*pem);
  return o;
}

namespace {
// The version behind a fixed marker, so that the text can be found in the executable.
constexpr char kVersionMarker[] = "wyvernmoat-version=";
constexpr char kVersionText[] = "wyvernmoat-version=" WM_VERSION;
}  // namespace

const char* Version() { return kVersionText + sizeof kVersionMarker - 1; }

}  // namespace wm::product
