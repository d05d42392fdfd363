#pragma once
// The server's configuration file (JSON, "/etc/wyvernmoat-server/server.json" unless
// WYVERNMOAT_SERVER_CONFIG or --config names another).

#include <cstdint>
#include <string>

#include "core/error.h"
#include "server/evaluator.h"

namespace wm::server {

inline constexpr char kDefaultConfigPath[] = "/etc/wyvernmoat-server/server.json";

struct ServerConfig {
  std::string listen = "127.0.0.1:8480";  // host:port
  std::string public_url;                 // how devices reach this server; from listen when empty
  std::string tls_cert, tls_key;          // PEM files; both empty: plain HTTP, loopback only
  std::string database = "sqlite:/var/lib/wyvernmoat-server/server.db";
  std::string data_dir = "/var/lib/wyvernmoat-server";  // published files
  std::string signing_key = "/etc/wyvernmoat-server/release-key.pem";
  EvaluatorSettings evaluator;
  int64_t max_body = 16 << 20;        // bytes of one request body
  int64_t max_audit_body = 64 << 20;  // "/reportAudit" carries a device's whole backlog
  int64_t device_requests_per_minute = 600;
  int64_t auth_requests_per_minute = 120;  // per peer address: enrolment, sign-in, refresh
  int64_t evaluations_per_day = 2000;
  int threads = 16;
  int db_pool = 8;
  bool log_requests = true;

  std::string ListenHost() const;
  int ListenPort() const;
  // publicUrl, else the listen address with the scheme TLS implies.
  std::string PublicURL() const;
};

// A file that does not exist, does not parse, names a member of the wrong type or an unknown member
// is refused with the reason.
Result<ServerConfig> LoadServerConfig(const std::string& path);
Result<ServerConfig> ParseServerConfig(std::string_view text, const std::string& base_dir);

}  // namespace wm::server
