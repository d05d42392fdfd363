#include "telemetry/redact.h"

#include <gtest/gtest.h>

#include <random>

#include "core/quote.h"
#include "oracles/oracles.h"

namespace wm::redact {
namespace {

std::string Rep(char c, size_t n) { return std::string(n, c); }

const std::string kAlnum36 = "R8hZq2LmN4pW6xY0aB3cD5eF7gH9iJ1kL3mN";  // 36 letters and digits
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2"
    "MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB\n"
    "aFDrBz9vFqU4yVkzSzb+Z1l2X/Pq==\n-----END RSA PRIVATE KEY-----";

struct Case {
  std::string in, want;
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(RedactText(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(oracle::RedactTextSequential(c.in), c.want) << Quote(c.in);
  }
}

TEST(Redact, KeyBlocksAndProviderTokens) {
  Check({
      // 1: PEM private keys of any type, across lines, shortest match.
      {"key:\n" + kPem + "\nafter", "key:\n[REDACTED:privatekey]\nafter"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
       "[REDACTED:privatekey]"},
      {"-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----\n"
       "def\n-----END EC PRIVATE KEY-----",
       "[REDACTED:privatekey] mid [REDACTED:privatekey]"},
      {"-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      {"-----BEGIN RSA PRIVATE KEY-----\nno end line", "-----BEGIN RSA PRIVATE KEY-----\nno end line"},
      // 2: JSON Web Tokens.
      {"token " + kJwt + " end", "token [REDACTED:jwt] end"},
      {"eyJhbGci.eyJzdWIiOi.abc", "eyJhbGci.eyJzdWIiOi.abc"},            // signature too short
      {"eyJhb.eyJzdWIiOi.abcd", "eyJhb.eyJzdWIiOi.abcd"},                // header too short
      {"abJhbGciOi.eyJzdWIiOi.abcdef", "abJhbGciOi.eyJzdWIiOi.abcdef"},  // no "{\"" header
      // 3: OpenAI and Anthropic.
      {"sk-proj-" + kAlnum36, "[REDACTED:apikey]"},
      {"sk-ant-api03-" + kAlnum36 + "-AA", "[REDACTED:apikey]"},
      {"sk-" + Rep('a', 15), "sk-" + Rep('a', 15)},
      {"task-" + Rep('a', 20), "task-" + Rep('a', 20)},  // not a whole word
      // 4, 5: GitHub.
      {"ghp_" + kAlnum36, "[REDACTED:apikey]"},
      {"x gho_" + kAlnum36 + " ghu_" + kAlnum36 + " ghs_" + kAlnum36 + " ghr_" + kAlnum36,
       "x [REDACTED:apikey] [REDACTED:apikey] [REDACTED:apikey] [REDACTED:apikey]"},
      {"ghp_" + Rep('a', 19), "ghp_" + Rep('a', 19)},
      {"ghx_" + Rep('a', 30), "ghx_" + Rep('a', 30)},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123", "[REDACTED:apikey]"},
      {"github_pat_" + Rep('a', 19), "github_pat_" + Rep('a', 19)},
      // 6: Slack.
      {"xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "[REDACTED:apikey]"},
      {"xoxp-1234567890", "[REDACTED:apikey]"},
      {"xoxb-123456789", "xoxb-123456789"},
      {"xoxz-1234567890123", "xoxz-1234567890123"},
      // 7: AWS access key ids, exactly 16 after the prefix.
      {"id=AKIAIOSFODNN7EXAMPLE;", "id=[REDACTED:apikey];"},
      {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"AKIAIOSFODNN7EXAMPLE1", "AKIAIOSFODNN7EXAMPLE1"},
      {"AKIAiosfodnn7example", "AKIAiosfodnn7example"},
      // 8: Google API keys, exactly 35 after the prefix.
      {"key AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI.", "key [REDACTED:apikey]."},
      {"AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsH", "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsH"},
      // 9, 10: Stripe.
      {"sk_live_4eC39HqLyjWDarjtT1zdp7dc pk_test_TYooMQauvdEDq54NiTphI7jx rk_live_" + kAlnum36,
       "[REDACTED:apikey] [REDACTED:apikey] [REDACTED:apikey]"},
      {"sk_live_" + Rep('a', 15), "sk_live_" + Rep('a', 15)},
      {"sk_prod_4eC39HqLyjWDarjtT1zdp7dc", "sk_prod_4eC39HqLyjWDarjtT1zdp7dc"},
      {"whsec_" + kAlnum36, "[REDACTED:apikey]"},
      {"whsec_" + Rep('a', 15), "whsec_" + Rep('a', 15)},
  });
}

TEST(Redact, GenericRules) {
  Check({
      {"Authorization: Bearer abcdefghijkl", "Authorization: Bearer [REDACTED:token]"},
      {"Bearer\n   abcdefghijklmnop", "Bearer [REDACTED:token]"},  // white space across a line feed
      {"Bearer abcdefghijk", "Bearer abcdefghijk"},
      {"git clone https://alice:s3cret@example.com/x.git",
       "git clone https://[REDACTED:cred]@example.com/x.git"},
      {"password: abcdef", "password: [REDACTED:secret]"},
      {"password: abcde", "password: abcde"},
      {R"({"api_key": "abcdef123"})", R"({"api_key": [REDACTED:secret]})"},  // the quotes go too
      {"PASSWD=hunter22, next", "PASSWD=[REDACTED:secret], next"},
      {"pwd\n\n=\n  longvalue", "pwd\n\n=\n  [REDACTED:secret]"},
      {"/home/alice/proj/CLAUDE.md", "/home/[REDACTED:user]/proj/CLAUDE.md"},
      {"/Users/bob", "/Users/[REDACTED:user]"},
      {R"(C:\Users\Bob\AppData)", R"(C:\Users\[REDACTED:user]\AppData)"},
      {"d:/Users/eve/x", "d:/Users/[REDACTED:user]/x"},
      {"mail alice.smith+tag@mail.example.org now", "mail [REDACTED:email] now"},
      {"IBAN DE89 3704 0044 0532 0130 00.", "IBAN [REDACTED:iban]."},
      {"card 4111 1111 1111 1111 and 5500-0000-0000-0004", "card [REDACTED:card] and [REDACTED:card]"},
      {"host 10.0.0.1, version 1.2.3.4, not 1.2.3 or v1.2.3.4",
       "host [REDACTED:ip], version [REDACTED:ip], not 1.2.3 or v1.2.3.4"},
      {"call +49 170 1234567", "call [REDACTED:phone]"},
      {"sha 0123456789abcdef0123456789ABCDEF", "sha [REDACTED:token]"},
      {"w " + Rep('x', 40) + " " + Rep('y', 39), "w [REDACTED:token] " + Rep('y', 39)},
      {"", ""},
      {"nothing here\n", "nothing here\n"},
  });
}

TEST(Redact, TableOrderMatters) {
  Check({
      // 12 before 16: the user part is gone before the e-mail rule could take "pw@example.com".
      {"https://alice:pw@example.com", "https://[REDACTED:cred]@example.com"},
      // 3 before 22: a long OpenAI key is an apikey, not a token.
      {"sk-" + Rep('a', 48), "[REDACTED:apikey]"},
      // 13 keeps its key; the e-mail rule never sees the redacted value.
      {"secret=alice@example.com", "secret=[REDACTED:secret]"},
  });
}

TEST(Redact, PathRules) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/home/alice/proj/CLAUDE.md", "/home/[REDACTED:user]/proj/CLAUDE.md"},
      {R"(C:\Users\Bob\proj\AGENTS.md)", R"(C:\Users\[REDACTED:user]\proj\AGENTS.md)"},
      {"/Users/carol", "/Users/[REDACTED:user]"},
      {"/srv/alice@example.com/x", "/srv/alice@example.com/x"},  // the evidence rules are not applied
      {"/home/", "/home/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPath(c.in), c.want) << c.in;
}

TEST(Redact, InvalidUTF8IsOrdinaryText) {
  Check({
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"/home/al\xFFice/x", "/home/[REDACTED:user]/x"},  // the bad byte cannot cut the user name short
      {"\xFE password: \xC3\xA9\xFF\xFF\xFF\xFF\xFF rest", "\xEF\xBF\xBD password: [REDACTED:secret] rest"},
      {"\xE2\x82 AKIAIOSFODNN7EXAMPLE", "\xEF\xBF\xBD\xEF\xBF\xBD [REDACTED:apikey]"},
  });
  EXPECT_EQ(RedactPath("/home/b\xFFob/x"), "/home/[REDACTED:user]/x");
}

// The windowed fast path must give the result of the plain loop, byte for byte: here on texts
// built from secrets, near misses, key words, separators and the line-crossing shapes (PEM blocks
// without an end, "Bearer" or a key word before a line feed, user directories up to the next slash),
// with quiet prose lines in between so that many windows meet at their edges.
TEST(Redact, FastPathEqualsSequential) {
  const std::vector<std::string> pieces = {kPem,
                                           "-----BEGIN RSA PRIVATE KEY-----",
                                           "-----END RSA PRIVATE KEY-----",
                                           kJwt,
                                           "eyJhbGciOiJIUzI1",
                                           "sk-ant-api03-" + kAlnum36,
                                           "ghp_" + kAlnum36,
                                           "github_pat_" + kAlnum36,
                                           "xoxb-1234567890-abc",
                                           "AKIAIOSFODNN7EXAMPLE",
                                           "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI",
                                           "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
                                           "whsec_" + kAlnum36,
                                           "Bearer",
                                           "abcdefghijklmnop",
                                           "https://u:p@h.io",
                                           "https://",
                                           "password",
                                           "Pwd",
                                           "api-key",
                                           "SECRET",
                                           "\xC5\xBF"
                                           "ecret",
                                           "api\xE2\x84\xAA"
                                           "ey",
                                           "\"",
                                           "'",
                                           ":",
                                           "=",
                                           "/home/",
                                           "/Users/",
                                           "C:\\Users\\",
                                           "/",
                                           "\\",
                                           "alice",
                                           "a.b@c.io",
                                           "@",
                                           "DE89 3704 0044 0532 0130 00",
                                           "4111 1111 1111 1111",
                                           "10.0.0.1",
                                           "1.2.3",
                                           "1234 5678 9012 34",
                                           "1234.5.6.7",
                                           "99.1.1.",
                                           "+49 170 1234567",
                                           "+4",
                                           "0123456789abcdef0123456789abcdef",
                                           Rep('w', 39),
                                           Rep('w', 45),
                                           "AB12",
                                           "1234-",
                                           "-",
                                           "_",
                                           "\xFF",
                                           "\xC3\xA9t\xC3\xA9",
                                           "the",
                                           "quick",
                                           "brown fox"};
  const std::vector<std::string> seps = {"", " ", "\n", "\n\n", "  \n", "\t", "\r\n", " \n "};
  const std::string prose = "The quick brown fox jumps over the lazy dog near the river bank.\n";
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      if (rng() % 5 == 0) s += prose;
      s += pieces[rng() % pieces.size()];
      s += seps[rng() % seps.size()];
    }
    ASSERT_EQ(RedactText(s), oracle::RedactTextSequential(s)) << Quote(s);
  }
}

}  // namespace
}  // namespace wm::redact
