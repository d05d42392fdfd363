/*
 * Builds P-256 certificates in memory and returns them as PEM with the SHA-256 of their DER form.
 * MakeCert fills in a certificate, signs it with the issuer's key or its own, and exports it;
 * SharedCert caches the results by role, so tests in one process share them. Failed checks throw
 * std::runtime_error.
 */
#include "fakes/tls_cert.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/sha256.h"

namespace wm::test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test cert: ") + what);
}

std::string BioString(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // The context gives the extension code its subject and issuer; "hash" needs the subject's public
  // key.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeCert(const std::string& common_name, const TestCert* issuer, bool ca) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the DER integer within 16 bytes, as a set bit would need a leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);

  std::unique_ptr<X509, decltype(&X509_free)> issuer_cert(nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuer_key(nullptr, EVP_PKEY_free);
  if (issuer) {
    BIO* b = BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size()));
    issuer_cert.reset(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    b = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
    issuer_key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    Check(issuer_cert && issuer_key, "issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  // A self-signed certificate is its own issuer.
  X509* signer = issuer ? issuer_cert.get() : cert.get();
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // The names are fixed whatever common_name is, so any non-CA certificate made here matches a
    // loopback host check.
    AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  Check(X509_sign(cert.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "sign");

  TestCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  out.cert_pem = BioString(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioString(bio);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  Check(len > 0, "der");
  std::string der_s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  out.sha256_raw = Sha256Raw(der_s);
  out.sha256_hex = Sha256Hex(der_s);
  return out;
}

const TestCert& SharedCert(const std::string& role) {
  static std::mutex mu;
  static std::map<std::string, TestCert> certs;  // guarded by mu; entries never move
  // Held while a certificate is made, so two threads asking for the same role cannot create two
  // different ones.
  std::lock_guard lock(mu);
  if (auto it = certs.find(role); it != certs.end()) return it->second;
  // "server" needs its issuer in the map first. A later request for "ca" then returns that same
  // issuer, so the chain still verifies.
  if (role == "server" && !certs.contains("ca")) certs.emplace("ca", MakeCert("Test Root", nullptr, true));
  TestCert made = role == "ca"       ? MakeCert("Test Root", nullptr, true)
                  : role == "server" ? MakeCert("localhost", &certs.at("ca"))
                                     : MakeCert(role);
  // References into a std::map survive later insertions, so the returned one stays valid for
  // callers.
  return certs.emplace(role, std::move(made)).first->second;
}

}  // namespace wm::test
