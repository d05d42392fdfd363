#pragma once
// Fake HTTP servers for outside services (backend, on-premises server, inference engine). They
// speak real HTTP on loopback (TCP, optionally TLS) or on a Unix socket and record every request.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wm::test {

struct Received {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;   // of the query, decoded (TCP servers)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string client_cert_sha256;  // hex SHA-256 of the client's certificate, if one was presented

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.contains(lower_name); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Keep the request open until the server stops (a server that never answers).
  bool hang = false;
  // After `body`, stream this many more filler bytes ('x'); stops when the client goes away.
  size_t filler = 0;
  // Unix server only: announce twice the body length, send the body, close (a cut-off reply).
  bool cut_short = false;
  // Extra response headers.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

using Handler = std::function<Reply(const Received&)>;

// Requests seen, in arrival order; shared by both servers.
class Recorder {
 public:
  void Add(Received r);
  std::vector<Received> All() const;
  size_t Count() const;
  // Blocks until at least n requests arrived (for tests that act while a request is in flight).
  void WaitFor(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> all_;  // guarded by mu_
};

struct TlsSetup {
  std::string cert_pem;
  std::string key_pem;
  bool request_client_cert = false;  // asks for one, accepts any (the test checks which)
  bool max_tls11 = false;            // a server stuck on old protocol versions
};

// cpp-httplib on 127.0.0.1, an ephemeral port; answers every method and path through h.
class FakeServer {
 public:
  explicit FakeServer(Handler h, std::optional<TlsSetup> tls = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const { return url_; }
  int port() const { return port_; }
  const Recorder& recorder() const { return *recorder_; }
  std::vector<Received> received() const { return recorder_->All(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Recorder> recorder_;
  std::string url_;
  int port_ = 0;
};

// HTTP/1.1 on a Unix socket (one connection at a time, "Connection: close").
class UnixServer {
 public:
  UnixServer(std::string socket_path, Handler h);
  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  const std::string& path() const { return path_; }
  const Recorder& recorder() const { return recorder_; }
  std::vector<Received> received() const { return recorder_.All(); }

 private:
  void Serve();
  void HandleConnection(int fd);
  bool Stopping();

  std::string path_;
  Handler handler_;
  Recorder recorder_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: wakes the accept loop and hanging replies
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace wm::test
