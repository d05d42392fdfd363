/*
 * Answers requests from canned state that a test sets up beforehand or changes while the server
 * runs. FakeServer passes a request to the constructor's lambda, which first runs a hook
 * registered for that path and then lets Handle build the reply. The setters and Handle share that
 * state under mu_. A client works through it in order: "/enroll" yields a custom token,
 * "/authSignIn" trades that for an identity token, and the device endpoints check the latter.
 */
#include "fakes/backend.h"

#include <nlohmann/json.hpp>

#include "fakes/tls_cert.h"

namespace wm::test {
namespace {
Reply Err(int status, const std::string& code) { return {status, nlohmann::json{{"error", code}}.dump()}; }
// A body that is not a JSON object becomes an empty one, so lookups with a default in Handle find
// a missing field instead of throwing.
nlohmann::json Body(const Received& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}
}  // namespace

FakeBackend::FakeBackend(bool tls) {
  std::optional<TlsSetup> setup;
  if (tls) setup = TlsSetup{SharedCert("server").cert_pem, SharedCert("server").key_pem};
  server_ = std::make_unique<FakeServer>(
      [this](const Received& r) {
        // The hook is copied under the lock but run after its release: mu_ is not recursive, so a
        // hook calling SetReply or Revoke would otherwise deadlock. Handle then takes the lock
        // itself.
        std::function<void()> hook;
        {
          std::lock_guard l(mu_);
          if (auto it = hooks_.find(r.path); it != hooks_.end()) hook = it->second;
        }
        if (hook) hook();
        return Handle(r);
      },
      setup);
}

std::vector<Received> FakeBackend::ReceivedAt(const std::string& path) const {
  std::vector<Received> out;
  for (auto& r : received())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeBackend::SetEnrollment(std::string app_id, std::string code, std::string device_mode) {
  std::lock_guard l(mu_);
  app_id_ = std::move(app_id);
  code_ = std::move(code);
  device_mode_ = std::move(device_mode);
}
void FakeBackend::SetExpiresIn(std::string s) {
  std::lock_guard l(mu_);
  expires_in_ = std::move(s);
}
void FakeBackend::Revoke() {
  std::lock_guard l(mu_);
  revoked_ = true;
}
void FakeBackend::SetRefreshToken(std::string rt) {
  std::lock_guard l(mu_);
  refresh_token_ = std::move(rt);
}
void FakeBackend::SetReply(const std::string& path, Reply r) {
  std::lock_guard l(mu_);
  replies_[path] = std::move(r);
}
void FakeBackend::AddDecision(std::string id, std::string status) {
  std::lock_guard l(mu_);
  decisions_.emplace_back(std::move(id), std::move(status));
}
void FakeBackend::OnRequest(const std::string& path, std::function<void()> fn) {
  std::lock_guard l(mu_);
  hooks_[path] = std::move(fn);
}
int FakeBackend::IssuedTokens() const {
  std::lock_guard l(mu_);
  return issued_;
}

Reply FakeBackend::Handle(const Received& r) {
  std::lock_guard l(mu_);
  // Downloads are the GETs.
  const bool get = r.path == "/downloadDaemon" || r.path == "/getModelDownload";
  if (r.method != (get ? "GET" : "POST")) return Err(405, "method");
  auto body = Body(r);
  // Runs with mu_ held. Earlier identity tokens stay valid. An empty refresh token is handed out
  // but not recorded, so a refresh without a token still gets 401.
  auto issue = [&] {
    std::string id = "id-token-" + std::to_string(++issued_);
    id_tokens_.insert(id);
    if (!refresh_token_.empty()) refresh_tokens_.insert(refresh_token_);
    return Reply{
        200,
        nlohmann::json{{"idToken", id}, {"refreshToken", refresh_token_}, {"expiresIn", expires_in_}}.dump()};
  };
  if (r.path == "/enroll") {
    if (r.HasHeader("authorization")) return Err(400, "unexpected authorization");
    // Without the check for an empty code_, a request lacking both fields would match the unset
    // values and enrol.
    if (code_.empty() || body.value("appId", "") != app_id_ || body.value("code", "") != code_)
      return Err(403, "bad_code");
    return {200, nlohmann::json{{"customToken", "custom-" + code_}, {"deviceMode", device_mode_}}.dump()};
  }
  if (r.path == "/authSignIn") {
    if (code_.empty() || body.value("token", "") != "custom-" + code_) return Err(401, "bad_token");
    return issue();
  }
  if (r.path == "/authToken") {
    if (revoked_ || !refresh_tokens_.contains(body.value("refreshToken", ""))) return Err(401, "revoked");
    return issue();
  }
  std::string auth = r.Header("authorization");
  // The three sign-in paths above return before this check. Revoke leaves id_tokens_ alone, so it
  // blocks refreshes but not tokens already issued.
  if (auth.rfind("Bearer ", 0) != 0 || !id_tokens_.contains(auth.substr(7))) return Err(401, "unauthorized");
  // Fixed replies win over the built-in ones below; one set for "/ackDecision" therefore leaves
  // decisions_ unchanged.
  if (auto it = replies_.find(r.path); it != replies_.end()) return it->second;
  if (r.path == "/getDecisions") {
    auto list = nlohmann::json::array();
    for (const auto& [id, status] : decisions_) list.push_back({{"id", id}, {"status", status}});
    return {200, nlohmann::json{{"decisions", list}}.dump()};
  }
  if (r.path == "/ackDecision") {
    // Removes every decision with this id; an unknown id is also answered with 200.
    std::erase_if(decisions_, [&](const auto& d) { return d.first == body.value("id", ""); });
    return {200, "{}"};
  }
  if (r.path == "/getConfig") return {200, R"({"profiles":[],"generation":1})"};
  return {200, "{}"};
}

}  // namespace wm::test
