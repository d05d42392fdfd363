/*
 * Hashes with OpenSSL, either piecewise through a Sha256 object (Update as often as needed, then
 * HexDigest once) or in one call. Both ways share the algorithm handle from Md().
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/strings.h"

namespace wm {
namespace {

// Fetched once: behind EVP_sha256() every digest fetches the implementation again, which costs
// more than hashing a short text.
const EVP_MD* Md() {
  // The static initializer runs once even when threads race here; the handle is kept for the life
  // of the process.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, Md(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view d) { EVP_DigestUpdate(impl_->ctx, d.data(), d.size()); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing ends the context: it takes no further Update or HexDigest without a new init.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string Sha256Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Md(), nullptr);
  // The 32 digest bytes may include zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Raw(data)); }

}  // namespace wm
