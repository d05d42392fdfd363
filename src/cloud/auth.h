#pragma once
// Device enrolment and identity tokens: the enrolment exchange, the credentials file (application id
// and the long-lived refresh token), and short-lived identity tokens refreshed before they expire.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/backend.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/mutex.h"

namespace wm::auth {

// A directory suggested to the administrator at enrolment.
struct DetectedPath {
  std::string Label;
  std::string Path;
};

// Known agent memory directories below the given homes, in home order then table order, each once,
// at most 50.
std::vector<DetectedPath> Detect(const std::vector<std::string>& homes);

// Below this much remaining lifetime a token counts as expired.
inline constexpr auto kExpirySlack = std::chrono::seconds(60);

// "expiresIn": decimal seconds; anything unparsable or below 1 is an hour.
std::chrono::seconds ParseExpiry(std::string_view s);

class Manager final : public backend::TokenSource {
 public:
  Manager(std::string app_id, std::string base_url, std::string credentials_path,
          http::Options http_opts = {}, const Clock* clock = &SystemClock());

  // Reads the credentials file ({"appId", "refreshToken"}); read and decode errors are returned.
  Status Load();
  std::string AppID() const;
  std::string DeviceMode() const;
  const std::string& credentials_path() const { return credentials_path_; }

  // Enrols with the one-time code and signs in; the credentials file holds the refresh token after.
  Status Enroll(const Context& ctx, const std::string& code, const std::string& platform,
                const std::string& agent_version, const std::vector<DetectedPath>& detected);

  // The current identity token, refreshed when it expires within kExpirySlack. Holds the lock across
  // the refresh, so concurrent callers share one.
  Result<std::string> IDToken(const Context& ctx) override;

 private:
  // POSTs body; the reply body on 200, else "<what> http <status>".
  Result<std::string> PostJSON(const Context& ctx, const std::string& url, const std::string& body,
                               const char* what) const;
  Status ExchangeCustomToken(const Context& ctx, const std::string& custom_token);
  // REQUIRES: mu_ held.
  Status SaveLocked() const;

  const std::string enroll_url_, sign_in_url_, refresh_url_;
  const std::string credentials_path_;
  const http::Client http_;
  const Clock* clock_;
  mutable Mutex mu_;
  std::string app_id_ WM_GUARDED_BY(mu_);
  std::string refresh_token_ WM_GUARDED_BY(mu_);
  std::string device_mode_ WM_GUARDED_BY(mu_);
  std::string id_token_ WM_GUARDED_BY(mu_);
  std::chrono::system_clock::time_point id_token_exp_ WM_GUARDED_BY(mu_);
};

}  // namespace wm::auth
