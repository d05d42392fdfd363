#pragma once
// Device credentials: the application id and the long-lived refresh token from enrolment.

#include <mutex>
#include <string>

#include "core/error.h"
#include "core/mutex.h"

namespace wm::auth {

class Manager {
 public:
  Manager(std::string app_id, std::string base_url, std::string credentials_path);

  // Reads the credentials file ({"appId", "refreshToken"}); read and decode errors are returned.
  Status Load();
  std::string AppID() const;
  std::string DeviceMode() const;
  const std::string& credentials_path() const { return credentials_path_; }

 private:
  const std::string base_url_;
  const std::string credentials_path_;
  mutable Mutex mu_;
  std::string app_id_ WM_GUARDED_BY(mu_);
  std::string refresh_token_ WM_GUARDED_BY(mu_);
  std::string device_mode_ WM_GUARDED_BY(mu_);
};

}  // namespace wm::auth
