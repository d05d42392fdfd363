#pragma once
// The secrets of device identity. Enrolment codes, sign-in tokens and refresh tokens are long
// random values of which the server keeps only the SHA-256. Identity tokens are short-lived and
// carry the device, the device's token generation (raised when it is revoked) and the expiry
// under an HMAC with a key that every server process on the database shares.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::server {

inline constexpr std::chrono::seconds kIdTokenLifetime{900};
inline constexpr std::chrono::seconds kSignInLifetime{300};

// prefix + 32 random bytes as hex.
std::string NewSecret(std::string_view prefix);
// SHA-256 hex of a secret, the form the store keeps.
std::string SecretHash(std::string_view secret);

struct IdClaims {
  std::string device_id;
  int64_t token_gen = 0;
  int64_t exp = 0;
};

class IdentityTokens {
 public:
  explicit IdentityTokens(std::string key) : key_(std::move(key)) {}
  std::string Mint(const IdClaims& c) const;
  // The claims of a token this server made that has not expired at now (Unix seconds).
  // Errors: kExpired for an expired token, Errc::kInvalid for anything else.
  Result<IdClaims> Verify(std::string_view token, int64_t now) const;

  static const std::error_code kExpired;

 private:
  std::string key_;
};

}  // namespace wm::server
