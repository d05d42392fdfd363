/*
 * Holds an Ed25519 private key, generated or read from PEM, and signs messages and tokens with it.
 * Both constructors finish with DerivePublic, which fills the two public forms once, so the
 * accessors only hand out stored strings. Key and signing failures abort the process.
 */
#include "fakes/signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "core/base64.h"

namespace wm::test {

struct Signer::Impl {
  EVP_PKEY* key = nullptr;
};

Signer::Signer() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!impl_->key) abort();
  DerivePublic();
}

Signer::Signer(const std::string& private_pem_path) : impl_(std::make_unique<Impl>()) {
  FILE* f = std::fopen(private_pem_path.c_str(), "r");
  if (!f) abort();
  impl_->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!impl_->key) abort();
  DerivePublic();
}

const Signer& Signer::Release() {
#ifndef WM_TEST_RELEASE_KEY
#define WM_TEST_RELEASE_KEY ""
#endif
  // Built on the first call and shared from then on; a key file that cannot be read aborts.
  static const Signer s(WM_TEST_RELEASE_KEY);
  return s;
}

void Signer::DerivePublic() {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory owned by the BIO, so it is copied before BIO_free.
  pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  raw_.resize(32);
  size_t len = raw_.size();
  EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw_.data()), &len);
}

Signer::~Signer() { EVP_PKEY_free(impl_->key); }

std::string Signer::Sign(std::string_view msg) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing and signs the message in one call.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    abort();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string Signer::DetachedSig(std::string_view msg) const {
  return base64::Encode(Sign(msg), base64::Alphabet::kStd);
}

std::string Signer::Token(std::string_view header_json, std::string_view payload_json) const {
  std::string signed_part = base64::Encode(header_json, base64::Alphabet::kRawURL) + "." +
                            base64::Encode(payload_json, base64::Alphabet::kRawURL);
  // The signature covers the encoded text including the dot, not the JSON itself.
  return signed_part + "." + base64::Encode(Sign(signed_part), base64::Alphabet::kRawURL);
}

}  // namespace wm::test
