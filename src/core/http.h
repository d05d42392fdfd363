#pragma once
// The one HTTP client every outgoing request goes through (evaluators, backend, downloads,
// engine, telemetry). Built on libcurl; no curl or OpenSSL type shows here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace wm::http {

// Causes of failed requests, testable through Error::Is. Cancellation and deadlines carry
// Errc::kCanceled / Errc::kDeadlineExceeded instead.
enum class Fault {
  kTransport = 1,  // no response: resolve, connect, TLS, protocol
  kBody,           // the status line arrived, the body did not
  kPinMismatch,    // the leaf certificate does not match the pin
  kNoPeerCert,     // the server presented no certificate
};
const std::error_category& FaultCategory();
std::error_code make_error_code(Fault f);

}  // namespace wm::http

template <>
struct std::is_error_code_enum<wm::http::Fault> : std::true_type {};

namespace wm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A client certificate with its private key, from one PEM text. Only ParseClientCert makes one,
// so a value always holds a certificate and a matching key.
class ClientCert {
 public:
  const std::string& pem() const { return pem_; }

 private:
  friend Result<ClientCert> ParseClientCert(std::string_view pem);
  std::string pem_;
};
// Both blocks may come in any order; the key must belong to the certificate.
Result<ClientCert> ParseClientCert(std::string_view pem);

struct Options {
  // Overall limit per request, connection set-up included; zero leaves it to the context.
  std::chrono::milliseconds timeout{0};
  // Default cap on a response body; a request may set its own.
  size_t max_body = 16u << 20;
  // SHA-256 (32 raw bytes) of the server's leaf certificate. When set, CA and host-name checks
  // give way to the pin, which is checked inside the handshake: on a mismatch the handshake
  // fails and no byte of the request is sent.
  std::string pin_sha256;
  std::optional<ClientCert> client_cert;
  // HTTP over this Unix socket instead of TCP; the URL's host is then only a name.
  std::string unix_socket;
  // Extra CA certificates (PEM) trusted beside the system store; tests use it.
  std::string extra_ca_pem;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides Options::max_body.
  std::optional<size_t> max_body;
  // Streams the body here instead of into Response::body; returning false aborts the transfer
  // (reported as Fault::kBody).
  std::function<bool(std::string_view chunk)> body_sink;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, names as sent
  std::string body;
  // The body went past the cap: `body` holds the first max_body bytes and the rest was not read.
  bool too_large = false;

  // First value of a header, name compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// The parts of an absolute URL, as curl reads it; any scheme is accepted. Empty parts are absent.
struct URLParts {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;  // IPv6 addresses in brackets
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
};
Result<URLParts> ParseURL(std::string_view url);

// Safe for concurrent use: every call has its own connection state, and nothing of the client
// changes after construction. Redirects are not followed; only http and https are spoken.
class Client {
 public:
  explicit Client(Options opts = {});

  // Errors: transport failures, a body cut off (Fault::kBody), the pin checks, and the end of
  // ctx or of the overall time-out. A status other than 2xx is not an error.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

}  // namespace wm::http
