#pragma once
// The device API: every request the daemon's client sends, in its wire formats, with identity
// checked on each one. Handlers are plain functions of a request; Register puts them into a
// route table.

#include <atomic>
#include <memory>
#include <string>

#include "core/context.h"
#include "server/admin.h"
#include "server/evaluator.h"
#include "server/http.h"
#include "server/identity.h"
#include "server/ratelimit.h"

namespace wm::server {

struct ApiLimits {
  int64_t max_body = 16 << 20;
  int64_t max_audit_body = 64 << 20;
  int64_t device_requests_per_minute = 600;
  int64_t auth_requests_per_minute = 120;
  int64_t evaluations_per_day = 2000;
};

class DeviceApi {
 public:
  DeviceApi(ServerContext ctx, IdentityTokens tokens, std::shared_ptr<const ServerEvaluator> evaluator,
            ApiLimits limits, Context shutdown = Context::Background());

  void Register(Router& r);

  // The endpoints, exposed for tests that drive them without a listener.
  HttpResponse Enroll(const HttpRequest& r);
  HttpResponse SignIn(const HttpRequest& r);
  HttpResponse Refresh(const HttpRequest& r);
  HttpResponse Health(const HttpRequest& r);

 private:
  using DeviceHandler = HttpResponse (DeviceApi::*)(const HttpRequest&, const DeviceRecord&);
  // Checks the identity token and the device's budget, then runs h.
  HttpResponse Authed(const HttpRequest& r, DeviceHandler h, int64_t max_body);
  bool AuthBudget(const HttpRequest& r);
  HttpResponse IssueTokens(const DeviceRecord& d, const std::string& refresh_token);

  HttpResponse GetConfig(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse GetRegistry(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse ReportAudit(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse ReportDiscovery(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse ReportQuarantine(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse GetDecisions(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse AckDecision(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse IngestTraining(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse Evaluate(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse DeathPing(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse ModelDownload(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse DownloadDaemon(const HttpRequest& r, const DeviceRecord& d);
  HttpResponse DownloadFile(const HttpRequest& r, const DeviceRecord& d);

  // The signed update offer for a device that runs version on platform, or nothing.
  std::optional<std::pair<std::string, std::string>> UpdateOffer(const DeviceRecord& d,
                                                                 const std::string& version,
                                                                 const std::string& platform);
  void Touch(const DeviceRecord& d, const std::string& version, const std::string& platform);

  ServerContext ctx_;
  IdentityTokens tokens_;
  std::shared_ptr<const ServerEvaluator> evaluator_;
  ApiLimits limits_;
  Context shutdown_;
  RateLimiter device_budget_;
  RateLimiter auth_budget_;
};

}  // namespace wm::server
