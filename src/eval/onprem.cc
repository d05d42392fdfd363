/*
 * Sends the redacted text of a change as JSON to a configured HTTPS server and turns the reply
 * into an Evaluation. NewOnPrem checks the pin and the URL once; each Evaluate then asks for
 * credentials, redacts, posts over a client bound to that pin and hands a 200 reply to
 * DecodeOnPremReply. A step that fails comes back as an error, not as a verdict. CredsFromRecord
 * builds the credential callback that Evaluate calls.
 */
#include "eval/onprem.h"

#include <fmt/core.h>

#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "eval/wire.h"

namespace wm::eval {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the written pin into the raw bytes that the HTTP client compares. Two digits make one
// byte, the first being the high half: "aF" gives 10 << 4 | 15 = 175, so 64 digits become 32
// bytes. Upper and lower case may be mixed, but separators such as colons are refused.
Result<std::string> DecodePin(std::string_view text) {
  text = TrimSpace(text);
  auto bad = [] { return Fail("on-prem: tlsPinSha256 must be 64 hex digits"); };
  if (text.size() != 64) return bad();
  std::string raw;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    raw.push_back(static_cast<char>(hi << 4 | lo));
  }
  return raw;
}

}  // namespace

Result<Evaluation> DecodeOnPremReply(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j) return Fail(j.error());
  auto obj = ObjectOrNull(*j, "reply");
  if (!obj) return Fail(obj.error());
  Evaluation e;
  auto danger = DangerMember(*j);
  if (!danger) return Fail(danger.error());
  e.Danger = *danger;
  const JsonReader r;
  // Both text members are written straight into the Evaluation; one of the wrong type fails the
  // whole reply, so no partly filled verdict gets out.
  for (auto [key, out] : {std::pair{"reasoning", &e.Reasoning}, std::pair{"category", &e.Category}})
    if (auto st = r.Read(*j, key, out); !st) return Fail(st.error());
  return e;
}

Result<std::shared_ptr<OnPrem>> NewOnPrem(std::string_view url, std::string_view pin_hex,
                                          OnPremCredsFunc creds, Redactor redact) {
  auto pin = DecodePin(pin_hex);
  if (!pin) return Fail(pin.error());
  if (!url.starts_with("https://")) return Fail("on-prem: the url must start with https://");
  std::shared_ptr<OnPrem> p(new OnPrem());
  p->url_ = std::string(url);
  p->pin_ = std::move(*pin);
  p->creds_ = std::move(creds);
  p->redact_ = std::move(redact);
  return p;
}

Result<Evaluation> OnPrem::Evaluate(const Context& ctx, const Diff& d) {
  OnPremCreds creds = creds_ ? creds_() : OnPremCreds{};

  // Redaction comes before the request is built, so when it fails nothing has been sent.
  auto unified = RedactedAdded(d, redact_, "on-prem");
  if (!unified) return Fail(unified.error());
  Json body = Json::object();
  body["path"] = d.Path;
  body["unified"] = std::move(*unified);
  // Left out when the change brings none, so that a server that knows nothing of it sees the
  // request it always saw.
  if (!d.Capabilities.empty()) body["capabilities"] = redact_(d.Capabilities);

  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = DumpJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!creds.Bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + creds.Bearer);

  // A fresh client per call: no connection outlives the credentials it was made with.
  http::Options opts;
  opts.timeout = kTimeout;
  opts.max_body = kMaxReply;
  opts.pin_sha256 = pin_;
  opts.client_cert = std::move(creds.ClientCert);
  http::Client client(std::move(opts));

  auto resp = client.Do(ctx, req);
  if (!resp) {
    const Error& err = resp.error();
    // The certificate faults are tested before the general kinds, so that a server with the wrong
    // certificate is reported as such and not as an ordinary transport failure.
    if (err.Is(http::Fault::kPinMismatch)) return Fail("on-prem: TLS-Pin-Mismatch (fail-closed)", err.code());
    if (err.Is(http::Fault::kNoPeerCert)) return Fail("on-prem: no server certificate", err.code());
    if (err.Is(Errc::kInvalid)) return Fail(Error::Wrap("on-prem: request", err));
    return Fail(Error::Wrap("on-prem", err));
  }
  if (resp->status != 200) return Fail(fmt::format("on-prem: status {} (fail-closed)", resp->status));
  // An oversized reply arrives as a response with a flag set, not as an error, so it has to be
  // turned away before the body is decoded.
  if (resp->too_large)
    return Fail(fmt::format("on-prem: decode: reply too large (> {} bytes)", kMaxReply), Errc::kTooLarge);
  auto e = DecodeOnPremReply(resp->body);
  if (!e) return Fail(Error::Wrap("on-prem: decode", e.error()));
  return e;
}

// The returned function reads the record anew on each call and keeps nothing between calls. If the
// JSON is broken or either member has the wrong type, both credentials are dropped, even a bearer
// that was already read.
OnPremCredsFunc CredsFromRecord(std::function<std::optional<std::string>()> read_record) {
  return [read_record = std::move(read_record)]() -> OnPremCreds {
    std::optional<std::string> text = read_record ? read_record() : std::nullopt;
    if (!text) return {};
    auto invalid = [](const Error& err) {
      log::Printf("on-prem: the secret JSON is invalid (fail-closed, empty credentials): {}", err.message());
      return OnPremCreds{};
    };
    auto j = ParseJSON(*text);
    if (!j) return invalid(j.error());
    if (auto obj = ObjectOrNull(*j, "credentials"); !obj) return invalid(obj.error());
    OnPremCreds creds;
    std::string pem;
    const JsonReader r;
    for (auto [key, out] : {std::pair{"bearer", &creds.Bearer}, std::pair{"clientCertPem", &pem}})
      if (auto st = r.Read(*j, key, out); !st) return invalid(st.error());
    if (!pem.empty()) {
      auto cert = http::ParseClientCert(pem);
      if (!cert) {
        log::Printf("on-prem: the client certificate is invalid (fail-closed, no mTLS): {}", cert.error().message());
        // A certificate that cannot be parsed costs only itself: the bearer read before it is
        // still returned.
        return creds;
      }
      creds.ClientCert = std::move(*cert);
    }
    return creds;
  };
}

}  // namespace wm::eval
