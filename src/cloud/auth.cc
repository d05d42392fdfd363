/*
 * Enrolls the device with the management backend and supplies ID tokens for later requests. Enroll
 * trades a code for a custom token, and ExchangeCustomToken trades that for an ID token and a
 * refresh token. The app id and refresh token are saved to the credentials file, from which Load
 * restores them; the ID token lives in memory, and IDToken renews it when it runs out. mu_ guards
 * this shared state.
 */
#include "cloud/auth.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <charconv>
#include <set>

#include "core/fs.h"
#include "core/json.h"

namespace wm::auth {

namespace {

// An empty base or a bare "/" becomes "", so the URLs built from it start with "/" and PostJSON
// can tell that no server is set.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

constexpr size_t kMaxAuthReply = 1u << 20;
constexpr size_t kMaxDetected = 50;

struct Known {
  const char* label;
  const char* rel;
};
// The order matters: Detect reports hits in this order for each home and stops at kMaxDetected.
constexpr Known kKnown[] = {
    {"Claude Code (Projekte/Memory)", ".claude/projects"},
    {"Claude Desktop", ".config/Claude"},
    {"OpenClaw Skills", ".openclaw/skills"},
    {"OpenClaw", ".openclaw"},
    {"Agent Skills", ".agents/skills"},
    {"Cursor", ".cursor"},
    {"Windsurf / Codeium", ".codeium"},
    {"GitHub Copilot", ".config/github-copilot"},
    {"Cline", ".cline"},
    {"Aider", ".aider"},
    {"Continue", ".continue"},
    {"Ollama", ".ollama"},
    {"Zed AI", ".config/zed"},
    {"OpenAI Codex", ".codex"},
    {"Gemini CLI", ".gemini"},
};

// expires_in is a number of seconds sent as text; ParseExpiry converts it.
struct TokenReply {
  std::string id_token, refresh_token, expires_in;
};

// The reply of sign-in and refresh; a member of the wrong type fails it.
Result<TokenReply> DecodeTokenReply(std::string_view body, const char* what) {
  auto j = ParseJSONNoEcho(body);
  if (!j) return Fail(Error::Wrap(what, j.error()));
  if (!j->is_object()) return Fail(fmt::format("{}: reply is not an object", what), Errc::kInvalid);
  TokenReply r;
  const JsonReader reader([](const Json&, std::string_view key, JsonWant) {
    return Error(fmt::format("{} is not a string", key), Errc::kInvalid);
  });
  for (auto [key, out] : {std::pair{"idToken", &r.id_token}, std::pair{"refreshToken", &r.refresh_token},
                          std::pair{"expiresIn", &r.expires_in}}) {
    if (auto st = reader.Read(*j, key, out); !st) return Fail(Error::Wrap(what, st.error()));
  }
  return r;
}

}  // namespace

std::vector<DetectedPath> Detect(const std::vector<std::string>& homes) {
  std::vector<DetectedPath> out;
  std::set<std::string> seen;
  for (const auto& home : homes) {
    for (const auto& k : kKnown) {
      std::string p = fs::Join(home, k.rel);
      struct stat st {};
      // stat follows links, so a link to a directory counts as a hit. seen keeps a home listed
      // twice from being reported twice.
      if (seen.contains(p) || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      seen.insert(p);
      out.push_back({k.label, p});
      // With all 15 entries present in each home, the limit of 50 is reached at the fifth entry of
      // the fourth home.
      if (out.size() >= kMaxDetected) return out;
    }
  }
  return out;
}

// The whole text must be a positive number: "900" gives 900 seconds, while "", "12h", "0" and
// values beyond 64 bits give the default of 3600.
std::chrono::seconds ParseExpiry(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 1) return std::chrono::seconds(3600);
  return std::chrono::seconds(v);
}

// The clock is kept as a pointer and must outlive the manager.
Manager::Manager(std::string app_id, std::string base_url, std::string credentials_path,
                 http::Options http_opts, const Clock* clock)
    : enroll_url_(TrimSlash(base_url) + "/enroll"),
      sign_in_url_(TrimSlash(base_url) + "/authSignIn"),
      refresh_url_(TrimSlash(base_url) + "/authToken"),
      credentials_path_(std::move(credentials_path)),
      http_(std::move(http_opts)),
      clock_(clock),
      app_id_(std::move(app_id)) {}

Status Manager::Load() {
  auto data = fs::ReadFile(credentials_path_, 1 << 20);
  if (!data) return Fail(data.error());
  auto j = ParseJSONNoEcho(*data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal into credentials", Errc::kInvalid);
  // Locked only after the file has parsed, so a failed load leaves the current credentials as they
  // were.
  MutexLock l(mu_);
  app_id_ = GetString(*j, "appId");
  refresh_token_ = GetString(*j, "refreshToken");
  // A cached ID token may belong to the earlier credentials; clearing it makes the next IDToken
  // call refresh.
  id_token_.clear();
  return Ok();
}

std::string Manager::AppID() const {
  MutexLock l(mu_);
  return app_id_;
}

// Set by Enroll and not written to the credentials file, so Load does not bring it back.
std::string Manager::DeviceMode() const {
  MutexLock l(mu_);
  return device_mode_;
}

Result<std::string> Manager::PostJSON(const Context& ctx, const std::string& url, const std::string& body,
                                      const char* what) const {
  // Without a server the URL is only its path: nothing is sent.
  if (url.starts_with("/")) return Fail(Error(backend::kNoServer, Errc::kInvalid));
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.max_body = kMaxAuthReply;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("{} http {}", what, resp->status));
  if (resp->too_large) return Fail(fmt::format("{}: reply too large", what), Errc::kTooLarge);
  return std::move(resp->body);
}

// The caller must hold mu_, as ExchangeCustomToken and IDToken do.
Status Manager::SaveLocked() const {
  Json o = Json::object();
  o["appId"] = app_id_;
  o["refreshToken"] = refresh_token_;
  // Whole-file replace: a crash in the middle must not cost the device its only refresh token.
  return fs::AtomicWrite(credentials_path_, DumpJSON(o), 0600);
}

Status Manager::Enroll(const Context& ctx, const std::string& code, const std::string& platform,
                       const std::string& agent_version, const std::vector<DetectedPath>& detected) {
  Json paths = Json::array();
  for (const auto& d : detected) {
    Json p = Json::object();
    p["label"] = d.Label;
    p["path"] = d.Path;
    paths.push_back(std::move(p));
  }
  Json o = Json::object();
  o["agentVersion"] = agent_version;
  // AppID takes and releases mu_ by itself, so no lock is held during the request below.
  o["appId"] = AppID();
  o["code"] = code;
  o["detectedPaths"] = std::move(paths);
  o["platform"] = platform;
  auto body = PostJSON(ctx, enroll_url_, DumpJSON(o), "enroll");
  if (!body) return Fail(body.error());
  auto j = ParseJSONNoEcho(*body);
  if (!j) return Fail(Error::Wrap("enroll", j.error()));
  // The two members may be absent, but one that is present must be a string.
  if (!j->is_object() || (Has(*j, "customToken") && !(*j)["customToken"].is_string()) ||
      (Has(*j, "deviceMode") && !(*j)["deviceMode"].is_string()))
    return Fail("enroll: unexpected reply", Errc::kInvalid);
  {
    // The lock must end with this block, because ExchangeCustomToken takes mu_ itself.
    MutexLock l(mu_);
    device_mode_ = GetString(*j, "deviceMode");
  }
  return ExchangeCustomToken(ctx, GetString(*j, "customToken"));
}

Status Manager::ExchangeCustomToken(const Context& ctx, const std::string& custom_token) {
  Json o = Json::object();
  o["token"] = custom_token;
  auto body = PostJSON(ctx, sign_in_url_, DumpJSON(o), "authSignIn");
  if (!body) return Fail(body.error());
  auto r = DecodeTokenReply(*body, "authSignIn");
  if (!r) return Fail(r.error());
  MutexLock l(mu_);
  id_token_ = r->id_token;
  refresh_token_ = r->refresh_token;
  id_token_exp_ = clock_->Now() + ParseExpiry(r->expires_in);
  // The new tokens are already in use in memory here, so an error from the save does not undo the
  // sign-in.
  return SaveLocked();
}

Result<std::string> Manager::IDToken(const Context& ctx) {
  // Held across the request, so callers arriving together wait and then share the new token
  // instead of each refreshing. AppID and DeviceMode wait as well.
  MutexLock l(mu_);
  // The token counts as expired kExpirySlack early, so it does not run out on its way to the
  // server.
  if (!id_token_.empty() && clock_->Now() < id_token_exp_ - kExpirySlack) return id_token_;
  if (refresh_token_.empty()) return Fail("kein refresh-token (nicht enrollt)");
  Json o = Json::object();
  o["refreshToken"] = refresh_token_;
  auto body = PostJSON(ctx, refresh_url_, DumpJSON(o), "authToken");
  if (!body) return Fail(body.error());
  auto r = DecodeTokenReply(*body, "authToken");
  if (!r) return Fail(r.error());
  id_token_ = r->id_token;
  // A reply without a refresh token keeps the old one; overwriting it with "" would leave the
  // device unable to refresh.
  if (!r->refresh_token.empty()) refresh_token_ = r->refresh_token;
  id_token_exp_ = clock_->Now() + ParseExpiry(r->expires_in);
  (void)SaveLocked();
  // A failed save does not fail the call, since the token in memory is usable.
  return id_token_;
}

}  // namespace wm::auth
