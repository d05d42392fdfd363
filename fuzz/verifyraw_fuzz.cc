// A compact signed token through VerifyRaw with a fixed key whose private half no longer exists.
// Nothing the fuzzer makes can carry a valid signature, so no input other than the seeds signed
// with it may reach the header or payload: the signature check comes first.
#include <set>

#include "core/signedtoken.h"
#include "fuzz.h"

namespace {

constexpr const char* kKeyPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAvQDGPjKC6BdJ0nLBp5dO/nHp1d0N4YGotYhPJRukwZo=\n"
    "-----END PUBLIC KEY-----\n";

// "header.payload" of the seeds that were signed with the key.
const std::set<std::string, std::less<>> kSignedParts = {
    "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJjbWQiOiJwYXVzZSIsImlhdCI6MTc0MDc4NzIwMCwibm9uY2UiOiI0ZjFjIn0",
    "eyJhbGciOiJub25lIn0.eyJpYXQiOjF9",
    "eyJhbGciOg.e30",
};

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = *wm::signedtoken::ParseEd25519PEM(kKeyPEM);
  auto in = wm::fuzz::Input(data, size);
  auto r = wm::signedtoken::VerifyRaw(in, key);
  bool before_signature = !r && (StartsWith(r.error().message(), "token: invalid format") ||
                                 StartsWith(r.error().message(), "token: decode the signature: ") ||
                                 r.error().message() == "token: invalid signature");
  if (!before_signature) {
    auto last_dot = in.rfind('.');
    wm::fuzz::Check(last_dot != in.npos && kSignedParts.count(in.substr(0, last_dot)) == 1,
                    "only a signed header and payload are ever decoded");
  }
  return 0;
}
