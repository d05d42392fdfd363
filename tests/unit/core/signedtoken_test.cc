/*
 * Exercises strict base64, Ed25519 signatures over three-part tokens and detached messages, the
 * release key taken from a build value, and the store that refuses replays. VerifyRaw splits a
 * token, decodes its signature and verifies it over the first two parts; only then are header and
 * payload decoded, and the expected error texts pin that order. The replay store works apart from
 * the signatures: Check judges an iat and a nonce, Commit records them in a file, and LoadSeen
 * reads that file back.
 */
#include "core/signedtoken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <regex>

#include "core/base64.h"
#include "core/json.h"
#include "fakes/signer.h"
#include "fakes/tls_cert.h"
#include "testutil.h"

namespace wm::signedtoken {
namespace {

using base64::Alphabet;

TEST(Base64, StrictBothAlphabets) {
  for (std::string raw : {"", "f", "fo", "foo", "foob", "fooba", "\xff\xfe\x00?", "\xfb\xff"}) {
    for (auto a : {Alphabet::kStd, Alphabet::kRawURL}) {
      auto enc = base64::Encode(raw, a);
      EXPECT_EQ(base64::Decode(enc, a).value_or("<fail>"), raw) << enc;
    }
  }
  // The bits of fb ff split into 62, 63 and 60, the last one filled up with two zero bits. Index
  // 60 is "8" in both alphabets; 62 and 63 are "+/" in one and "-_" in the other, so these bytes
  // show which alphabet was used.
  EXPECT_EQ(base64::Encode("\xfb\xff", Alphabet::kStd), "+/8=");
  EXPECT_EQ(base64::Encode("\xfb\xff", Alphabet::kRawURL), "-_8");
  struct {
    const char* text;
    Alphabet a;
  } bad[] = {
      {"Zm8=", Alphabet::kRawURL},  // padding in the raw form
      {"Zm8", Alphabet::kStd},      // padding missing
      {"Zg===", Alphabet::kStd},   {"Zm9v\n", Alphabet::kStd}, {"Zm 9v", Alphabet::kRawURL},
      {"-_8=", Alphabet::kStd},    {"+/8", Alphabet::kRawURL}, {"Zm9vY", Alphabet::kRawURL},
      {"Zh", Alphabet::kRawURL},  // "f" with stray low bits
      {"Z=9v", Alphabet::kStd},
  };
  // Each text must be refused outright, so that one byte string has just one accepted spelling per
  // alphabet. "f" encodes to "Zg"; "Zh" differs only in the four bits that no byte uses. "Zm9vY"
  // leaves a single character over, whose 6 bits cannot fill a byte.
  for (auto& b : bad) EXPECT_FALSE(base64::Decode(b.text, b.a).has_value()) << b.text;
}

class Tokens : public ::testing::Test {
 protected:
  test::Signer signer_;
  // Initialised from signer_, so it has to stay declared after it: members are constructed in
  // declaration order.
  std::string key_ = signer_.raw_public();
  std::string Part(std::string_view s) { return base64::Encode(s, Alphabet::kRawURL); }
};

TEST_F(Tokens, ValidTokenGivesPayload) {
  std::string payload = R"({"cmd":"pause","iat":5,"nonce":"n1"})";
  auto r = VerifyRaw(signer_.Token(R"({"alg":"EdDSA","typ":"JWT"})", payload), key_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, payload);
}

TEST_F(Tokens, Rejections) {
  std::string good = signer_.Token(R"({"alg":"EdDSA"})", R"({"iat":1})");
  // The last dot ends the signed text. good.substr(dot) therefore still carries the dot, and the
  // cases below can glue the old signature onto other parts.
  auto dot = good.rfind('.');
  std::string signed_part = good.substr(0, dot);
  test::Signer other;
  // The signature over a header that is not JSON: only a key holder can make one.
  std::string bad_header_signed = Part("not json") + "." + Part("{}");
  // The right-hand side is evaluated before the append, so the signature covers exactly
  // "header.payload". It verifies, and the case gets past the signature check to the header
  // parser.
  bad_header_signed += "." + Part(signer_.Sign(bad_header_signed));
  // The "=" is part of the text that gets signed. Were it added afterwards, the case would end at
  // "invalid signature" and never reach the header decoder.
  std::string padded = Part(R"({"alg":"EdDSA"})") + "=." + Part("{}");
  padded += "." + Part(signer_.Sign(padded));
  std::string padded_payload = Part(R"({"alg":"EdDSA"})") + "." + Part("{}") + "==";
  padded_payload += "." + Part(signer_.Sign(padded_payload));
  struct {
    std::string name, token, want;
  } cases[] = {
      {"four parts", good + ".x", "token: invalid format (3 parts expected)"},
      {"trailing dot", good + ".", "token: invalid format (3 parts expected)"},
      {"two parts", signed_part, "token: invalid format (3 parts expected)"},
      {"empty", "", "token: invalid format (3 parts expected)"},
      {"padded signature", good + "=", "token: decode the signature: illegal base64 data at input byte 86"},
      {"other key", other.Token(R"({"alg":"EdDSA"})", R"({"iat":1})"), "token: invalid signature"},
      {"altered payload", Part(R"({"alg":"EdDSA"})") + "." + Part(R"({"iat":2})") + good.substr(dot),
       "token: invalid signature"},
      {"unsigned, malformed header", "%%%." + Part("{}") + good.substr(dot), "token: invalid signature"},
      {"empty signature", signed_part + ".", "token: invalid signature"},
      {"alg none, signed", signer_.Token(R"({"alg":"none"})", "{}"),
       "token: unexpected algorithm \"none\""},
      {"alg missing, signed", signer_.Token(R"({"typ":"JWT"})", "{}"),
       "token: unexpected algorithm \"\""},
      {"alg case, signed", signer_.Token(R"({"alg":"eddsa"})", "{}"),
       "token: unexpected algorithm \"eddsa\""},
      {"header not JSON, signed", bad_header_signed, "token: parse the header: "},
      {"alg a number, signed", signer_.Token(R"({"alg":1})", "{}"), "token: parse the header: "},
      {"padded header, signed", padded, "token: decode the header: "},
      {"padded payload, signed", padded_payload, "token: decode the payload: "},
  };
  // The "%%%" header carries a signature that does not fit, and the answer must be "invalid
  // signature": nothing in a header is looked at before the signature holds. For the padded
  // signature, 64 bytes make 86 unpadded characters, so the added "=" sits at index 86.
  for (auto& c : cases) {
    auto r = VerifyRaw(c.token, key_);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares only as many characters as want has, because the wants ending in ": " leave the
    // parser's or decoder's own detail open.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message();
  }
  EXPECT_FALSE(VerifyRaw(good, "").has_value());
  // A raw Ed25519 public key has 32 bytes. One byte short must give an error, just like no key at
  // all.
  EXPECT_FALSE(VerifyRaw(good, key_.substr(1)).has_value());
}

TEST_F(Tokens, DetachedSignature) {
  std::string manifest = R"({"asset":"model","sha256":"ab"})";
  std::string sig = signer_.DetachedSig(manifest);
  EXPECT_TRUE(VerifyDetachedSig(manifest, sig, signer_.public_pem()).has_value());
  // A PEM block with another label and text around it still counts.
  std::string pem = signer_.public_pem();
  // regex_replace changes every match, so the BEGIN and END lines get the same new label and still
  // belong together.
  std::string relabelled = "junk\n" + std::regex_replace(pem, std::regex("PUBLIC KEY"), "ANYTHING") + "more";
  EXPECT_TRUE(VerifyDetachedSig(manifest, sig, relabelled).has_value());

  auto msg = [&](std::string_view m, std::string_view s, std::string_view k) {
    auto st = VerifyDetachedSig(m, s, k);
    return st ? std::string("ok") : st.error().message();
  };
  test::Signer other;
  EXPECT_EQ(msg("", sig, pem), "signature: empty message");
  EXPECT_EQ(msg(manifest, "", pem), "signature: missing");
  EXPECT_EQ(msg(manifest, sig, ""), "ed25519: no PEM block found");
  // rfind(prefix, 0) can match only at position 0, so a result of 0 means "starts with". A
  // certificate is a PEM block, hence the failure comes from parsing the key and not from finding
  // a block.
  EXPECT_EQ(msg(manifest, sig, test::SharedCert("other").cert_pem).rfind("ed25519: parse the public key: ", 0),
            0u);
  EXPECT_EQ(msg(manifest, sig.substr(0, sig.size() - 2), pem).rfind("signature: decode: ", 0), 0u);
  // The right signature in the wrong form: 64 bytes become 86 characters without padding, which
  // the strict standard decoder refuses whether or not "-" or "_" occurs in them.
  EXPECT_EQ(msg(manifest, base64::Encode(signer_.Sign(manifest), Alphabet::kRawURL), pem)
                .rfind("signature: decode: ", 0),
            0u);
  // The signature covers the exact bytes. A trailing space leaves the JSON equal in meaning but
  // still breaks it.
  EXPECT_EQ(msg(manifest + " ", sig, pem), "signature: invalid");
  EXPECT_EQ(msg(manifest, sig, other.public_pem()), "signature: invalid");
  EXPECT_EQ(msg(manifest, other.DetachedSig(manifest), pem), "signature: invalid");

  // An EC key in a SubjectPublicKeyInfo is no Ed25519 key.
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the buffer owned by bio, so the text has to be copied before BIO_free.
  std::string ec_pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  EXPECT_EQ(msg(manifest, sig, ec_pem), "ed25519: not an Ed25519 key");
}

TEST(ReleaseKey, EmptyOrInvalidBuildValueFailsEveryCheck) {
  test::Signer s;
  // The build value is the base64 of a PEM text. One that does not decode yields an empty key
  // instead of an error, and verification then fails because it finds no PEM block.
  for (const char* value : {"", "not base64!"}) {
    EXPECT_EQ(ReleaseKeyFromBuildValue(value), "") << value;
    EXPECT_FALSE(VerifyDetachedSig("m", s.DetachedSig("m"), ReleaseKeyFromBuildValue(value)).has_value());
  }
  EXPECT_EQ(ReleaseKeyFromBuildValue(base64::Encode(s.public_pem(), base64::Alphabet::kStd)), s.public_pem());
}

TEST(ReleaseKey, TestBuildTrustsItsOwnKey) {
  // The test build compiles in the public half of the key the release signer holds.
  const test::Signer& release = test::Signer::Release();
  EXPECT_EQ(ReleaseKeyPEM(), release.public_pem());
  EXPECT_TRUE(VerifyDetachedSig("m", release.DetachedSig("m"), ReleaseKeyPEM()).has_value());
}

// A missing file loads as a fresh store. Check only judges and Commit records: n2 passes Check
// here but is never committed, so it does not appear in the file at the end.
TEST(SeenStore, ReplaysByNonceAndIat) {
  test::TempDir dir;
  std::string path = dir / "standdown.seen";
  auto s = LoadSeen(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->MaxIat, 0);
  EXPECT_EQ(s->Check(100, "").error().message(), "standdown-seen: empty nonce");
  ASSERT_TRUE(s->Check(100, "n1").has_value());
  ASSERT_TRUE(s->Commit(100, "n1").has_value());

  auto again = LoadSeen(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->MaxIat, 100);
  // An iat of 200 is newer than the mark of 100, so only the remembered nonce can cause this
  // refusal.
  EXPECT_EQ(again->Check(200, "n1").error().message(), "standdown-seen: the nonce was already used (replay)");
  // The iat must be strictly greater than the mark; an equal one is refused even under a fresh
  // nonce.
  EXPECT_EQ(again->Check(100, "n2").error().message(),
            "standdown-seen: iat 100 <= the last one seen 100 (replay)");
  EXPECT_EQ(again->Check(99, "n2").error().message(),
            "standdown-seen: iat 99 <= the last one seen 100 (replay)");
  EXPECT_TRUE(again->Check(101, "n2").has_value());
  // A lower iat under a fresh nonce never lowers the mark.
  ASSERT_TRUE(again->Commit(50, "n0").has_value());
  auto j = ParseJSON(test::ReadFile(path));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(DumpJSON(*j), R"({"maxIat":100,"nonces":{"n0":true,"n1":true}})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SeenStore, CrashBeforeRenameKeepsPreviousFile) {
  test::TempDir dir;
  std::string path = dir / "update.seen";
  auto s = LoadSeen(path);
  ASSERT_TRUE(s->Commit(10, "a").has_value());
  std::string before = test::ReadFile(path);
  // A writer that died between its temporary file and the rename left this behind.
  test::WriteFile(path + ".tmp", "{\"maxIat\":99", 0600);
  auto loaded = LoadSeen(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->MaxIat, 10);
  // 11 is above the mark of 10, so the refusal shows that the nonce was loaded from the committed
  // file.
  EXPECT_FALSE(loaded->Check(11, "a").has_value());
  ASSERT_TRUE(loaded->Commit(11, "b").has_value());
  EXPECT_EQ(LoadSeen(path)->MaxIat, 11);

  // A write that cannot finish leaves the committed file as it was and reports the failure.
  before = test::ReadFile(path);
  // The last commit renamed its temporary file away, so the name is free again. A non-empty
  // directory there keeps the next commit from creating its file.
  test::MkdirAll(path + ".tmp/x");
  EXPECT_FALSE(loaded->Commit(12, "c").has_value());
  EXPECT_EQ(test::ReadFile(path), before);
}

TEST(SeenStore, Decoding) {
  test::TempDir dir;
  std::string path = dir / "s";
  // Content that does not decode loads as an empty store, not as an error. It is all or nothing:
  // with maxIat given as the string "7", the valid nonce beside it is dropped too.
  // 18446744073709551615 is 2^64-1 and does not fit int64_t.
  struct {
    const char* file;
    int64_t max_iat;
    size_t nonces;
  } cases[] = {
      {R"({"maxIat":7,"nonces":{"a":true,"b":true}})", 7, 2},
      {R"({"maxIat":7})", 7, 0},
      {R"({"maxIat":7,"nonces":null,"extra":1})", 7, 0},
      {"", 0, 0},
      {"{\"maxIat\":7,", 0, 0},
      {R"({"maxIat":"7","nonces":{"a":true}})", 0, 0},
      {R"({"maxIat":1.5})", 0, 0},
      {R"({"maxIat":18446744073709551615})", 0, 0},
      {R"({"nonces":{"a":1}})", 0, 0},
      {"[1,2]", 0, 0},
      {"\xff\xfe", 0, 0},
  };
  for (auto& c : cases) {
    test::WriteFile(path, c.file, 0600);
    auto s = LoadSeen(path);
    ASSERT_TRUE(s.has_value()) << c.file;
    EXPECT_EQ(s->MaxIat, c.max_iat) << c.file;
    EXPECT_EQ(s->Nonces.size(), c.nonces) << c.file;
  }
  // Reading fails for other reasons than absence: a directory in its place.
  test::MkdirAll(dir / "d");
  EXPECT_FALSE(LoadSeen(dir / "d").has_value());
}

}  // namespace
}  // namespace wm::signedtoken
