#pragma once
// An Ed25519 key pair made at test time, standing in for the release signing key.

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace wm::test {

class Signer {
 public:
  Signer();
  // The key in a PEM file of a private key (aborts when it cannot be read).
  explicit Signer(const std::string& private_pem_path);
  ~Signer();
  // The release key of this test build (its private half lies in the build directory).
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
  explicit Signer(::evp_pkey_st* key);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pem_, raw_;
};

}  // namespace wm::test
