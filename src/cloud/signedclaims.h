#pragma once
// The members every signed command shares (owner commands, updates) and the verification that
// comes before any of them is read.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace wm::signedclaims {

struct Common {
  std::string AppID;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Nonce;
};

// Parses the key, verifies the token with it and decodes the payload into an object; a payload
// that does not decode fails with "<prefix>: claims parsen: %w". common gets the shared members.
Result<Json> Verify(std::string_view token, const std::string& key_pem, std::string_view prefix,
                    Common* common);

// "appId" empty or not the device's, "exp" zero or passed: the texts "<prefix>: appId stimmt
// nicht" and "<prefix>: abgelaufen".
Status CheckBinding(const Common& c, std::string_view prefix, const std::string& app_id,
                    std::chrono::system_clock::time_point now);

}  // namespace wm::signedclaims
