/*
 * Runs the HTTP client against servers inside the test process, over TCP, Unix sockets and TLS. A
 * handler turns each received request into a reply, and the server records what it received. The
 * tests therefore check both ends: the response or error the client returns, and the requests that
 * arrived. A record that did not grow shows that a request was refused before it was delivered.
 * Failures are told apart by code, with Errc for cancels, deadlines and invalid input and Fault
 * for transport, body and pin failures.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/http_server.h"
#include "fakes/tls_cert.h"
#include "testutil.h"

// Designated initializers leave the other members at their defaults; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace wm::http {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Received;
using test::Reply;

// Takes both strings by value and moves them in; the fields not set here keep their defaults.
Request Post(std::string url, std::string body = {}) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(Http, RoundTripCarriesStatusHeadersAndBody) {
  FakeServer srv([](const Received& r) {
    Reply rep;
    rep.status = r.path == "/missing" ? 404 : 200;
    rep.body = "echo:" + r.body;
    return rep;
  });
  Client c;
  Request req = Post(srv.url() + "/evaluate?x=1", R"({"a":1})");
  req.headers = {{"Content-Type", "application/json"}, {"X-Custom", "v1"}};
  auto resp = c.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"(echo:{"a":1})");
  // The lookup ignores case. The handler sets no content type, so this value is the fake server's
  // default.
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  EXPECT_FALSE(resp->too_large);

  // A non-2xx status is a response, not an error.
  auto missing = c.Do(Context::Background(), Request{.url = srv.url() + "/missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto got = srv.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  // The recorded path is without the query string.
  EXPECT_EQ(got[0].path, "/evaluate");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].Header("x-custom"), "v1");
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_FALSE(got[0].HasHeader("expect"));
  // GET is the default method, since the second request sets just its URL.
  EXPECT_EQ(got[1].method, "GET");
}

TEST(Http, BodyCapStopsReadingAtTheCap) {
  // The filler is data the server sends beyond the body. A body of exactly 100 bytes is not too
  // large, while one more byte sets the flag.
  struct Case {
    size_t body, filler;
    bool too_large;
  } cases[] = {
      {100, 0, false},          // exactly the cap
      {101, 0, true},           // one byte over
      {100, 256u << 20, true},  // a server that would send 256 MiB
  };
  for (const auto& c : cases) {
    FakeServer srv([&](const Received&) {
      Reply r;
      r.body = std::string(c.body, 'a');
      r.filler = c.filler;
      return r;
    });
    Client client(Options{.max_body = 100});
    auto resp = client.Do(Context::Background(), Request{.url = srv.url()});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->too_large, c.too_large) << c.body;
    // Going over the cap is not an error: the first 100 bytes are still returned, with the flag
    // set.
    EXPECT_EQ(resp->body, std::string(100, 'a').substr(0, std::min<size_t>(c.body, 100)));
  }
}

TEST(Http, PerRequestCapAndBodySink) {
  FakeServer srv([](const Received&) { return Reply{.body = std::string(5000, 'b')}; });
  Client client;
  std::string streamed;
  Request req{.url = srv.url()};
  // The cap is raised for this one request and leaves room for all 5000 bytes.
  req.max_body = 6000;
  req.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(streamed.size(), 5000u);
  // With a sink the bytes go there and the response's own body stays empty.
  EXPECT_TRUE(resp->body.empty());

  // A sink that gives up aborts the transfer as a body failure.
  req.body_sink = [](std::string_view) { return false; };
  auto stopped = client.Do(Context::Background(), req);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(Fault::kBody));
}

TEST(Http, CancellationEndsAHangingRequestPromptly) {
  FakeServer srv([](const Received&) { return Reply{.hang = true}; });
  Client client;
  Context ctx = Context::Background().WithCancel();
  auto result = std::async(std::launch::async, [&] { return client.Do(ctx, Request{.url = srv.url()}); });
  // Waits until the server has the request, so the cancel hits a transfer under way and not one
  // still to start.
  srv.recorder().WaitFor(1);
  ctx.Cancel();
  auto resp = result.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Errc::kCanceled)) << resp.error().message();
  EXPECT_NE(resp.error().message().find("context canceled"), std::string::npos);
}

TEST(Http, TimeoutsEndAHangingRequest) {
  FakeServer srv([](const Received&) { return Reply{.hang = true}; });
  // The client's own timeout and the context's deadline give the same code; the message alone
  // tells which of them ended the request.
  Client own(Options{.timeout = 200ms});
  auto resp = own.Do(Context::Background(), Request{.url = srv.url()});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Errc::kDeadlineExceeded));
  EXPECT_NE(resp.error().message().find("timeout after 200ms"), std::string::npos) << resp.error().message();

  // The context's deadline ends it as well, when it comes first.
  Client loose(Options{.timeout = 60s});
  auto by_ctx = loose.Do(Context::Background().WithTimeout(200ms), Request{.url = srv.url()});
  ASSERT_FALSE(by_ctx);
  EXPECT_TRUE(by_ctx.error().Is(Errc::kDeadlineExceeded));
  EXPECT_NE(by_ctx.error().message().find("context deadline exceeded"), std::string::npos);
}

TEST(Http, ConnectionRefusedIsATransportFault) {
  int port;
  {
    // This server serves to obtain a port number. It is gone at the end of the block, so nothing
    // listens there when the client connects.
    FakeServer gone([](const Received&) { return Reply{}; });
    port = gone.port();
  }
  auto resp =
      Client().Do(Context::Background(), Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Fault::kTransport)) << resp.error().message();
}

TEST(Http, HeaderInjectionIsRefusedBeforeSending) {
  FakeServer srv([](const Received&) { return Reply{}; });
  // A line break in a name or value would let it start another header line. An empty name and one
  // with a colon are refused too, as neither can be a header name.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer x\r\nX-Evil: 1"}, {"X-A\nB", "v"}, {"", "v"}, {"A:B", "v"}}) {
    Request req{.url = srv.url()};
    req.headers = {{k, v}};
    auto resp = Client().Do(Context::Background(), req);
    ASSERT_FALSE(resp) << k;
    EXPECT_TRUE(resp.error().Is(Errc::kInvalid));
    // The error must not repeat the value, which may be a credential that would end up in a log.
    EXPECT_EQ(resp.error().message().find("Bearer x"), std::string::npos) << "header value leaked";
  }
  EXPECT_EQ(srv.recorder().Count(), 0u);
}

TEST(Http, UnixSocketTransport) {
  test::TempDir dir;
  test::UnixServer srv(dir / "engine.sock",
                       [](const Received& r) { return Reply{.body = "pong " + r.path}; });
  // The connection goes to the socket file; the URL still supplies the request path.
  Client client(Options{.unix_socket = srv.path()});
  Request req = Post("http://localhost/health", "{}");
  req.headers = {{"Authorization", "Bearer k"}};
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "pong /health");
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].body, "{}");
}

TEST(Http, BodyCutOffAfterTheStatusIsABodyFault) {
  test::TempDir dir;
  test::UnixServer srv(dir / "s.sock",
                       [](const Received&) { return Reply{.body = "partial", .cut_short = true}; });
  auto resp =
      Client(Options{.unix_socket = srv.path()}).Do(Context::Background(), Request{.url = "http://x/"});
  ASSERT_FALSE(resp);
  // The status had already arrived, so this is kBody and not kTransport, and the partial text is
  // not returned as a response.
  EXPECT_TRUE(resp.error().Is(Fault::kBody)) << resp.error().message();
}

// Holds the certificates for the TLS tests: server_ is the one the fake servers present, ca_ makes
// it trusted, other_ supplies a pin or key that does not fit, and client_ identifies the client.
class HttpTls : public ::testing::Test {
 protected:
  static test::TlsSetup Setup(bool want_client_cert = false) {
    return test::TlsSetup{server_.cert_pem, server_.key_pem, want_client_cert};
  }

  static inline const test::TestCert& ca_ = test::SharedCert("ca");
  static inline const test::TestCert& server_ = test::SharedCert("server");
  static inline const test::TestCert& other_ = test::SharedCert("other");
  static inline const test::TestCert& client_ = test::SharedCert("client");
};

TEST_F(HttpTls, PinDecidesTrustInsideTheHandshake) {
  FakeServer srv([](const Received&) { return Reply{.body = "ok"}; }, Setup());

  // Matching pin: no CA needed, the host name is not checked.
  auto ok = Client(Options{.pin_sha256 = server_.sha256_raw})
                .Do(Context::Background(), Post(srv.url() + "/evaluate", "secret body"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");

  // Trusted by its CA but pinned to another certificate: refused, and nothing was sent.
  Request req = Post(srv.url() + "/evaluate", "secret body");
  req.headers = {{"Authorization", "Bearer top-secret"}};
  auto bad = Client(Options{.pin_sha256 = other_.sha256_raw, .extra_ca_pem = ca_.cert_pem})
                 .Do(Context::Background(), req);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(Fault::kPinMismatch)) << bad.error().message();
  // The count is still 1 from the first request, so the one with the credential never reached the
  // server.
  EXPECT_EQ(srv.recorder().Count(), 1u);

  // Without a pin the ordinary checks apply: the CA makes it trusted, its absence does not.
  auto by_ca =
      Client(Options{.extra_ca_pem = ca_.cert_pem}).Do(Context::Background(), Request{.url = srv.url()});
  ASSERT_TRUE(by_ca) << by_ca.error().message();
  auto untrusted = Client().Do(Context::Background(), Request{.url = srv.url()});
  ASSERT_FALSE(untrusted);
  // Two of the four attempts got through: the one with the matching pin and the one with the CA.
  EXPECT_EQ(srv.recorder().Count(), 2u);
}

TEST_F(HttpTls, ClientCertificateFromOnePemText) {
  FakeServer srv([](const Received&) { return Reply{}; }, Setup(/*want_client_cert=*/true));
  auto cert = ParseClientCert(client_.key_pem + client_.cert_pem);  // key first works too
  ASSERT_TRUE(cert) << cert.error().message();
  auto resp = Client(Options{.pin_sha256 = server_.sha256_raw, .client_cert = *cert})
                  .Do(Context::Background(), Request{.url = srv.url()});
  ASSERT_TRUE(resp) << resp.error().message();
  // The server asks for a client certificate but does not insist, so this request succeeds and is
  // recorded with an empty fingerprint.
  auto none =
      Client(Options{.pin_sha256 = server_.sha256_raw}).Do(Context::Background(), Request{.url = srv.url()});
  ASSERT_TRUE(none);
  auto got = srv.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].client_cert_sha256, client_.sha256_hex);
  EXPECT_EQ(got[1].client_cert_sha256, "");
}

TEST_F(HttpTls, ParseClientCertRejectsIncompletePem) {
  // The expected text is looked for within the message. In the third row the certificate and the
  // key are both complete but belong to different pairs, so the two have to be compared with each
  // other.
  struct Case {
    std::string pem, want;
  } cases[] = {
      {client_.cert_pem, "no (unencrypted) private key"},
      {client_.key_pem, "no certificate"},
      {client_.cert_pem + other_.key_pem, "does not match"},
      {"garbage", "no certificate"},
      {"", "no certificate"},
  };
  for (const auto& c : cases) {
    auto r = ParseClientCert(c.pem);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST_F(HttpTls, OldProtocolVersionsAreRefused) {
  test::TlsSetup setup = Setup();
  // The server offers TLS 1.1 at most. The pin matches, which leaves the protocol version as the
  // reason for the refusal.
  setup.max_tls11 = true;
  FakeServer srv([](const Received&) { return Reply{}; }, setup);
  auto resp =
      Client(Options{.pin_sha256 = server_.sha256_raw}).Do(Context::Background(), Request{.url = srv.url()});
  ASSERT_FALSE(resp);
  EXPECT_EQ(srv.recorder().Count(), 0u);
}

}  // namespace
}  // namespace wm::http
