/*
 * Runs ScanObjectMember over a table of lines and, where it returns true, reads the same line with
 * ParseJSONSequence and compares the two. A true result vouches for the whole line and not just
 * for the member asked for: a bad number or a second object after the first must turn it into
 * false. A false result covers both invalid JSON and valid JSON that is left to the full parser,
 * so it does not tell the two apart.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace wm {
namespace {

// Whatever the fast reader vouches for, the full parser must read the same way.
TEST(ScanObjectMember, AgreesWithTheFullParserOrStandsAside) {
  struct Case {
    std::string line;
    bool vouched;
    std::string value;
  };
  const Case cases[] = {
      {R"({"ts":"2025-03-01T00:00:00Z","action":"allow","path":"/p","reason":"r"})", true, "allow"},
      {R"(  {"action":"revert","danger":0.93,"x":[1,-2.5,{"a":null}],"g":true,"f":false} )", true, "revert"},
      {R"({"path":"/p \u003c\u00e9\ud83d\ude00 \"q\" \\ \/"})", true, ""},  // no action
      {R"({"action":7})", true, ""},
      {R"({})", true, ""},
      {"{\"action\":\"caf\xc3\xa9\xff\"}", true, "caf\xc3\xa9\xff"},
      // The full parser decides these.
      {R"({"action":"al\u006cow"})", false, ""},
      {R"({"\u0061ction":"allow"})", false, ""},
      {R"({"action":"allow","action":"revert"})", false, ""},
      {R"({"action":"allow","danger":1e999})", false, ""},
      {R"({"danger":123456789012345678901234567890})", false, ""},
      {std::string(100, '[') + std::string(100, ']'), false, ""},
      {R"({"a":)" + std::string(70, '[') + std::string(70, ']') + "}", false, ""},
      // Invalid JSON: never vouched for.
      {R"({bad)", false, ""},
      {R"({"action":"allow"} {"action":"allow"})", false, ""},
      {R"({"action":"allow",})", false, ""},
      {R"({"a":01})", false, ""},
      {R"({"a":1.})", false, ""},
      {R"({"a":"\ud800"})", false, ""},
      {R"({"a":"\udc00"})", false, ""},
      {R"({"a":"\x"})", false, ""},
      {"{\"a\":\"tab\there\"}", false, ""},
      {R"({"a":tru})", false, ""},
      {R"(["action","allow"])", false, ""},
      {R"({"action":"allow")", false, ""},
  };
  for (const auto& c : cases) {
    // The old content must not survive a true result: for {"action":7} the scan vouches for the
    // line, and v has to end up empty instead of "stale".
    std::string v = "stale";
    bool got = ScanObjectMember(c.line, "action", &v);
    EXPECT_EQ(got, c.vouched) << c.line;
    if (!got) continue;
    EXPECT_EQ(v, c.value) << c.line;
    auto full = ParseJSONSequence(c.line);
    ASSERT_TRUE(full) << c.line;
    ASSERT_EQ(full->size(), 1u) << c.line;
    ASSERT_TRUE((*full)[0].is_object()) << c.line;
    // A line holding the byte 0xff is not valid UTF-8. The scanner must hand that byte through
    // unchanged, and the comparison with the full parser is left out for it.
    if (c.value.find('\xff') == std::string::npos) EXPECT_EQ(GetString((*full)[0], "action"), v) << c.line;
  }
}

}  // namespace
}  // namespace wm
