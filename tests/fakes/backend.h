#pragma once
// A fake management backend on loopback TLS: enrolment, sign-in and token refresh, and the device
// endpoints, which answer only to an identity token it issued. Records every request.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fakes/http_server.h"

namespace wm::test {

class FakeBackend {
 public:
  // tls: serve https with SharedCert("server") (clients trust SharedCert("ca")); else plain http.
  explicit FakeBackend(bool tls = true);

  std::string url() const { return server_->url(); }
  std::vector<Received> received() const { return server_->received(); }
  // Requests to one path.
  std::vector<Received> ReceivedAt(const std::string& path) const;

  // Enrolment accepts this app id and code.
  void SetEnrollment(std::string app_id, std::string code, std::string device_mode = "cloud");
  // "expiresIn" of the tokens issued from now on.
  void SetExpiresIn(std::string s);
  // Refresh answers 401 from now on.
  void Revoke();
  // Sign-in and refresh hand out this refresh token ("" allowed).
  void SetRefreshToken(std::string rt);
  // A fixed reply for a device endpoint (after the token check).
  void SetReply(const std::string& path, Reply r);
  // A decision that "/getDecisions" hands out (in the order added) until the device acknowledges its
  // id on "/ackDecision".
  void AddDecision(std::string id, std::string status);
  // Runs fn (outside the fake's lock) when a request to path arrives, before it is answered.
  void OnRequest(const std::string& path, std::function<void()> fn);
  // Identity tokens issued so far.
  int IssuedTokens() const;

 private:
  Reply Handle(const Received& r);

  mutable std::mutex mu_;
  std::string app_id_, code_, device_mode_;                     // guarded by mu_
  std::string expires_in_ = "3600";                             // guarded by mu_
  std::string refresh_token_ = "rt-secret-1";                   // guarded by mu_
  std::set<std::string> refresh_tokens_;                        // guarded by mu_
  std::set<std::string> id_tokens_;                             // guarded by mu_
  bool revoked_ = false;                                        // guarded by mu_
  int issued_ = 0;                                              // guarded by mu_
  std::map<std::string, Reply> replies_;                        // guarded by mu_
  std::vector<std::pair<std::string, std::string>> decisions_;  // guarded by mu_
  std::map<std::string, std::function<void()>> hooks_;          // guarded by mu_
  std::unique_ptr<FakeServer> server_;
};

}  // namespace wm::test
