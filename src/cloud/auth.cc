#include "cloud/auth.h"

#include "core/fs.h"
#include "core/json.h"

namespace wm::auth {

namespace {
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

Manager::Manager(std::string app_id, std::string base_url, std::string credentials_path)
    : base_url_(TrimSlash(std::move(base_url))),
      credentials_path_(std::move(credentials_path)),
      app_id_(std::move(app_id)) {}

Status Manager::Load() {
  auto data = fs::ReadFile(credentials_path_, 1 << 20);
  if (!data) return Fail(data.error());
  auto j = ParseJSON(*data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal into credentials", Errc::kInvalid);
  MutexLock l(mu_);
  app_id_ = GetString(*j, "appId");
  refresh_token_ = GetString(*j, "refreshToken");
  return Ok();
}

std::string Manager::AppID() const {
  MutexLock l(mu_);
  return app_id_;
}

std::string Manager::DeviceMode() const {
  MutexLock l(mu_);
  return device_mode_;
}

}  // namespace wm::auth
