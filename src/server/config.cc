/*
 * Turns the server's JSON settings into a ServerConfig. LoadServerConfig reads the file and hands
 * its text and directory to ParseServerConfig, which rejects unknown top-level members, reads the
 * values, checks how they fit together and only then resolves relative paths and loads the
 * evaluator key. The first error ends the load, and LoadServerConfig puts the file's path in front
 * of it. ListenHost, ListenPort and PublicURL work out their answers from the stored strings on
 * each call.
 */
#include "server/config.h"

#include <fmt/core.h>

#include <charconv>
#include <set>

#include "core/fs.h"
#include "core/json.h"
#include "core/strings.h"

namespace wm::server {

// Cuts at the last colon, so an IPv6 address keeps its own: "[::1]:8480" gives "[::1]" and then,
// without the brackets, "::1". Without a colon the whole string is the host.
std::string ServerConfig::ListenHost() const {
  size_t colon = listen.rfind(':');
  std::string host = colon == listen.npos ? listen : listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Returns -1 for a missing colon, an empty or partly numeric port and anything above 65535;
// ParseServerConfig relies on that to refuse the address. Port 0 passes.
int ServerConfig::ListenPort() const {
  size_t colon = listen.rfind(':');
  if (colon == listen.npos) return -1;
  int port = -1;
  std::string_view p(listen);
  p.remove_prefix(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) return -1;
  return port;
}

std::string ServerConfig::PublicURL() const {
  std::string u = public_url;
  if (u.empty()) u = fmt::format("{}://{}", tls_cert.empty() ? "http" : "https", listen);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

Result<ServerConfig> ParseServerConfig(std::string_view text, const std::string& base_dir) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("not a JSON object", Errc::kInvalid);
  static const std::set<std::string> known = {"listen",  "publicUrl",    "tls",        "database",
                                              "dataDir", "signingKey",   "evaluator",  "limits",
                                              "threads", "databasePool", "logRequests"};
  for (const auto& [k, v] : j->items())
    if (!known.contains(k)) return Fail(fmt::format("unknown member {}", k), Errc::kInvalid);
  ServerConfig c;
  const JsonReader r;
  Status st = Ok();
  // Keeps the first error and skips the later reads, so the one test of st after the last read
  // covers them all.
  auto read = [&](const Json& o, std::string_view key, auto* out) {
    if (st) st = r.Read(o, key, out);
  };
  read(*j, "listen", &c.listen);
  read(*j, "publicUrl", &c.public_url);
  read(*j, "database", &c.database);
  read(*j, "dataDir", &c.data_dir);
  read(*j, "signingKey", &c.signing_key);
  read(*j, "logRequests", &c.log_requests);
  // Read at 64 bits and narrowed only after clamping: 5000000000 threads becomes 256 instead of
  // being cut to some other int.
  int64_t threads = c.threads, pool = c.db_pool;
  read(*j, "threads", &threads);
  read(*j, "databasePool", &pool);
  if (const Json* tls = JsonReader::Find(*j, "tls")) {
    read(*tls, "cert", &c.tls_cert);
    read(*tls, "key", &c.tls_key);
  }
  std::string key_file;
  if (const Json* ev = JsonReader::Find(*j, "evaluator")) {
    read(*ev, "kind", &c.evaluator.kind);
    read(*ev, "url", &c.evaluator.url);
    read(*ev, "model", &c.evaluator.model);
    read(*ev, "apiKeyFile", &key_file);
    int64_t secs = c.evaluator.timeout.count();
    read(*ev, "timeoutSec", &secs);
    // Out-of-range values are pulled in, not refused: 0 becomes 1 second and 900 becomes 600.
    c.evaluator.timeout = std::chrono::seconds(std::clamp<int64_t>(secs, 1, 600));
  }
  if (const Json* l = JsonReader::Find(*j, "limits")) {
    read(*l, "maxBodyBytes", &c.max_body);
    read(*l, "maxAuditBodyBytes", &c.max_audit_body);
    read(*l, "deviceRequestsPerMinute", &c.device_requests_per_minute);
    read(*l, "authRequestsPerMinute", &c.auth_requests_per_minute);
    read(*l, "evaluationsPerDay", &c.evaluations_per_day);
  }
  if (!st) return Fail(st.error());
  c.threads = static_cast<int>(std::clamp<int64_t>(threads, 1, 256));
  c.db_pool = static_cast<int>(std::clamp<int64_t>(pool, 1, 64));
  if (c.ListenPort() < 0) return Fail(fmt::format("listen {} is not host:port", c.listen), Errc::kInvalid);
  // True when exactly one of the two is set.
  if (c.tls_cert.empty() != c.tls_key.empty()) return Fail("tls needs both cert and key", Errc::kInvalid);
  if (c.evaluator.kind != "none" && c.evaluator.kind != "openai" && c.evaluator.kind != "llamacpp")
    return Fail("evaluator kind must be none, openai or llamacpp", Errc::kInvalid);
  if (c.evaluator.kind != "none" && c.evaluator.url.empty())
    return Fail("evaluator url is required", Errc::kInvalid);
  if (c.max_body < 1024 || c.max_audit_body < c.max_body)
    return Fail("limits: maxBodyBytes at least 1024 and maxAuditBodyBytes at least maxBodyBytes",
                Errc::kInvalid);
  if (!c.public_url.empty() && !c.public_url.starts_with("https://") && !c.public_url.starts_with("http://"))
    return Fail("publicUrl must be an http or https URL", Errc::kInvalid);
  // Relative paths are read against the file's directory.
  for (std::string* p : {&c.tls_cert, &c.tls_key, &c.data_dir, &c.signing_key, &key_file})
    if (!p->empty() && p->front() != '/') *p = fs::Join(base_dir, *p);
  // The prefix "sqlite:" is 7 characters, so index 7 starts the path: with base_dir /srv/wm,
  // "sqlite:a.db" becomes "sqlite:/srv/wm/a.db".
  if (c.database.starts_with("sqlite:") && c.database.size() > 7 && c.database[7] != '/')
    c.database = "sqlite:" + fs::Join(base_dir, c.database.substr(7));
  // Comes after the path loop, which has resolved key_file against base_dir. Trimming drops the
  // newline that editors leave at the end of a file.
  if (!key_file.empty()) {
    auto k = fs::ReadFile(key_file, 64 << 10);
    if (!k) return Fail(Error::Wrap("evaluator apiKeyFile", k.error()));
    c.evaluator.api_key = std::string(TrimSpace(*k));
  }
  return c;
}

Result<ServerConfig> LoadServerConfig(const std::string& path) {
  auto text = fs::ReadFile(path, 1 << 20);
  if (!text) return Fail(Error::Wrap("configuration " + path, text.error()));
  auto c = ParseServerConfig(*text, fs::Dir(path));
  if (!c) return Fail(Error::Wrap("configuration " + path, c.error()));
  return c;
}

}  // namespace wm::server
