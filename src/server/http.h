#pragma once
// The server's HTTP layer: a route table of plain handlers (method and exact path, or a path
// prefix) and the listener that serves it over TLS or, on loopback only, plain HTTP. Handlers
// see neither the HTTP library nor its types, so pages, static files and form posts are added as
// more routes of the same kind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace wm::server {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the peer's address

  // First value of a header, name compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  std::string Query(const std::string& key) const;
};

// A file sent from disk in place of a body; ranges ("Range: bytes=a-b") are answered with 206.
struct FileBody {
  std::string path;
  std::string content_type = "application/octet-stream";
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<FileBody> file;
  // Who the request was for, for the request log (a device id); never a secret.
  std::string principal;

  static HttpResponse Json(int status, std::string body);
  // {"error": code}
  static HttpResponse Error(int status, std::string_view code);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class Router {
 public:
  void Add(std::string method, std::string path, HttpHandler h);
  // Every path that starts with prefix.
  void AddPrefix(std::string method, std::string prefix, HttpHandler h);
  // 404 for an unknown path, 405 for a known path with another method.
  HttpResponse Dispatch(const HttpRequest& r) const;

 private:
  struct Route {
    std::string method, path;
    bool prefix;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

struct ListenOptions {
  std::string host = "127.0.0.1";
  int port = 0;                             // 0: an ephemeral port
  std::string tls_cert_path, tls_key_path;  // both empty: plain HTTP (loopback only)
  size_t max_body = 64u << 20;              // larger bodies are answered 413 unread
  int threads = 8;
  std::chrono::seconds read_timeout{30};
  // Called after each request (for the request log).
  std::function<void(const HttpRequest&, const HttpResponse&, std::chrono::microseconds)> on_done;
};

// Whether host is a loopback address ("127.x.y.z", "::1", "localhost").
bool IsLoopbackHost(std::string_view host);

class HttpServer {
 public:
  ~HttpServer();
  // Binds now (so the port is known); refuses plain HTTP on an address other than loopback.
  static Result<std::unique_ptr<HttpServer>> Bind(const ListenOptions& opts,
                                                  std::shared_ptr<const Router> router);
  int port() const { return port_; }
  // Serves until Stop(); requests in flight finish first.
  Status Serve();
  // Safe from another thread (a signal task).
  void Stop();

 private:
  HttpServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace wm::server
