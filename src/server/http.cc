/*
 * Runs an HTTP or HTTPS server on cpp-httplib and passes its requests to a Router. Bind checks the
 * listening rules, sets up the server and takes the port; Serve then blocks until Stop is called
 * or the server fails. For each request a handler copies the library's request into an
 * HttpRequest, dispatches it, turns the result into the library's response with Answer, and calls
 * on_done if there is one. This happens on the threads of a pool, so route handlers and on_done
 * can run several at a time and share one const Router.
 */
#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "core/json.h"

namespace wm::server {

// Header names ignore case. The result is a view, not a copy, so it must not outlive the request;
// a missing header and an empty one look the same.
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
  // Qualified because plain Json inside this class names the static function above.
  wm::Json o = wm::Json::object();
  o["error"] = std::string(code);
  return Json(status, DumpJSON(o));
}

void Router::Add(std::string method, std::string path, HttpHandler h) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(h)});
}

// The prefix is compared as plain text: "/api" also matches "/apiary", while "/api/" does not.
void Router::AddPrefix(std::string method, std::string prefix, HttpHandler h) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(h)});
}

// Routes are tried in the order they were added and the first with a fitting path and method wins,
// so a broad prefix added early hides later routes. A path that fits with the wrong method does
// not end the search; 405 is given only once no route fits both.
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
  // svr is still empty when Bind gives up on the certificate and drops the half-built server.
  if (impl_ && impl_->svr) impl_->svr->stop();
}

namespace {

// One range of "Range: bytes=a-b" (also "a-" and "-n") within size; nothing for any other form,
// which is then answered whole. unsatisfiable is set for a range that starts past the end.
std::optional<std::pair<size_t, size_t>> OneRange(std::string_view h, size_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!h.starts_with("bytes=") || h.find(',') != h.npos) return std::nullopt;
  h.remove_prefix(6);
  size_t dash = h.find('-');
  if (dash == h.npos) return std::nullopt;
  auto num = [](std::string_view t, size_t* out) {
    // Nineteen digits stay below 2^64, so stoull cannot overflow and throw, nor can the b + 1
    // further down.
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != t.npos) return false;
    *out = std::stoull(std::string(t));
    return true;
  };
  size_t a = 0, b = 0;
  const bool has_a = num(h.substr(0, dash), &a), has_b = num(h.substr(dash + 1), &b);
  if (!has_a && !has_b) return std::nullopt;
  // For a file of 2000 bytes, "-500" gives {1500, 2000}; the end is exclusive. A count above the
  // size gives the whole file.
  if (!has_a) {  // the last b bytes
    if (b == 0) return std::nullopt;
    b = std::min(b, size);
    return std::pair{size - b, size};
  }
  // Also covers "0-" on an empty file, which has no first byte to send.
  if (a >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  if (dash + 1 < h.size() && !has_b) return std::nullopt;
  if (has_b && b < a) return std::nullopt;
  // b names the last byte wanted, so "0-99" of 1000 bytes gives {0, 100} and "900-2000" gives
  // {900, 1000}.
  const size_t end = has_b ? std::min(b + 1, size) : size;
  return std::pair{a, end};
}

void Answer(const HttpResponse& out, std::string_view range, httplib::Response& res) {
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (out.file) {
    // The checks below look at the open descriptor, not at the path, so the file examined is the
    // file sent even if the path is replaced meanwhile. A symbolic link as the last component is
    // refused.
    int fd = ::open(out.file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      HttpResponse e = HttpResponse::Error(404, "not_found");
      res.status = e.status;
      res.set_content(e.body, e.content_type);
      return;
    }
    // The library calls the content provider after Answer has returned, so the descriptor has to
    // live as long as the provider. It is shared because the provider is kept in a std::function,
    // which needs captures that can be copied.
    auto shared = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    const size_t size = static_cast<size_t>(st.st_size);
    bool unsatisfiable = false;
    auto part = OneRange(range, size, &unsatisfiable);
    if (unsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content(HttpResponse::Error(416, "range_not_satisfiable").body, "application/json");
      return;
    }
    const size_t from = part ? part->first : 0, to = part ? part->second : size;
    // Content-Range counts the last byte in, hence to - 1: {0, 100} of 1000 becomes "bytes
    // 0-99/1000".
    if (part) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                          std::to_string(size));
    } else {
      res.status = 200;
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(to - from, out.file->content_type,
                             [shared, from](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The library counts from the start of the body, not of the file:
                               // for a range from 900, offset 0 reads at 900.
                               offset += from;
                               char buf[1 << 16];
                               while (length > 0) {
                                 ssize_t n = ::pread(*shared, buf, std::min(length, sizeof buf),
                                                     static_cast<off_t>(offset));
                                 if (n < 0 && errno == EINTR) continue;
                                 // A result of 0 means the file has shrunk since fstat. The
                                 // promised length can no longer be met, so the transfer is broken
                                 // off.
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

Result<std::unique_ptr<HttpServer>> HttpServer::Bind(const ListenOptions& opts,
                                                     std::shared_ptr<const Router> router) {
  // One of the two paths is enough to ask for TLS, so a half-filled configuration fails to load
  // instead of falling back to plain HTTP.
  const bool tls = !opts.tls_cert_path.empty() || !opts.tls_key_path.empty();
  if (!tls && !IsLoopbackHost(opts.host))
    return Fail(
        "listen: plain HTTP is served on loopback only (behind a proxy); configure a TLS certificate and key "
        "to listen on " +
            opts.host,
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
  // A reply goes out as headers and body in two writes: without this the body waits for the
  // client's delayed acknowledgement of the headers (40 ms on Linux) on every request.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1000);
  svr.set_keep_alive_timeout(10);
  svr.set_read_timeout(opts.read_timeout.count(), 0);
  svr.set_write_timeout(opts.read_timeout.count(), 0);
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is moved out to the
  // caller, as the Impl itself does not move.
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
    // Ranges are answered here (the library's own handling of them does not bound a range by the
    // file's size), so the library must not apply them a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    HttpResponse out = ip->router->Dispatch(r);
    Answer(out, r.Header("Range"), res);
    // Runs before the library sends the body, so the time covers the handler and the set-up of the
    // answer, not the transfer of a file.
    if (ip->opts.on_done) {
      ip->opts.on_done(
          r, out,
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
  };
  // Each path goes to the same handler and the Router decides. HEAD needs no line of its own,
  // because the library sends it through the Get handlers.
  for (const char* pattern : {R"(/.*)"}) {
    svr.Get(pattern, handle);
    svr.Post(pattern, handle);
    svr.Put(pattern, handle);
    svr.Delete(pattern, handle);
    svr.Patch(pattern, handle);
  }
  // Errors the library answers itself (413, 400) carry the same kind of body as ours.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library also calls this for error statuses set by our own handlers, whose bodies must be
    // kept.
    if (!res.body.empty()) return;
    const char* code = res.status == 413 ? "body_too_large" : res.status == 404 ? "not_found" : "bad_request";
    res.set_content(HttpResponse::Error(res.status, code).body, "application/json");
  });
  // The client learns only that something failed; the exception's text is not passed on.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(HttpResponse::Error(500, "internal").body, "application/json");
  });
  // Port 0 lets the system choose a free port, and port_ then holds the real one. Both ways give
  // -1 on failure.
  const int port = opts.port == 0 ? svr.bind_to_any_port(opts.host)
                                  : (svr.bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (port < 0)
    return Fail("listen: cannot bind " + opts.host + ":" + std::to_string(opts.port), Errc::kInvalid);
  s->port_ = port;
  return s;
}

Status HttpServer::Serve() {
  if (!impl_->svr->listen_after_bind()) return Fail("listen: the server stopped with an error");
  return Ok();
}

// Serve blocks its thread, so this call comes from another one.
void HttpServer::Stop() { impl_->svr->stop(); }

}  // namespace wm::server
