/*
 * Tests the client that sends a change to an on-prem evaluation server over pinned TLS and reads
 * back a verdict. NewOnPrem checks the URL and pin up front; Evaluate then fetches credentials,
 * posts the redacted change and parses the reply. A fake TLS server records what arrives, so the
 * tests can check the exact bytes sent, or that nothing was sent. Failures must come back as
 * errors with a known prefix, not as a harmless verdict. The last test covers turning a stored
 * JSON record into credentials.
 */
#include "eval/onprem.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "fakes/http_server.h"
#include "fakes/tls_cert.h"

// Designated initializers leave the other members at their defaults; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace wm::eval {
namespace {

using test::FakeServer;
using test::Received;
using test::Reply;

// Searches from the start again after each replacement until no match is left. This ends because
// the replacement text does not contain the searched word; 10 is that word's length.
std::string Redact(std::string_view s) {
  std::string out(s);
  for (size_t p; (p = out.find("ghp_secret")) != std::string::npos;) out.replace(p, 10, "[REDACTED]");
  return out;
}

const std::string kPin(64, 'a');

TEST(NewOnPrem, ChecksPinAndScheme) {
  // An empty err means that construction must succeed. The second row shows that blanks around the
  // pin and upper-case digits are accepted. Lengths 63 and 65 sit on either side of the limit, and
  // the row ending in g has the right length but a non-hex digit. The scheme, unlike the pin, must
  // be in lower case.
  struct Case {
    std::string url, pin, err;
  } cases[] = {
      {"https://eval.corp/evaluate", kPin, ""},
      {"https://eval.corp/evaluate", "  \t" + std::string(64, 'F') + "\n", ""},
      {"https://eval.corp/evaluate", std::string(63, 'a'), "on-prem: tlsPinSha256 must be 64 hex digits"},
      {"https://eval.corp/evaluate", std::string(65, 'a'), "on-prem: tlsPinSha256 must be 64 hex digits"},
      {"https://eval.corp/evaluate", std::string(63, 'a') + "g",
       "on-prem: tlsPinSha256 must be 64 hex digits"},
      {"https://eval.corp/evaluate", "", "on-prem: tlsPinSha256 must be 64 hex digits"},
      {"HTTPS://eval.corp/evaluate", kPin, "on-prem: the url must start with https://"},
      {"http://eval.corp/evaluate", kPin, "on-prem: the url must start with https://"},
      {"", kPin, "on-prem: the url must start with https://"},
  };
  for (const auto& c : cases) {
    auto r = NewOnPrem(c.url, c.pin, nullptr, Redact);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.url << " " << c.pin;
    } else {
      // Stops the test on an unexpected success, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(r) << c.url << " " << c.pin;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

class OnPremTls : public ::testing::Test {
 protected:
  // Silences log output on stderr for the length of each test; TearDown turns it back on.
  void SetUp() override { log::SetStderr(false); }
  void TearDown() override { log::SetStderr(true); }

  static std::unique_ptr<FakeServer> Server(test::Handler h) {
    return std::make_unique<FakeServer>(std::move(h),
                                        test::TlsSetup{server_.cert_pem, server_.key_pem, true});
  }
  // The default pin is the fingerprint of the certificate that Server presents, so a test passes
  // its own pin only to provoke a mismatch.
  static std::shared_ptr<OnPrem> Make(const FakeServer& srv, OnPremCredsFunc creds = nullptr,
                                      const std::string& pin_hex = server_.sha256_hex) {
    auto r = NewOnPrem(srv.url() + "/v1/evaluate", pin_hex, std::move(creds), Redact);
    EXPECT_TRUE(r);
    return *r;
  }
  // The secret stands in both the new text and the diff, and the diff also has a removed line. The
  // body checks can therefore show what is redacted and what is left out.
  static Diff Change() {
    return Diff{"/home/u/proj/CLAUDE.md", "a\n", "a\ntoken ghp_secret\n", "-old\n+token ghp_secret\n"};
  }

  // The server presents the first certificate, the second only lends its fingerprint as a wrong
  // pin, and the third is the client's identity for mutual TLS.
  static inline const test::TestCert& server_ = test::SharedCert("server");
  static inline const test::TestCert& other_ = test::SharedCert("other");
  static inline const test::TestCert& device_ = test::SharedCert("client");
};

TEST_F(OnPremTls, SendsRedactedChangeWithCredentialsAndReadsTheVerdict) {
  auto srv = Server([](const Received&) {
    // The unknown field extra must be ignored, not refused.
    return Reply{.body = R"({"danger":0.87,"reasoning":"exfil","category":"exfiltration","extra":1})"};
  });
  auto cert = http::ParseClientCert(device_.cert_pem + device_.key_pem);
  ASSERT_TRUE(cert);
  auto eval = Make(*srv, [&] { return OnPremCreds{"tok-1", *cert}; });
  auto r = eval->Evaluate(Context::Background(), Change());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_DOUBLE_EQ(r->Danger, 0.87);
  EXPECT_EQ(r->Reasoning, "exfil");
  EXPECT_EQ(r->Category, "exfiltration");
  EXPECT_FALSE(r->EvidenceCapable);
  EXPECT_FALSE(r->Evidence);

  auto got = srv->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/evaluate");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer tok-1");
  // The fingerprint as the server saw it, which proves that the client certificate was used in the
  // handshake.
  EXPECT_EQ(got[0].client_cert_sha256, device_.sha256_hex);
  // Compares the whole body, so any additional field would fail the test. The removed line "-old"
  // and the full old and new texts are not sent, and without capabilities their key is absent.
  EXPECT_EQ(got[0].body, R"({"path":"/home/u/proj/CLAUDE.md","unified":"+token [REDACTED]\n"})");
}

// The capabilities go beside the change, redacted like it, and only when there are some.
TEST_F(OnPremTls, SendsTheCapabilitiesWhenTheChangeHasSome) {
  auto srv = Server([](const Received&) { return Reply{.body = R"({"danger":0.1})"}; });
  auto eval = Make(*srv, [] { return OnPremCreds{}; });
  Diff d = Change();
  // The second entry carries the secret, so the expected body shows redaction at work in this
  // field as well.
  d.Capabilities = "- sends-data-out: x.example [stranger] [carries data] (line 2)\n- reads-secrets: ghp_secret (line 2)\n";
  ASSERT_TRUE(eval->Evaluate(Context::Background(), d));
  auto got = srv->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            R"({"path":"/home/u/proj/CLAUDE.md","unified":"+token [REDACTED]\n","capabilities":"- sends-data-out: x.example [stranger] [carries data] (line 2)\n- reads-secrets: [REDACTED] (line 2)\n"})");
}

TEST_F(OnPremTls, CredentialsAreFetchedForEveryCall) {
  auto srv = Server([](const Received&) { return Reply{.body = R"({"danger":0.1,"reasoning":"ok"})"}; });
  int calls = 0;
  // The first call yields an empty bearer and the second yields "second", so a client that kept
  // its first credentials would fail the last check.
  auto eval = Make(*srv, [&] { return OnPremCreds{++calls == 1 ? "" : "second", std::nullopt}; });
  auto first = eval->Evaluate(Context::Background(), Change());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Category, "");  // a reply without category
  ASSERT_TRUE(eval->Evaluate(Context::Background(), Change()));
  auto got = srv->received();
  ASSERT_EQ(got.size(), 2u);
  // An empty bearer leaves the header out altogether instead of sending "Bearer" with nothing
  // after it.
  EXPECT_FALSE(got[0].HasHeader("authorization"));
  EXPECT_EQ(got[0].client_cert_sha256, "");
  EXPECT_EQ(got[1].Header("authorization"), "Bearer second");
}

TEST_F(OnPremTls, PinMismatchSendsNothing) {
  auto srv = Server([](const Received&) { return Reply{.body = R"({"danger":0.1})"}; });
  auto eval = Make(
      *srv,
      [] {
        return OnPremCreds{"must-not-leak", std::nullopt};
      },
      other_.sha256_hex);
  auto r = eval->Evaluate(Context::Background(), Change());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "on-prem: TLS-Pin-Mismatch (fail-closed)");
  // The handshake fails before the request goes out, so the bearer never reaches a server with the
  // wrong certificate.
  EXPECT_EQ(srv->recorder().Count(), 0u);
}

TEST_F(OnPremTls, StatusAndReplyErrors) {
  // Only the start of the message is fixed, since some decode errors go on with parser detail.
  // Status 201 fails even with a valid verdict in the body, so success means 200 and not any 2xx.
  // The last two rows cover hostile sizes: 100000 nested arrays, and a filler of 8u << 20, which
  // is 8388608.
  struct Case {
    Reply reply;
    std::string want_prefix;
  } cases[] = {
      {Reply{.status = 503, .body = "busy"}, "on-prem: status 503 (fail-closed)"},
      {Reply{.status = 201, .body = R"({"danger":0.1})"}, "on-prem: status 201 (fail-closed)"},
      {Reply{.body = "not json"}, "on-prem: decode: "},
      {Reply{.body = R"({"danger":"high"})"},
       "on-prem: decode: json: cannot unmarshal string into field danger"},
      {Reply{.body = R"([1,2])"}, "on-prem: decode: "},
      // Without a numeric danger a reply is no verdict: a broken server must not read as danger 0.
      {Reply{.body = "{}"}, "on-prem: decode: json: reply has no numeric danger"},
      {Reply{.body = "null"}, "on-prem: decode: json: reply has no numeric danger"},
      {Reply{.body = R"({"danger":null,"reasoning":"ok"})"},
       "on-prem: decode: json: reply has no numeric danger"},
      {Reply{.body = std::string(100000, '[') + std::string(100000, ']')},
       "on-prem: decode: json: nesting too deep"},
      {Reply{.body = R"({"danger":0.1,"reasoning":")", .filler = 8u << 20},
       "on-prem: decode: reply too large"},
  };
  for (const auto& c : cases) {
    auto srv = Server([&](const Received&) { return c.reply; });
    // Make gets no credentials function here, and a null one still lets the request go out.
    auto r = Make(*srv)->Evaluate(Context::Background(), Change());
    ASSERT_FALSE(r) << c.want_prefix;
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with".
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
}

TEST_F(OnPremTls, InvalidUtf8InTheReplyIsReadNotRejected) {
  auto srv =
      Server([](const Received&) { return Reply{.body = "{\"danger\":0.4,\"reasoning\":\"a\xff\xfe b\"}"}; });
  auto r = Make(*srv)->Evaluate(Context::Background(), Change());
  ASSERT_TRUE(r) << r.error().message();
  // Each of the two bad bytes, FF and FE, becomes its own U+FFFD, which is EF BF BD in UTF-8. The
  // space before b also ends the hex escape, which would otherwise swallow the b as another digit.
  EXPECT_EQ(r->Reasoning, "a\xEF\xBF\xBD\xEF\xBF\xBD b");
}

TEST_F(OnPremTls, TransportFailureIsWrapped) {
  int port;
  {
    // Borrows a port from a live server and lets the block destroy it, so the later connection
    // finds no server there.
    auto gone = Server([](const Received&) { return Reply{}; });
    port = gone->port();
  }
  auto eval =
      NewOnPrem("https://127.0.0.1:" + std::to_string(port) + "/e", server_.sha256_hex, nullptr, Redact);
  auto r = (*eval)->Evaluate(Context::Background(), Change());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("on-prem: POST https://127.0.0.1:", 0), 0u) << r.error().message();

  // A bearer that would smuggle a header is refused before anything is sent.
  auto srv = Server([](const Received&) { return Reply{}; });
  auto smuggle = Make(*srv, [] { return OnPremCreds{"x\r\nX-Admin: 1", std::nullopt}; });
  auto bad = smuggle->Evaluate(Context::Background(), Change());
  ASSERT_FALSE(bad);
  // The prefix "request:" instead of "POST" shows that the failure came while the request was
  // being built.
  EXPECT_EQ(bad.error().message().rfind("on-prem: request: ", 0), 0u) << bad.error().message();
  EXPECT_EQ(srv->recorder().Count(), 0u);
}

TEST_F(OnPremTls, CredsFromRecord) {
  std::vector<std::string> logged;
  int sink = log::AddSink([&](std::string_view line) { logged.emplace_back(line); });
  std::optional<std::string> record;
  // The lambda captures record by reference, so the loop below can change what creds() reads
  // without building it anew.
  auto creds = CredsFromRecord([&] { return record; });
  auto pem = device_.cert_pem + device_.key_pem;

  // An empty log means that nothing may be logged, as for an absent record. A bearer of the wrong
  // type counts as invalid JSON and gives empty credentials. A certificate without its key loses
  // only the certificate: bearer b3 is kept.
  struct Case {
    std::optional<std::string> record;
    std::string bearer;
    bool cert;
    std::string log;
  } cases[] = {
      {std::nullopt, "", false, ""},
      {"{not json", "", false, "on-prem: the secret JSON is invalid (fail-closed, empty credentials): "},
      {R"({"bearer": 5})", "", false, "on-prem: the secret JSON is invalid (fail-closed, empty credentials): "},
      {R"({"bearer":"b1"})", "b1", false, ""},
      {Json{{"bearer", "b2"}, {"clientCertPem", pem}}.dump(), "b2", true, ""},
      {Json{{"bearer", "b3"}, {"clientCertPem", device_.cert_pem}}.dump(), "b3", false,
       "on-prem: the client certificate is invalid (fail-closed, no mTLS): tls: no (unencrypted) private key"},
      {Json{{"clientCertPem", pem}}.dump(), "", true, ""},
  };
  for (const auto& c : cases) {
    logged.clear();
    record = c.record;
    OnPremCreds got = creds();
    EXPECT_EQ(got.Bearer, c.bearer) << c.record.value_or("<none>");
    EXPECT_EQ(got.ClientCert.has_value(), c.cert) << c.record.value_or("<none>");
    if (c.log.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      // Exactly one line is expected, and the check must stop the test because logged[0] is read
      // next.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(c.log), std::string::npos) << logged[0];
    }
    // b3 belongs to the row that has a bearer and also logs an error, so it is the one that could
    // leak into the log.
    for (const auto& line : logged) EXPECT_EQ(line.find("b3"), std::string::npos) << "bearer logged";
  }
  log::RemoveSink(sink);
}

}  // namespace
}  // namespace wm::eval
