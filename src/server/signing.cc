/*
 * Keeps an Ed25519 private key and signs with it, as compact JWTs or as detached base64
 * signatures. A signer comes from one of three factories: one generates a key, one reads a key
 * file, one takes PEM text. Generated and imported keys are written to disk before the signer is
 * returned, so a failed write yields no signer. The public half is encoded once at construction
 * and served from memory. Two free helpers compute an HMAC and compare strings in constant time.
 */
#include "server/signing.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/fd.h"
#include "core/fs.h"

namespace wm::server {

// Owns the OpenSSL key, so an early return in a factory frees it; EVP_PKEY_free accepts null.
struct ReleaseSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Encodes through a memory BIO and returns an empty string on failure. No cipher is passed for the
// private form, so that text is unencrypted.
std::string PemOf(EVP_PKEY* k, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  const int ok = priv ? PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr)
                      : PEM_write_bio_PUBKEY(bio, k);
  std::string out;
  if (ok == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the bytes must be copied before BIO_free.
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// On success the caller owns the returned key and must free it; on failure nothing is left to
// free.
Result<EVP_PKEY*> ParsePrivate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail("signing key: out of memory");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) return Fail("signing key: not a PEM private key", Errc::kInvalid);
  if (EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    return Fail("signing key: not an Ed25519 key", Errc::kInvalid);
  }
  return k;
}

// Writes the private key to a file only its owner may read; an existing file is never replaced.
Status WritePrivate(const std::string& path, const std::string& pem) {
  if (auto st = fs::MkdirAll(fs::Dir(path), 0700); !st) return st;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::FromErrno("create", path, errno));
  // write may take only part of the data, so each round continues at off; an interrupted call is
  // repeated.
  for (size_t off = 0; off < pem.size();) {
    ssize_t n = ::write(fd.get(), pem.data() + off, pem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::FromErrno("write", path, errno));
    off += static_cast<size_t>(n);
  }
  // Success is reported only after the kernel has flushed the key's contents.
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("fsync", path, errno));
  return Ok();
}

}  // namespace

// Needs a key with a non-null pkey, which the factories set first.
ReleaseSigner::ReleaseSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {
  public_pem_ = PemOf(key_->pkey, false);
}
ReleaseSigner::~ReleaseSigner() = default;

Result<std::unique_ptr<ReleaseSigner>> ReleaseSigner::Create(const std::string& path) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return Fail("signing key: key generation failed");
  auto key = std::make_unique<Key>();
  key->pkey = k;
  const std::string pem = PemOf(k, true);
  if (pem.empty()) return Fail("signing key: encoding failed");
  if (auto st = WritePrivate(path, pem); !st) return Fail(Error::Wrap("signing key", st.error()));
  return std::unique_ptr<ReleaseSigner>(new ReleaseSigner(std::move(key)));
}

Result<std::unique_ptr<ReleaseSigner>> ReleaseSigner::Load(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::Wrap("signing key", Error::FromErrno("open", path, errno)));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(fmt::format("signing key: {} is not a regular file", path), Errc::kInvalid);
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 gives 0.
  if ((st.st_mode & 077) != 0)
    return Fail(fmt::format("signing key: {} may be read by others (mode {:o}); make it 0600", path,
                            st.st_mode & 0777),
                Errc::kInvalid);
  auto pem = fs::ReadToEnd(fd.get(), path, static_cast<size_t>(st.st_size), 64 << 10);
  if (!pem) return Fail(Error::Wrap("signing key", pem.error()));
  auto k = ParsePrivate(*pem);
  // Wipes the PEM text before the parse result is looked at, so the failure path clears it too.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!k) return Fail(k.error());
  auto key = std::make_unique<Key>();
  key->pkey = *k;
  return std::unique_ptr<ReleaseSigner>(new ReleaseSigner(std::move(key)));
}

Result<std::unique_ptr<ReleaseSigner>> ReleaseSigner::Import(std::string_view pem, const std::string& path) {
  auto k = ParsePrivate(pem);
  if (!k) return Fail(k.error());
  auto key = std::make_unique<Key>();
  key->pkey = *k;
  // Stores the parsed key encoded afresh, not the input, so text around the PEM block is not kept.
  if (auto st = WritePrivate(path, PemOf(key->pkey, true)); !st)
    return Fail(Error::Wrap("signing key", st.error()));
  return std::unique_ptr<ReleaseSigner>(new ReleaseSigner(std::move(key)));
}

// Encodes the whole PEM text, its BEGIN and END lines included, not just the raw key.
std::string ReleaseSigner::BuildValue() const { return base64::Encode(public_pem_, base64::Alphabet::kStd); }

// Returns the raw signature, 64 bytes for Ed25519, or an empty string on failure. The digest
// argument is null because Ed25519 does its own hashing and takes the message in one call.
std::string ReleaseSigner::Sign(std::string_view msg) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  return std::string(reinterpret_cast<char*>(sig), len);
}

// The signature covers the encoded header, the dot and the encoded claims, exactly as sent. The
// claims are not parsed here, so the caller must pass valid JSON.
std::string ReleaseSigner::Token(std::string_view claims_json) const {
  using base64::Alphabet;
  std::string head = base64::Encode(R"({"alg":"EdDSA","typ":"JWT"})", Alphabet::kRawURL) + "." +
                     base64::Encode(claims_json, Alphabet::kRawURL);
  return head + "." + base64::Encode(Sign(head), Alphabet::kRawURL);
}

std::string ReleaseSigner::DetachedSig(std::string_view message) const {
  return base64::Encode(Sign(message), base64::Alphabet::kStd);
}

// Returns the 32 raw bytes, not hex.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both; its time does
// not depend on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wm::server
