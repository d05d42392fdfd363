#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include "core/json.h"

namespace wm::server {

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

std::string HttpRequest::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Error(int status, std::string_view code) {
  wm::Json o = wm::Json::object();
  o["error"] = std::string(code);
  return Json(status, DumpJSON(o));
}

void Router::Add(std::string method, std::string path, HttpHandler h) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(h)});
}

void Router::AddPrefix(std::string method, std::string prefix, HttpHandler h) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(h)});
}

HttpResponse Router::Dispatch(const HttpRequest& r) const {
  bool known = false;
  for (const auto& route : routes_) {
    const bool match = route.prefix ? r.path.starts_with(route.path) : r.path == route.path;
    if (!match) continue;
    known = true;
    if (route.method == r.method || (r.method == "HEAD" && route.method == "GET")) return route.handler(r);
  }
  return known ? HttpResponse::Error(405, "method_not_allowed") : HttpResponse::Error(404, "not_found");
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> svr;
  std::shared_ptr<const Router> router;
  ListenOptions opts;
};

HttpServer::~HttpServer() {
  if (impl_ && impl_->svr) impl_->svr->stop();
}

namespace {

void Answer(const HttpResponse& out, httplib::Response& res) {
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (out.file) {
    int fd = ::open(out.file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      HttpResponse e = HttpResponse::Error(404, "not_found");
      res.status = e.status;
      res.set_content(e.body, e.content_type);
      return;
    }
    auto shared = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    // The library answers a Range request with 206 and the requested part.
    res.set_content_provider(
        static_cast<size_t>(st.st_size), out.file->content_type,
        [shared](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[1 << 16];
          while (length > 0) {
            ssize_t n = ::pread(*shared, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (!sink.write(buf, static_cast<size_t>(n))) return false;
            offset += static_cast<size_t>(n);
            length -= static_cast<size_t>(n);
          }
          return true;
        });
    return;
  }
  res.status = out.status;
  res.set_content(out.body, out.content_type);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Bind(const ListenOptions& opts, std::shared_ptr<const Router> router) {
  const bool tls = !opts.tls_cert_path.empty() || !opts.tls_key_path.empty();
  if (!tls && !IsLoopbackHost(opts.host))
    return Fail("listen: plain HTTP is served on loopback only (behind a proxy); configure a TLS certificate and key "
                "to listen on " + opts.host,
                Errc::kInvalid);
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.router = std::move(router);
  impl.opts = opts;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(opts.tls_cert_path.c_str(), opts.tls_key_path.c_str());
    if (!ssl->is_valid())
      return Fail("listen: the TLS certificate or key cannot be loaded (" + opts.tls_cert_path + ", " +
                      opts.tls_key_path + ")",
                  Errc::kInvalid);
    SSL_CTX_set_min_proto_version(ssl->ssl_context(), TLS1_2_VERSION);
    impl.svr = std::move(ssl);
  } else {
    impl.svr = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *impl.svr;
  const int threads = std::max(1, opts.threads);
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_payload_max_length(opts.max_body);
  svr.set_keep_alive_max_count(1000);
  svr.set_keep_alive_timeout(10);
  svr.set_read_timeout(opts.read_timeout.count(), 0);
  svr.set_write_timeout(opts.read_timeout.count(), 0);
  Impl* ip = &impl;
  auto handle = [ip](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    r.headers.assign(req.headers.begin(), req.headers.end());
    r.body = req.body;
    r.remote = req.remote_addr;
    HttpResponse out = ip->router->Dispatch(r);
    Answer(out, res);
    if (ip->opts.on_done) {
      ip->opts.on_done(r, out, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
  };
  for (const char* pattern : {R"(/.*)"}) {
    svr.Get(pattern, handle);
    svr.Post(pattern, handle);
    svr.Put(pattern, handle);
    svr.Delete(pattern, handle);
    svr.Patch(pattern, handle);
  }
  // Errors the library answers itself (413, 400) carry the same kind of body as ours.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* code = res.status == 413 ? "body_too_large" : res.status == 404 ? "not_found" : "bad_request";
    res.set_content(HttpResponse::Error(res.status, code).body, "application/json");
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(HttpResponse::Error(500, "internal").body, "application/json");
  });
  const int port = opts.port == 0 ? svr.bind_to_any_port(opts.host) : (svr.bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (port < 0)
    return Fail("listen: cannot bind " + opts.host + ":" + std::to_string(opts.port), Errc::kInvalid);
  s->port_ = port;
  return s;
}

Status HttpServer::Serve() {
  if (!impl_->svr->listen_after_bind()) return Fail("listen: the server stopped with an error");
  return Ok();
}

void HttpServer::Stop() { impl_->svr->stop(); }

}  // namespace wm::server
