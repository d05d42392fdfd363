#pragma once
// The release signing key on the server side: made or imported by "keys", kept in one file of mode
// 0600, and used to sign owner commands, update offers and the manifests of published files in
// the forms the devices verify. The private key never leaves this component's memory and files.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::server {

class ReleaseSigner {
 public:
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  // A new Ed25519 key pair written to path (mode 0600, refused when the file exists).
  static Result<std::unique_ptr<ReleaseSigner>> Create(const std::string& path);
  // The key in path; a file that others can read or write is refused.
  static Result<std::unique_ptr<ReleaseSigner>> Load(const std::string& path);
  // Copies a PEM private key (PKCS#8) into path, checking that it is an Ed25519 key.
  static Result<std::unique_ptr<ReleaseSigner>> Import(std::string_view pem, const std::string& path);

  // The public key as PEM (SubjectPublicKeyInfo), and as the build setting WM_RELEASE_KEY_B64 wants
  // it (standard base64 of that PEM text).
  const std::string& public_pem() const { return public_pem_; }
  std::string BuildValue() const;

  // "header.payload.signature" (URL-safe base64 without padding) over the claims JSON.
  std::string Token(std::string_view claims_json) const;
  // Standard base64 of the signature over message, as detached signatures travel.
  std::string DetachedSig(std::string_view message) const;

 private:
  struct Key;
  explicit ReleaseSigner(std::unique_ptr<Key> key);
  std::string Sign(std::string_view msg) const;
  std::unique_ptr<Key> key_;
  std::string public_pem_;
};

// HMAC-SHA-256 of data under key, raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
// Equal in constant time for equal lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace wm::server
