/*
 * Checks Ed25519 signatures in two shapes and keeps the record by which an already used command is
 * recognised. VerifyRaw takes a three-part token and raw key bytes; VerifyDetachedSig takes a PEM
 * key, which ParseEd25519PEM turns into raw bytes; both end in Ed25519Verify. ReleaseKeyPEM yields
 * PEM text, so that text has to go through ParseEd25519PEM before VerifyRaw can use it. The
 * verifiers do not touch SeenStore: the caller reads iat and nonce from the returned payload and
 * passes them to Check and later to Commit.
 */
#include "core/signedtoken.h"
#include "core/i18n.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/json.h"

#ifndef WM_RELEASE_KEY_B64
#define WM_RELEASE_KEY_B64 ""
#endif

namespace wm::signedtoken {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSigSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Pure Ed25519 (no pre-hash, no context) of msg under the raw 32-byte key.
bool Ed25519Verify(std::string_view raw_key, std::string_view msg, std::string_view sig) {
  // A key or signature of the wrong length is an ordinary "false", so callers need not check sizes
  // after decoding.
  if (raw_key.size() != kKeySize || sig.size() != kSigSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 hashes internally; naming a digest makes the
  // init fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // One call over the whole message, as Ed25519 has no incremental update in OpenSSL. The result
  // can also be negative on an error, hence the comparison with 1 instead of a truth test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Yields one part more than there are dots and keeps empty parts: "a..b" gives "a", "", "b", and
// an empty input gives one empty part. The parts are views into s and live no longer than its
// buffer.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == s.npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::string ReleaseKeyFromBuildValue(std::string_view b64) {
  auto r = base64::Decode(b64, base64::Alphabet::kStd);
  return r ? *r : std::string();
}

const std::string& ReleaseKeyPEM() {
  // Decoded once, on the first call; the returned reference stays valid until the program's static
  // objects are destroyed.
  static const std::string pem = ReleaseKeyFromBuildValue(WM_RELEASE_KEY_B64);
  return pem;
}

Result<std::string> ParseEd25519PEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    return Fail(Tr("ed25519: no PEM block found"), Errc::kInvalid);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PUBKEY moves the pointer it is given past what it parsed. The copy keeps der intact for
  // OPENSSL_free and shows where parsing stopped.
  const unsigned char* p = der;
  Pkey key(d2i_PUBKEY(nullptr, &p, der_len));
  // Must be computed before der is freed. Bytes left over after the key structure make the input
  // invalid even when the key itself parsed.
  bool whole = p == der + der_len;
  OPENSSL_free(der);
  if (!key || !whole) {
    return Fail(Error::Wrap(Tr("ed25519: parse the public key"),
                            Error(Tr("asn1: not a valid SubjectPublicKeyInfo"), Errc::kInvalid)));
  }
  // SubjectPublicKeyInfo can hold other key types, such as RSA, which parse without error up to
  // here.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return Fail(Tr("ed25519: not an Ed25519 key"), Errc::kInvalid);
  std::string raw(kKeySize, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != kKeySize) {
    return Fail(Tr("ed25519: not an Ed25519 key"), Errc::kInvalid);
  }
  return raw;
}

Result<std::string> VerifyRaw(std::string_view token, std::string_view raw_key) {
  auto parts = SplitDots(token);
  if (parts.size() != 3) return Fail(Tr("token: invalid format (3 parts expected)"), Errc::kInvalid);
  auto sig = base64::Decode(parts[2], base64::Alphabet::kRawURL);
  if (!sig) return Fail(Error::Wrap(Tr("token: decode the signature"), sig.error()));
  // Taken from the token as received, not re-encoded from decoded parts, since the signature
  // covers those exact characters. For "aa.bbb.cc" the length is 2 + 1 + 3 = 6, giving "aa.bbb".
  std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!Ed25519Verify(raw_key, signed_part, *sig)) return Fail(Tr("token: invalid signature"), Errc::kInvalid);
  auto header = base64::Decode(parts[0], base64::Alphabet::kRawURL);
  if (!header) return Fail(Error::Wrap(Tr("token: decode the header"), header.error()));
  auto hj = ParseJSON(*header);
  if (!hj) return Fail(Error::Wrap(Tr("token: parse the header"), hj.error()));
  // A JSON null gets past this test; the comparison of alg below still has to succeed for it.
  if (!hj->is_object() && !hj->is_null())
    return Fail(Error::Wrap(Tr("token: parse the header"), Error(Tr("json: the header is not an object"), Errc::kInvalid)));
  const JsonReader reader([](const Json&, std::string_view key, JsonWant) {
    return Error(Trf("json: {} is not a string", Quote(key)), Errc::kInvalid);
  });
  std::string alg;
  if (auto st = reader.Read(*hj, "alg", &alg); !st)
    return Fail(Error::Wrap(Tr("token: parse the header"), st.error()));
  if (alg != "EdDSA") return Fail(Trf("token: unexpected algorithm {}", Quote(alg)), Errc::kInvalid);
  auto payload = base64::Decode(parts[1], base64::Alphabet::kRawURL);
  if (!payload) return Fail(Error::Wrap(Tr("token: decode the payload"), payload.error()));
  // The payload is handed back undecoded beyond base64: its JSON, expiry or recipient are for the
  // caller to check.
  return std::move(*payload);
}

// Unlike the token parts, the signature here uses the standard base64 alphabet. The message is
// compared byte for byte, so even an added line feed makes the signature invalid.
Status VerifyDetachedSig(std::string_view message, std::string_view sig_b64, std::string_view key_pem) {
  if (message.empty()) return Fail(Tr("signature: empty message"), Errc::kInvalid);
  if (sig_b64.empty()) return Fail(Tr("signature: missing"), Errc::kInvalid);
  auto key = ParseEd25519PEM(key_pem);
  if (!key) return Fail(key.error());
  auto sig = base64::Decode(sig_b64, base64::Alphabet::kStd);
  if (!sig) return Fail(Error::Wrap(Tr("signature: decode"), sig.error()));
  if (!Ed25519Verify(*key, message, *sig)) return Fail(Tr("signature: invalid"), Errc::kInvalid);
  return Ok();
}

Result<SeenStore> LoadSeen(const std::string& path) {
  SeenStore s;
  // The fallback store carries the path too, so a Commit after a missing or undecodable file
  // creates or replaces it there.
  s.path_ = path;
  auto text = fs::ReadFile(path, 64u << 20);
  if (!text) {
    if (text.error().IsNotFound()) return s;
    return Fail(text.error());
  }
  // A file that does not decode as a whole starts the store over, as if it were missing.
  auto j = ParseJSON(*text);
  if (!j || !j->is_object()) return s;
  // Filled separately from s, so a failure halfway through returns the empty store and not one
  // with only some of the nonces.
  SeenStore decoded;
  decoded.path_ = path;
  const JsonReader r;
  if (!r.Read(*j, "maxIat", &decoded.MaxIat)) return s;
  auto nonces = r.Object(*j, "nonces");
  if (!nonces) return s;
  if (*nonces) {
    for (const auto& [nonce, v] : (*nonces)->items()) {
      if (!r.Check(v, nonce, JsonWant::kBool)) return s;
      decoded.Nonces[nonce] = v.get<bool>();
    }
  }
  return decoded;
}

Status SeenStore::Check(int64_t iat, std::string_view nonce) const {
  if (nonce.empty()) return Fail(Tr("standdown-seen: empty nonce"), Errc::kInvalid);
  // Presence alone counts; the stored bool is not looked at.
  if (Nonces.find(nonce) != Nonces.end())
    return Fail(Tr("standdown-seen: the nonce was already used (replay)"), Errc::kInvalid);
  // Equal is refused as well: with MaxIat 100, iat 100 fails and 101 passes. A new store starts at
  // 0, so iat must be at least 1.
  if (iat <= MaxIat) {
    return Fail(Trf("standdown-seen: iat {} <= the last one seen {} (replay)", iat, MaxIat),
                Errc::kInvalid);
  }
  return Ok();
}

Status SeenStore::Commit(int64_t iat, std::string_view nonce) {
  // Memory changes before the file does. If the write below fails, this object still refuses the
  // nonce, but a later LoadSeen will not know it.
  Nonces[std::string(nonce)] = true;
  // The mark only rises: committing 90 after 100 leaves it at 100.
  if (iat > MaxIat) MaxIat = iat;
  Json j = Json::object();
  j["maxIat"] = MaxIat;
  Json n = Json::object();
  for (const auto& [k, v] : Nonces) n[k] = v;
  j["nonces"] = std::move(n);
  return fs::AtomicWriteVia(path_, path_ + ".tmp", DumpJSON(j), 0600);
}

}  // namespace wm::signedtoken
