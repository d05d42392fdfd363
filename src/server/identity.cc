/*
 * Makes and checks signed device tokens, and makes random secrets and their hashes. Mint joins
 * four dotted parts and appends their HMAC; Verify splits off that MAC, recomputes it with the
 * same key and only then parses the parts. The token generation is returned unchecked, so
 * comparing it with the device's current one is left to the caller.
 */
#include "server/identity.h"

#include <charconv>

#include "core/base64.h"
#include "core/random.h"
#include "core/sha256.h"
#include "server/signing.h"

namespace wm::server {

const std::error_code IdentityTokens::kExpired = std::make_error_code(std::errc::timed_out);

namespace {
constexpr std::string_view kPrefix = "wmi1";

bool ParseInt(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be a number: "12x" stops at x and fails.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::string NewSecret(std::string_view prefix) { return std::string(prefix) + RandomHex(32); }

std::string SecretHash(std::string_view secret) { return Sha256Hex(secret); }

// The device id must hold no dot, or Verify would split the parts differently and refuse the
// token.
std::string IdentityTokens::Mint(const IdClaims& c) const {
  std::string head = std::string(kPrefix) + "." + c.device_id + "." + std::to_string(c.token_gen) + "." +
                     std::to_string(c.exp);
  return head + "." + base64::Encode(HmacSha256(key_, head), base64::Alphabet::kRawURL);
}

Result<IdClaims> IdentityTokens::Verify(std::string_view token, int64_t now) const {
  auto bad = [] { return Fail("identity token not valid", Errc::kInvalid); };
  if (token.size() > 512) return bad();
  // The base64url alphabet has no dot, so the last one marks the MAC.
  size_t last = token.rfind('.');
  if (last == token.npos) return bad();
  std::string_view head = token.substr(0, last);
  auto mac = base64::Decode(token.substr(last + 1), base64::Alphabet::kRawURL);
  if (!mac || !ConstantTimeEqual(*mac, HmacSha256(key_, head))) return bad();
  // Only now, with the MAC checked, are the parts read.
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t dot = head.find('.');
    parts[i] = i == 3 ? head : head.substr(0, dot);
    if (i < 3) {
      if (dot == head.npos) return bad();
      head.remove_prefix(dot + 1);
    }
  }
  IdClaims c;
  if (parts[0] != kPrefix || parts[1].empty() || !ParseInt(parts[2], &c.token_gen) ||
      !ParseInt(parts[3], &c.exp))
    return bad();
  c.device_id = std::string(parts[1]);
  // A token whose exp equals now has already expired.
  if (c.exp <= now) return Fail(Error("identity token expired", kExpired));
  return c;
}

}  // namespace wm::server
