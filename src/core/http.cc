/*
 * Performs one blocking HTTP request per call on libcurl, with optional certificate pinning, extra
 * CAs, a client certificate and a Unix socket. Client::Do checks the request, sets up fresh curl
 * handles and drives them in a poll loop that ends on completion, cancellation or a deadline. The
 * callbacks share one Transfer on Do's stack: they collect headers and body, enforce size limits
 * and note why they stopped. Do needs those notes afterwards, because curl itself reports such
 * stops only as general failures, and it turns them into a specific error or a Response.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/quote.h"
#include "core/timefmt.h"

namespace wm::http {
namespace {

using Clock = std::chrono::steady_clock;

// Headers beyond this are a hostile or broken server, not a reply.
constexpr size_t kMaxHeaderBytes = 256u << 10;
// Longest single wait between checks of the context when nothing wakes the loop.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

class FaultCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int c) const override {
    switch (static_cast<Fault>(c)) {
      case Fault::kTransport:
        return "transport failure";
      case Fault::kBody:
        return "response body failure";
      case Fault::kPinMismatch:
        return "certificate pin mismatch";
      case Fault::kNoPeerCert:
        return "no server certificate";
    }
    return "unknown";
  }
};

// Client's constructor calls this, so curl's process-wide setup is done once, before the first
// handle exists, even when several threads build clients together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The free function is a template argument, so the deleter holds no state and each unique_ptr
// stays the size of a plain pointer.
template <class T, auto F>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using EasyPtr = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<CURLM, curl_multi_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// VerifyPin's verdict, kept apart from curl's result code so that Do can report a pin failure as
// its own fault.
enum class PinState { kUnchecked, kMatched, kMismatch, kNoCert };

// Per-request state shared with curl's callbacks (all run on the calling thread).
struct Transfer {
  // These three pointers are borrowed from the client and from Do's arguments, which outlive the
  // transfer.
  const Options* opts = nullptr;
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  Response resp;
  size_t cap = 0;
  // Body bytes accepted so far; never more than cap, so the subtraction in OnBody can't wrap
  // around.
  size_t received = 0;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  bool sink_stopped = false;
  PinState pin = PinState::kUnchecked;
};

bool LowerEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Returning anything but len makes curl abort the transfer. The byte count runs on across interim
// responses, so a long series of 1xx replies meets the same limit as one large header block.
size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 1xx): only the final one's headers count.
    t->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // With cap 10, 8 bytes received and a chunk of 5, two bytes are delivered, then too_large is set
  // and the transfer stops. A body of exactly cap bytes is complete and not flagged, since only a
  // further byte makes take smaller than len.
  size_t room = t->cap - t->received;
  size_t take = std::min(len, room);
  if (take > 0) {
    std::string_view chunk(data, take);
    if (t->req->body_sink) {
      if (!t->req->body_sink(chunk)) {
        t->sink_stopped = true;
        return 0;
      }
    } else {
      t->resp.body.append(chunk);
    }
    t->received += take;
  }
  if (take < len) {
    t->resp.too_large = true;
    return 0;  // stop reading: the rest is never buffered
  }
  return len;
}

// A nonzero return aborts the transfer, so a cancelled context is also noticed while curl is busy
// inside curl_multi_perform.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->ctx->Done() ? 1 : 0;
}

// Runs in the handshake, before any application data: a leaf that does not hash to the pin
// fails the handshake there.
int VerifyPin(X509_STORE_CTX* store, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    t->pin = PinState::kNoCert;
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  int der_len = i2d_X509(leaf, &der);
  if (der_len <= 0) {
    t->pin = PinState::kMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(der_len), digest);
  OPENSSL_free(der);
  const std::string& pin = t->opts->pin_sha256;
  // The pin is the raw 32-byte digest, not hex text. The length test comes first because the
  // comparison reads 32 bytes from both sides; a pin of another length counts as a mismatch.
  if (pin.size() != sizeof(digest) || CRYPTO_memcmp(digest, pin.data(), sizeof(digest)) != 0) {
    t->pin = PinState::kMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  t->pin = PinState::kMatched;
  return 1;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return CURLE_SSL_CIPHER;
  if (!t->opts->pin_sha256.empty()) {
    // Do turns curl's own peer check off when a pin is set, and in SSL_VERIFY_NONE mode a client
    // handshake carries on after a failed verification. Setting SSL_VERIFY_PEER again is what
    // makes a 0 from VerifyPin end the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPin, t);
  }
  if (!t->opts->extra_ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BioPtr bio(BIO_new_mem_buf(t->opts->extra_ca_pem.data(), static_cast<int>(t->opts->extra_ca_pem.size())));
    // Reads certificates until no more can be parsed. The store takes its own reference, so cert
    // may be freed each turn. The last, failing read leaves an entry in OpenSSL's error queue,
    // which is cleared so that later TLS calls don't take it for their own.
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
      X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();
  }
  return CURLE_OK;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length is needed: without it the view would end before the NUL, and NUL bytes
  // would go unnoticed.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

Error RequestError(const Request& req, std::string_view detail, std::error_code code) {
  return Error(fmt::format("{} {}: {}", req.method, req.url, detail), code);
}

std::string CurlDetail(CURLcode rc, const char* errbuf) {
  std::string s = curl_easy_strerror(rc);
  if (errbuf[0]) s += fmt::format(" ({})", std::string_view(errbuf, strnlen(errbuf, CURL_ERROR_SIZE)));
  return s;
}

}  // namespace

const std::error_category& FaultCategory() {
  static const FaultCategoryImpl cat;
  return cat;
}

std::error_code make_error_code(Fault f) { return {static_cast<int>(f), FaultCategory()}; }

// Matches names without regard to case and returns the first hit. A missing header and an empty
// one both give an empty view; the view points into this Response and must not outlive it.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (LowerEquals(k, name)) return v;
  return {};
}

Result<ClientCert> ParseClientCert(std::string_view pem) {
  // A password of length 0 makes an encrypted key fail to load, where OpenSSL's default callback
  // would prompt on the terminal.
  auto no_password = [](char*, int, int, void*) { return 0; };
  BioPtr cert_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, no_password, nullptr));
  // A second BIO starts again at the beginning, so the key is found whether it stands before or
  // after the certificate.
  BioPtr key_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));
  ERR_clear_error();
  if (!cert) return Fail("tls: no certificate in PEM input", Errc::kInvalid);
  if (!key) return Fail("tls: no (unencrypted) private key in PEM input", Errc::kInvalid);
  bool match = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!match) return Fail("tls: private key does not match public key", Errc::kInvalid);
  ClientCert c;
  // The PEM text is kept rather than the parsed objects, because Do hands the same bytes to curl
  // as both certificate and key.
  c.pem_ = std::string(pem);
  return c;
}

Result<URLParts> ParseURL(std::string_view url) {
  if (HasLineBreakOrNul(url)) return Fail("invalid URL: control character", Errc::kInvalid);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("out of memory", Errc::kInvalid);
  const std::string text(url);
  // The flag admits schemes curl can't transfer, so a caller that needs http or https must check
  // the scheme itself.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return Fail(curl_url_strerror(rc), Errc::kInvalid);
  // Copies a part out before freeing curl's string; an absent part becomes an empty string. No
  // default-port flag is passed, so port is empty unless the URL states one.
  auto part = [&](CURLUPart what) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), what, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  URLParts p;
  p.scheme = part(CURLUPART_SCHEME);
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any '@' in the authority is user information, even an empty one.
  const size_t start = text.find("//");
  if (start != text.npos) {
    std::string_view authority(text);
    authority = authority.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    p.has_userinfo = authority.find('@') != authority.npos;
  }
  p.host = part(CURLUPART_HOST);
  p.port = part(CURLUPART_PORT);
  p.path = part(CURLUPART_PATH);
  p.query = part(CURLUPART_QUERY);
  p.fragment = part(CURLUPART_FRAGMENT);
  return p;
}

Client::Client(Options opts) : opts_(std::move(opts)) { GlobalInit(); }

// Any HTTP status, 404 and 500 included, is a successful Result; errors mean that no usable
// response arrived. The call blocks, and req must stay unchanged until it returns because curl
// reads the body in place.
Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  for (const auto& [k, v] : req.headers) {
    // A line break inside a name or value would end the header early and let the rest pass as
    // further headers, so such requests fail before anything is sent.
    if (k.empty() || HasLineBreakOrNul(k) || k.find(':') != k.npos || HasLineBreakOrNul(v))
      return Fail(RequestError(req, fmt::format("invalid header {}", Quote(k)), Errc::kInvalid));
  }
  if (HasLineBreakOrNul(req.url) || HasLineBreakOrNul(req.method) || req.method.empty())
    return Fail(RequestError(req, "invalid request line", Errc::kInvalid));

  Transfer t;
  t.opts = &opts_;
  t.req = &req;
  t.ctx = &ctx;
  t.cap = req.max_body.value_or(opts_.max_body);

  EasyPtr easy(curl_easy_init());
  // Declared after easy and so destroyed before it.
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return Fail(RequestError(req, "curl init failed", Fault::kTransport));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx reply goes back to the caller like any other.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default, and OnProgress would never run without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  if (!opts_.pin_sha256.empty()) {
    // The pin replaces CA and host-name checks; VerifyPin enforces it in the handshake.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed TLS session skips the certificate exchange, so VerifyPin would not run for it.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (opts_.client_cert) {
    const std::string& pem = opts_.client_cert->pem();
    // CURL_BLOB_COPY lets curl keep its own copy, as blob ends with this block.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!opts_.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts_.unix_socket.c_str());
    // An empty proxy string overrides proxy variables in the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (CURLU* u = curl_url()) {
    // Like most clients, never send loopback traffic to a proxy from the environment.
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && IsLoopbackHost(host))
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_free(host);
    curl_url_cleanup(u);
  }

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl to expect no body; merely renaming a GET would leave it waiting for the announced
    // Content-Length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS already selects POST, so other methods only replace the verb. The explicit size
    // lets a body contain NUL bytes. A body given with GET or HEAD is not sent.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }

  // A name with nothing after the colon removes curl's own header, so larger uploads don't pause
  // for a "100 Continue".
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  SlistPtr headers(list);
  for (const auto& [k, v] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // Appending to a non-empty list returns the same head, so headers remains the owner
    // throughout.
    list = curl_slist_append(headers.get(), line.c_str());
    if (!list) return Fail(RequestError(req, "out of memory", Fault::kTransport));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  Context::Clock::time_point deadline = Context::Clock::time_point::max();
  if (opts_.timeout.count() > 0) deadline = Context::Clock::now() + opts_.timeout;
  // Records whose limit applies, since that decides the error. With a 30 s timeout and a context
  // ending in 10 s, the context's deadline is used and its error reported; a tie also goes to the
  // context. A timeout of zero or less sets no limit.
  bool own_deadline = true;
  if (auto d = ctx.deadline(); d && *d <= deadline) {
    deadline = *d;
    own_deadline = false;
  }

  curl_multi_add_handle(multi.get(), e);
  bool timed_out = false;
  {
    CURLM* m = multi.get();
    // Cancellation may come from another thread, and curl_multi_wakeup may be called from there to
    // end the poll early. The enclosing block destroys wake, and so unregisters the callback,
    // before multi is cleaned up.
    auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      // Completion is tested before cancellation and the deadline, so a response that has fully
      // arrived is still returned.
      if (!running) break;
      if (ctx.Done()) break;
      auto now = Context::Clock::now();
      if (now >= deadline) {
        timed_out = own_deadline;
        break;
      }
      auto wait = std::min<Context::Clock::duration>(kMaxPollWait, deadline - now);
      // Rounds up, so 0.3 ms left becomes a 1 ms wait instead of a run of zero-length polls; a
      // long wait is capped at 1000 ms.
      int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      curl_multi_poll(m, nullptr, 0, std::max(wait_ms, 1), nullptr);
    }
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int queued = 0;
  // The transfer's result is available only from this queue. After an early break there is no
  // message, and finished stays false.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      finished = true;
    }
  }
  // Stays 0 when no status line arrived, which the checks below use to tell a failed exchange from
  // a broken body.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), e);
  t.resp.status = static_cast<int>(status);

  if (finished && rc == CURLE_OK) return std::move(t.resp);
  // OnBody's stop shows up as a curl write error, but the caller gets the truncated response with
  // too_large set.
  if (t.resp.too_large && status != 0) return std::move(t.resp);
  // From here the order matters: specific causes come before curl's general text. A pin failure is
  // reported even if the context has ended meanwhile, and the context's own error comes before the
  // client's timeout.
  if (t.pin == PinState::kMismatch)
    return Fail(RequestError(req, "TLS leaf certificate does not match the pin", Fault::kPinMismatch));
  if (t.pin == PinState::kNoCert)
    return Fail(RequestError(req, "server presented no certificate", Fault::kNoPeerCert));
  if (ctx.Done()) return Fail(Error::Wrap(fmt::format("{} {}", req.method, req.url), ctx.Err()));
  if (timed_out || (!finished && Context::Clock::now() >= deadline))
    return Fail(RequestError(req, fmt::format("timeout after {}", FormatDuration(opts_.timeout)),
                             Errc::kDeadlineExceeded));
  if (t.headers_too_large) return Fail(RequestError(req, "response headers too large", Fault::kTransport));
  std::string detail = finished ? CurlDetail(rc, errbuf) : "transfer did not complete";
  if (t.sink_stopped) detail = "body consumer stopped the transfer";
  // A refused connection leaves status 0 and gives kTransport; a connection lost after a 200
  // status line gives kBody.
  return Fail(RequestError(req, detail, status != 0 ? Fault::kBody : Fault::kTransport));
}

}  // namespace wm::http
