#pragma once
// Certificates made at test time with OpenSSL, for real TLS in tests.

#include <string>

namespace wm::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string sha256_raw;  // SHA-256 of the certificate's DER bytes (the pin)
  std::string sha256_hex;
};

// An EC P-256 certificate for "localhost" and 127.0.0.1, valid from an hour ago for a day.
// Self-signed without an issuer; a CA certificate when ca is set.
TestCert MakeCert(const std::string& common_name, const TestCert* issuer = nullptr, bool ca = false);

// Certificates made once per test process: "ca" (a CA), "server" (issued by "ca"), and any other
// name as a self-signed certificate of that name (for "other", "client", ...).
const TestCert& SharedCert(const std::string& role);

}  // namespace wm::test
