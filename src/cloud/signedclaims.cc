/*
 * Opens a signed token for the command modules: Verify checks the signature and hands back the
 * JSON with the shared claims filled in, and CheckBinding then ties those claims to this device
 * and time.
 */
#include "cloud/signedclaims.h"
#include "core/i18n.h"

#include <fmt/format.h>

#include "core/signedtoken.h"

namespace wm::signedclaims {

Result<Json> Verify(std::string_view token, const std::string& key_pem, std::string_view prefix,
                    Common* common) {
  auto key = signedtoken::ParseEd25519PEM(key_pem);
  if (!key) return Fail(key.error());
  // The signature is checked over the raw payload first, so unsigned bytes never reach the JSON
  // parser.
  auto payload = signedtoken::VerifyRaw(token, *key);
  if (!payload) return Fail(payload.error());
  const std::string what = Trf("{}: parse the claims", prefix);
  auto j = ParseJSONNoEcho(*payload);
  if (!j) return Fail(Error::Wrap(what, j.error()));
  JsonReader r;
  Status st = r.Check(*j, "claims", JsonWant::kObject);
  for (auto [key_name, out] :
       {std::pair<const char*, std::string*>{"appId", &common->AppID}, {"nonce", &common->Nonce}})
    if (st) st = r.Read(*j, key_name, out);
  if (st) st = r.Read(*j, "iat", &common->IssuedAt);
  if (st) st = r.Read(*j, "exp", &common->ExpiresAt);
  if (!st) return Fail(Error::Wrap(what, st.error()));
  return std::move(*j);
}

Status CheckBinding(const Common& c, std::string_view prefix, const std::string& app_id,
                    std::chrono::system_clock::time_point now) {
  if (c.AppID.empty() || c.AppID != app_id) return Fail(Trf("{}: appId does not match", prefix));
  const int64_t now_sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The last second still counts: with exp 1000, a clock at 1000.9 truncates to 1000 and passes,
  // 1001 fails. A zero exp is refused, not read as unlimited.
  if (c.ExpiresAt == 0 || now_sec > c.ExpiresAt) return Fail(Trf("{}: expired", prefix));
  return Ok();
}

}  // namespace wm::signedclaims
