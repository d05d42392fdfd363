#pragma once
// An Ed25519 key pair made at test time, standing in for the release signing key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace wm::test {

class Signer {
 public:
  Signer();
  // The key pair from a PEM file of the private key.
  explicit Signer(const std::string& private_pem_path);
  ~Signer();
  // The release key of the test build (whose public half the build compiled in).
  static const Signer& Release();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // SubjectPublicKeyInfo PEM, and the 32 raw key bytes.
  const std::string& public_pem() const { return pem_; }
  const std::string& raw_public() const { return raw_; }
  // 64 raw signature bytes over msg.
  std::string Sign(std::string_view msg) const;
  // Standard base64 of Sign(msg), as a detached signature travels.
  std::string DetachedSig(std::string_view msg) const;
  // "header.payload.signature" in URL-safe base64 without padding, from the JSON texts as given.
  std::string Token(std::string_view header_json, std::string_view payload_json) const;

 private:
  struct Impl;
  void DerivePublic();
  std::unique_ptr<Impl> impl_;
  std::string pem_, raw_;
};

// The claims with key set to value, or removed when value is null.
inline Json ClaimsWith(Json claims, const char* key, Json value) {
  if (value.is_null())
    claims.erase(key);
  else
    claims[key] = std::move(value);
  return claims;
}

// A signed command that verify must refuse with a message that starts as given.
struct Refusal {
  Json claims;
  std::string message;
};
template <class Verify>
void ExpectRefusals(const std::vector<Refusal>& cases, Verify verify) {
  for (const auto& c : cases) {
    auto r = verify(c.claims);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message));
  }
}

}  // namespace wm::test
