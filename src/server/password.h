#pragma once
// Console passwords: Argon2id (libsodium), in its self-describing string form, so that stronger
// parameters later still verify older hashes. A hash takes 64 MiB for a moment; only a few are
// computed at once, so a burst of logins cannot take the server's memory.

#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::server {

// Passwords shorter than this are refused; longer than kMaxPassword too (hashing time is bounded).
inline constexpr size_t kMinPassword = 12;
inline constexpr size_t kMaxPassword = 1024;

// "$argon2id$v=19$m=65536,t=2,p=1$..." for password.
Result<std::string> HashPassword(std::string_view password);
// Whether password matches hash; false for a hash that is not one of ours.
bool VerifyPassword(std::string_view hash, std::string_view password);
// Takes as long as a real verification and always fails: a login for a name that does not exist
// answers as slowly as one for a name that does.
void VerifyNobody(std::string_view password);
// Whether password is acceptable (length and UTF-8); the reason when not.
Status CheckPasswordRules(std::string_view password);
// A random password for a new account (shown once).
std::string GeneratePassword();

}  // namespace wm::server
