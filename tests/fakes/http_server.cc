/*
 * Runs two in-process HTTP servers that pass each request to a test's handler: one built on
 * cpp-httplib over loopback TCP or TLS, the other written directly on a Unix stream socket. Both
 * turn a request into a Received, record it, call the handler and send its Reply, with filler made
 * slice by slice. A hanging reply waits on a condition variable until the destructor sets the
 * stopping flag under the mutex. The destructors set that flag before joining the serving thread,
 * since a join would otherwise wait on a handler that never returns.
 */
#include "fakes/http_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/sha256.h"

namespace wm::test {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Bytes [offset, offset + n) of the reply: the body, then filler.
std::string ReplySlice(const Reply& r, size_t offset, size_t n) {
  std::string out;
  // Past the end of the body, out stays empty and resize yields filler only. With a 5-byte body,
  // offset 3 and n 4 give the last two body bytes, then "xx".
  if (offset < r.body.size()) out = r.body.substr(offset, n);
  out.resize(n, 'x');
  return out;
}

// Caps one slice at 65536 bytes, so a huge filler is streamed without ever being held in memory
// whole.
constexpr size_t kSlice = 64u << 10;

}  // namespace

void Recorder::Add(Received r) {
  {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(r));
  }
  // Waiters may be waiting for different counts, so all are woken and each checks its own.
  cv_.notify_all();
}

// Returns a copy made under the lock, so a test can walk it while more requests arrive.
std::vector<Received> Recorder::All() const {
  std::lock_guard lock(mu_);
  return all_;
}

size_t Recorder::Count() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

// Returns at once when n requests are already there. There is no timeout: if fewer ever arrive,
// the caller stays blocked.
void Recorder::WaitFor(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return all_.size() >= n; });
}

struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
};

FakeServer::FakeServer(Handler h, std::optional<TlsSetup> tls)
    : impl_(std::make_unique<Impl>()), recorder_(std::make_shared<Recorder>()) {
  if (tls) {
    // Loads certificate and key from the PEM text. A false result leaves the server invalid, which
    // the is_valid() check below turns into an exception.
    impl_->server = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) {
      BIO* b = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      b = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      bool ok =
          cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
      // The context holds its own references, so these are dropped on success and failure alike;
      // both calls accept null.
      X509_free(cert);
      EVP_PKEY_free(key);
      // The callback accepts whatever certificate comes, and without
      // SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends none still gets through.
      if (tls->request_client_cert)
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      if (tls->max_tls11) {
        // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so the version range alone
        // would not be enough.
        SSL_CTX_set_security_level(&ctx, 0);
        SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(&ctx, TLS1_1_VERSION);
      }
      return ok;
    });
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("fake server: invalid setup");

  // The raw impl pointer stays valid because the destructor joins the server thread before impl_
  // is released.
  auto fn = [h = std::move(h), rec = recorder_, impl = impl_.get()](const httplib::Request& req,
                                                                    httplib::Response& res) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    // emplace keeps the first value met for a repeated name and drops the others.
    for (const auto& [k, v] : req.headers) r.headers.emplace(Lower(k), v);
    r.body = req.body;
    if (req.ssl) {
      // get1 returns an owned reference, hence the X509_free; i2d_X509 allocates der because it
      // starts out null.
      if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
        unsigned char* der = nullptr;
        int len = i2d_X509(peer, &der);
        if (len > 0) r.client_cert_sha256 = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), len));
        OPENSSL_free(der);
        X509_free(peer);
      }
    }
    // Recorded before the handler runs, so WaitFor can return while the request is still in
    // flight. httplib calls this from worker threads, so h may run concurrently with itself.
    rec->Add(r);
    Reply reply = h(r);
    if (reply.hang) {
      std::unique_lock lock(impl->mu);
      impl->cv.wait(lock, [&] { return impl->stopping; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.filler == 0) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    size_t total = reply.body.size() + reply.filler;
    // httplib calls the provider until total bytes are written, after this function has returned,
    // so reply is captured by value. A failed write returns false and ends the stream.
    res.set_content_provider(total, reply.content_type.c_str(),
                             [reply](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string chunk = ReplySlice(reply, offset, std::min(length, kSlice));
                               return sink.write(chunk.data(), chunk.size());
                             });
  };
  const char* any = ".*";
  // Each route stores its own copy of fn, so state that a handler holds by value is separate for
  // each method.
  impl_->server->Get(any, fn);
  impl_->server->Post(any, fn);
  impl_->server->Put(any, fn);
  impl_->server->Delete(any, fn);
  impl_->server->Patch(any, fn);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: bind failed");
  url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  // The port is already bound, so url_ is known before the thread starts accepting.
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, and httplib offers no signal for that.
  while (!impl_->server->is_running()) std::this_thread::yield();
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

UnixServer::UnixServer(std::string socket_path, Handler h)
    : path_(std::move(socket_path)), handler_(std::move(h)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path of exactly sizeof(sun_path) bytes is refused.
  if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("unix server: path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0)
    throw std::runtime_error("unix server: " + std::string(std::strerror(errno)));
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve uses both descriptors straight away.
  thread_ = std::thread([this] { Serve(); });
}

UnixServer::~UnixServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The flag and cv_ release a hanging reply, while this write ends a poll that has no timeout.
  // The counter is never read back, so stop_fd_ stays readable.
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof(one));
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
  unlink(path_.c_str());
}

bool UnixServer::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void UnixServer::Serve() {
  while (!Stopping()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a stop wins over a connection that is also pending.
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    HandleConnection(fd);
    close(fd);
  }
}

void UnixServer::HandleConnection(int fd) {
  std::string in;
  char buf[16384];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    // Gives up on a head that exceeds 1 MiB without a blank line.
    if (in.size() > (1u << 20)) return;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  Received r;
  std::string head = in.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The path lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6, so
  // substr(4, 2) gives "/a".
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  r.method = request_line.substr(0, sp1);
  r.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  // pos sits on the CRLF before each header line, hence the + 2. It advances before the colon
  // test, so a line without a colon is skipped and the loop still ends.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") content_length = std::stoul(value);
    r.headers.emplace(name, value);
  }
  // The last recv may have read past the blank line, so those bytes begin the body.
  r.body = in.substr(head_end + 4);
  while (r.body.size() < content_length) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // A client that closes before sending the announced length is dropped without being recorded.
    if (n <= 0) return;
    r.body.append(buf, static_cast<size_t>(n));
  }
  recorder_.Add(r);
  Reply reply = handler_(r);
  if (reply.hang) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    return;
  }
  size_t total = reply.body.size() + reply.filler;
  // A 10-byte body is announced as 21 bytes; the + 1 makes even an empty body fall short.
  size_t announced = reply.cut_short ? 2 * reply.body.size() + 1 : total;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                    " Fake\r\nContent-Type: " + reply.content_type +
                    "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would kill
  // the test process.
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
  for (size_t off = 0; off < total; off += kSlice) {
    std::string chunk = ReplySlice(reply, off, std::min(kSlice, total - off));
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace wm::test
