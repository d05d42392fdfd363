/*
 * Turns passwords into Argon2id strings and checks passwords against them, holding one of two
 * process-wide slots during each computation. Hashing applies the length and UTF-8 rules first and
 * reports why it failed; verifying only bounds the sizes and answers false. Both start libsodium
 * on first use, so callers need no setup call. A login for an unknown name runs the same check
 * against a throwaway hash.
 */
#include "server/password.h"

#include <sodium.h>

#include <semaphore>

#include "core/random.h"
#include "core/strings.h"

namespace wm::server {
namespace {

// At most two hashes at once: 128 MiB, whatever the number of request threads.
std::counting_semaphore<2> g_hashing{2};

class HashSlot {
 public:
  // Blocks until a slot is free; the destructor gives it back on every return, failures included.
  HashSlot() { g_hashing.acquire(); }
  ~HashSlot() { g_hashing.release(); }
};

bool Ready() {
  // sodium_init returns 1 if already started, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Status CheckPasswordRules(std::string_view password) {
  if (password.size() < kMinPassword)
    return Fail("a password needs at least " + std::to_string(kMinPassword) + " characters", Errc::kInvalid);
  if (password.size() > kMaxPassword)
    return Fail("a password has at most " + std::to_string(kMaxPassword) + " bytes", Errc::kInvalid);
  if (!IsValidUTF8(password) || password.find('\0') != std::string_view::npos)
    return Fail("a password is UTF-8 text without NUL characters", Errc::kInvalid);
  return Ok();
}

Result<std::string> HashPassword(std::string_view password) {
  if (auto st = CheckPasswordRules(password); !st) return Fail(st.error());
  if (!Ready()) return Fail("password hashing: libsodium did not start", Errc::kInvalid);
  char out[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Fail("password hashing: out of memory", Errc::kInvalid);
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!Ready() || password.size() > kMaxPassword || hash.size() >= crypto_pwhash_STRBYTES ||
      !hash.starts_with("$argon2id$"))
    return false;
  // Zeroed, and longer than any hash let through above, so the copy ends in the NUL that libsodium
  // needs.
  char h[crypto_pwhash_STRBYTES] = {};
  hash.copy(h, hash.size());
  HashSlot slot;
  return crypto_pwhash_str_verify(h, password.data(), password.size()) == 0;
}

void VerifyNobody(std::string_view password) {
  static const std::string dummy = HashPassword(RandomHex(16)).value_or("");
  (void)VerifyPassword(dummy, password);
}

std::string GeneratePassword() {
  // 120 bits, in groups a person can type: "k7qd-3mxa-..."
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  const std::string raw = RandomHex(24);
  std::string out;
  for (size_t i = 0; i < 24; ++i) {
    // 256 is a multiple of 32, so each letter is equally likely: "ff" is 255, 255 % 32 = 31, '9'.
    const int byte = std::stoi(raw.substr(i * 2, 2), nullptr, 16);
    if (i && i % 4 == 0) out += '-';
    out += kAlphabet[byte % 32];
  }
  return out;
}

}  // namespace wm::server
