/*
 * Exercises the base library: errors, text and time formatting, UTF-8, JSON, hashing, file
 * helpers, descriptors, contexts and channels. Most tests walk a table of inputs and expected
 * results, so a new case is usually one more row. The tests build their own temporary directories,
 * contexts and channels and share no state, apart from the process's time zone, which one test
 * sets and then clears. The threaded tests join their threads before they read what those threads
 * wrote.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "testutil.h"

namespace wm {
namespace {

using namespace std::chrono_literals;

TEST(Error, CauseSurvivesWrapsAndRephrasing) {
  Error base = Error::FromErrno("open", "/x", ENOENT);
  // The operation, the path and the errno text form the message, and the errno stays behind as a
  // code that IsNotFound can match later.
  EXPECT_EQ(base.message(), "open /x: no such file or directory");
  Error w = Error::Wrap("vault", Error::Wrap("read", base));
  EXPECT_EQ(w.message(), "vault: read: open /x: no such file or directory");
  EXPECT_TRUE(w.IsNotFound());
  EXPECT_FALSE(w.Is(Errc::kEscape));
  // Rephrase takes its code from the second error, so callers can still branch on kEscape.
  Error s = Error::Rephrase("other words", Error("x", Errc::kEscape));
  EXPECT_TRUE(s.Is(Errc::kEscape));
  EXPECT_FALSE(s.IsNotFound());
  // An error made from text alone matches no code, not even the default one whose value is zero.
  EXPECT_FALSE(Error("plain").Is(std::error_code()));
}

TEST(Format, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t", "\"l1\\nl2\\t\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff"
       "a",
       "\"\\xffa\""},
      {"Größe ✓", "\"Größe ✓\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, Duration) {
  using std::chrono::nanoseconds;
  // Below one second a single smaller unit is used, so 1500ns gives 1.5µs. From one minute up the
  // smaller units are always written, even when zero: 1h gives 1h0m0s, and 123.5s is 2 minutes and
  // 3.5 seconds.
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {850ms, "850ms"}, {1h, "1h0m0s"},     {123s + 500ms, "2m3.5s"}, {1234ms, "1.234s"},
      {1500ns, "1.5µs"}, {999ns, "999ns"}, {-1500ms, "-1.5s"}, {6h + 1s, "6h0m1s"},      {15min, "15m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Format, RFC3339RoundTrip) {
  auto t = std::chrono::system_clock::from_time_t(1740787200);  // 2025-03-01T00:00:00Z
  // The fraction is cut off, not rounded: 999ms past the second still prints :00.
  EXPECT_EQ(FormatRFC3339UTC(t + 999ms), "2025-03-01T00:00:00Z");
  // An empty result never equals a time, so these comparisons also prove that the parse succeeded.
  EXPECT_EQ(ParseRFC3339("2025-03-01T00:00:00Z"), t);
  // One o'clock at an offset of +01:00 is midnight UTC, the same instant as t.
  EXPECT_EQ(ParseRFC3339("2025-03-01T01:00:00+01:00"), t);
  EXPECT_EQ(ParseRFC3339("2025-03-01T00:00:00.5Z"), t + 500ms);
  for (const char* bad : {"", "garbage", "2025-03-01 00:00:00Z", "2025-13-01T00:00:00Z",
                          "2025-03-01T00:00:00", "2025-03-01T00:00:00Zjunk",
                          // beyond the clock's range (once an overflow)
                          "6727-03-01T01:00:00Z", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // The C library takes up a changed TZ in tzset, hence the call after setting it and again after
  // clearing it; without the second one, later tests could still see Berlin time. On 1 March
  // Berlin is on winter time, one hour ahead of UTC.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Local(t), "2025-03-01T01:00:00+01:00");
  unsetenv("TZ");
  tzset();
}

TEST(Format, ValidUTF8ReplacesEachBadByte) {
  // Two bad bytes give two replacement characters (EF BF BD), not one for the run. The literals
  // are split before "b" because it would be read as part of the hex escape.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ToValidUTF8("ü"), "ü");
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));  // overlong
  // ASCII is checked a word at a time: a bad byte or a character at any offset and across the
  // boundary of a word.
  for (size_t at = 0; at < 18; ++at) {
    // Twenty bytes leave room for a two-byte character at the last offset tried, 17. Offsets 7 and
    // 15 put that character across an 8-byte boundary.
    std::string s(20, 'a');
    s[at] = '\xff';
    EXPECT_FALSE(IsValidUTF8(s)) << at;
    // Replaces the bad byte and the 'a' after it with the two bytes of ü, so the length stays 20.
    s.replace(at, 2, "\xc3\xbc");
    EXPECT_TRUE(IsValidUTF8(s)) << at;
    s[at + 1] = 'a';  // a lead byte without its continuation
    EXPECT_FALSE(IsValidUTF8(s)) << at;
  }
}

TEST(Strings, DecodeRuneAndLowerCase) {
  // A width of 0 stands for a refused sequence, and the rune is then not compared.
  struct Case {
    std::string in;
    size_t width;
    char32_t rune;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xbc", 2, U'\u00fc'},
      {"\xe2\x82\xac", 3, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut off
      {"\x80", 0, 0},              // stray continuation byte
  };
  for (const auto& tc : cases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(tc.in, 0, &r), tc.width) << Quote(tc.in);
    if (tc.width) EXPECT_EQ(r, tc.rune) << Quote(tc.in);
  }
  // The lowering goes beyond ASCII: Ä (C3 84) becomes ä (C3 A4) and Σ becomes σ.
  EXPECT_EQ(LowerUTF8("\xc3\x84RGER \xce\xa3 Ab"), "\xc3\xa4rger \xcf\x83 ab");
  // Lowering also repairs its input: the stray FF gives one replacement character and the cut off
  // E2 82 gives two.
  EXPECT_EQ(LowerUTF8("A\xff"
                      "B\xe2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Json, DumpEscapesAndKeepsOrder) {
  // The keys are added as z, a, n, which is not alphabetical, so an object that sorted its keys
  // would fail the comparison below.
  Json j = Json::object();
  j["z"] = "<a&b>";
  j["a"] = std::string("bad\xff", 4);
  j["n"] = 0.5;
  EXPECT_EQ(DumpJSON(j), "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":\"bad\xEF\xBF\xBD\",\"n\":0.5}");
}

TEST(Json, ParseSurvivesHostileInput) {
  // kMaxJSONDepth levels parse, one more does not, wherever the nesting starts.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth)));
  EXPECT_FALSE(ParseJSON(nested(kMaxJSONDepth + 1)));
  // The object is a level of its own, so the arrays inside it reach kMaxJSONDepth + 1.
  EXPECT_FALSE(ParseJSON("{\"a\":" + nested(kMaxJSONDepth) + "}"));
  // One value that is too deep fails the whole sequence, even after a good one.
  EXPECT_FALSE(ParseJSONSequence("[] " + nested(kMaxJSONDepth + 1)));
  // The limit has to stop this early, since a parser that recursed for each bracket could run out
  // of stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJSON(deep));
  EXPECT_FALSE(ParseJSON(deep + std::string(100000, ']')));
  EXPECT_FALSE(ParseJSON("{\"a\":"));
  auto r = ParseJSON("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(r);
  // A bad byte inside a string is replaced and does not fail the parse.
  EXPECT_EQ(GetString(*r, "a"), "x\xEF\xBF\xBD");
  EXPECT_EQ(GetInt(*r, "a", 7), 7);  // wrong type falls back
  auto seq = ParseJSONSequence("{\"a\":1}\n{\"a\":2}\n\n");
  ASSERT_TRUE(seq);
  // The blank lines at the end add no values.
  EXPECT_EQ(seq->size(), 2u);
  // A last value that is cut off fails the call; the complete first one is not returned on its
  // own.
  EXPECT_FALSE(ParseJSONSequence("{\"a\":1}\n{\"a\":"));
}

TEST(Json, ErrorsKeepTheirTexts) {
  // Nesting is refused before the parser finds the input cut off or malformed.
  for (std::string deep :
       {std::string(100000, '['), "{\"a\":" + std::string(300, '['), std::string(300, '[') + "x"}) {
    auto r = ParseJSON(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: nesting too deep");
    // The leading {} shows that the depth check also covers later values of a sequence.
    EXPECT_EQ(ParseJSONSequence("{} " + deep).error().message(), "json: nesting too deep");
  }
  EXPECT_EQ(ParseJSONSequence("{\"a\":1}\n{\"a\":").error().message(), "json: unexpected end of input");
  EXPECT_EQ(ParseJSONSequence("\"open").error().message(), "json: unexpected end of input");
  auto bad = ParseJSON("{\"a\":x}");
  ASSERT_FALSE(bad);
  // Just the start is compared, because the rest of the text comes from the JSON library's parser.
  EXPECT_TRUE(
      bad.error().message().starts_with("json: [json.exception.parse_error.101] parse error at line 1"))
      << bad.error().message();
  // This variant answers with a fixed text that holds nothing of the input or of the parser's own
  // message.
  EXPECT_EQ(ParseJSONNoEcho("[1,").error().message(), "json: invalid or too deeply nested input");
}

TEST(Json, SequenceSplitsValuesWithoutWhitespace) {
  // Seven values: 1, 2.5, {"a":1}, "s", [true], null and 12. The space between 1 and 2.5 is
  // needed, or the digits would run together, while values that end in a bracket or quote need
  // none.
  auto seq = ParseJSONSequence("1 2.5{\"a\":1}\"s\"[true]null 12");
  ASSERT_TRUE(seq) << seq.error().message();
  ASSERT_EQ(seq->size(), 7u);
  EXPECT_EQ((*seq)[0], 1);
  EXPECT_EQ((*seq)[1], 2.5);
  EXPECT_EQ((*seq)[2]["a"], 1);
  EXPECT_EQ((*seq)[3], "s");
  EXPECT_EQ((*seq)[6], 12);
  EXPECT_FALSE(ParseJSONSequence("{\"a\":1} x"));
}

TEST(Json, ReaderKeepsDefaultsAndNamesTheWrongType) {
  // The field big is 2^64 - 1, which fits uint64_t but not int64_t; neg is the reverse case.
  auto j = ParseJSON(R"({"s":"x","b":true,"n":1.5,"i":7,"big":18446744073709551615,"neg":-1,
                         "l":["a","b"],"mixed":["a",1],"o":{},"z":null})");
  ASSERT_TRUE(j);
  const JsonReader r;
  std::string s = "keep";
  EXPECT_TRUE(r.Read(*j, "z", &s));  // null and absent keep the default
  EXPECT_TRUE(r.Read(*j, "absent", &s));
  EXPECT_TRUE(r.Read(Json::array(), "s", &s));  // so does a holder that is no object
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(r.Read(*j, "s", &s));
  EXPECT_EQ(s, "x");
  // With an optional target, null leaves it empty, so the caller can tell a missing number from 0.
  std::optional<double> d;
  ASSERT_TRUE(r.Read(*j, "z", &d));
  EXPECT_FALSE(d);
  ASSERT_TRUE(r.Read(*j, "n", &d));
  EXPECT_EQ(d, 1.5);
  int64_t i = 0;
  ASSERT_TRUE(r.Read(*j, "i", &i));
  EXPECT_EQ(i, 7);
  uint64_t u = 0;
  ASSERT_TRUE(r.Read(*j, "big", &u));
  EXPECT_EQ(u, UINT64_MAX);
  // The old entry checks that a read replaces the list and does not append to it.
  std::vector<std::string> l{"old"};
  ASSERT_TRUE(r.Read(*j, "l", &l));
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));

  // Each read is wrapped in a function so that the loop can run it and compare its error. The
  // functions capture the targets filled above by reference, which lets the check after the loop
  // see whether a failed read changed the list. A number that does not fit is reported like a
  // wrong type: 1.5 or 2^64 - 1 into int64_t, and -1 into uint64_t, all say "of type integer".
  struct Case {
    std::function<Status()> read;
    const char* want;
  } cases[] = {
      {[&] { return r.Read(*j, "n", &s); }, "json: cannot unmarshal number into field n of type string"},
      {[&] { return r.Read(*j, "s", &d); }, "json: cannot unmarshal string into field s of type number"},
      {[&] { return r.Read(*j, "n", &i); }, "json: cannot unmarshal number into field n of type integer"},
      {[&] { return r.Read(*j, "big", &i); }, "json: cannot unmarshal number into field big of type integer"},
      {[&] { return r.Read(*j, "neg", &u); }, "json: cannot unmarshal number into field neg of type integer"},
      {[&] { return r.Read(*j, "s", &l); },
       "json: cannot unmarshal string into field s of type array of strings"},
      {[&] { return r.Read(*j, "mixed", &l); },
       "json: cannot unmarshal array into field mixed of type array of strings"},
      {[&] {
         bool b;
         return r.Read(*j, "i", &b);
       },
       "json: cannot unmarshal number into field i of type bool"},
      {[&] { return Status(r.Check(*j, "reply", JsonWant::kArray)); },
       "json: cannot unmarshal object into field reply of type array"},
      {[&] {
         // Object returns a value or an error, so the error is carried over into a Status to fit
         // the table.
         auto o = r.Object(*j, "l");
         return o ? Ok() : Status(Fail(o.error()));
       },
       "json: cannot unmarshal array into field l of type object"},
  };
  for (const auto& tc : cases) {
    auto st = tc.read();
    ASSERT_FALSE(st) << tc.want;
    EXPECT_EQ(st.error().message(), tc.want);
    EXPECT_TRUE(st.error().Is(Errc::kInvalid));
  }
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));  // a failed read leaves the target alone
  auto o = r.Object(*j, "z");
  ASSERT_TRUE(o);
  // Null gives success with a null pointer, whereas a wrong type gives an error; callers must
  // check the pointer as well as the result.
  EXPECT_EQ(*o, nullptr);

  // A caller's own error text.
  const JsonReader german([](const Json&, std::string_view key, JsonWant) {
    return Error(std::string(key) + " hat den falschen Typ");
  });
  EXPECT_EQ(german.Read(*j, "s", &i).error().message(), "s hat den falschen Typ");
}

TEST(Sha256, KnownVectorsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Feeding "ab" and then "c" must give the digest of "abc", so the split into updates has no
  // effect.
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Sixteen is a count of bytes, and each byte takes two hex digits.
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(Fs, AtomicWriteAndAppend) {
  test::TempDir dir;
  std::string p = dir / "state.json";
  ASSERT_TRUE(fs::AtomicWrite(p, "one", 0600));
  // The second write must replace the first content completely, without appending or failing
  // because the file exists.
  ASSERT_TRUE(fs::AtomicWrite(p, "two", 0600));
  EXPECT_EQ(test::ReadFile(p), "two");
  struct stat st {};
  stat(p.c_str(), &st);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);

  // Concurrent appenders never tear lines.
  std::string log = dir / "log.jsonl";
  std::vector<std::thread> ts;
  // Four threads each append 200 lines of 1000 equal letters and a line feed, 4 * 200 * 1001 =
  // 800800 bytes in all. Each thread has its own letter, so a mixed line can be recognised.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      std::string line(1000, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(fs::AppendLine(log, line, 0600));
    });
  for (auto& t : ts) t.join();
  std::string all = test::ReadFile(log);
  ASSERT_EQ(all.size(), 4u * 200 * 1001);
  for (size_t i = 0; i < all.size(); i += 1001) {
    // From the start of a line, the first byte that differs from its letter must be the line feed
    // 1000 bytes on; a torn or mixed line would have it earlier or later.
    EXPECT_EQ(all.find_first_not_of(all[i], i), i + 1000);
  }
  EXPECT_TRUE(fs::ReadFile(dir / "missing").error().IsNotFound());
  // A file over the limit is an error, not a result shortened to 10 bytes.
  EXPECT_TRUE(fs::ReadFile(log, 10).error().Is(Errc::kTooLarge));
}

// A writer killed inside write(2) leaves its line cut at a page boundary without its line feed
// (the kernel stops a write for a fatal signal); the next append cuts the fragment off first, so
// the next line never runs into it.
TEST(Fs, AppendLineCutsALineLeftUnfinished) {
  test::TempDir dir;
  std::string log = dir / "log.jsonl";
  test::WriteFile(log, "{\"a\":1}\n{\"b\":\"cut he");
  // Without the repair, a single unfinished line makes the whole log unreadable as a sequence.
  EXPECT_FALSE(ParseJSONSequence(test::ReadFile(log)));
  ASSERT_TRUE(fs::AppendLine(log, "{\"c\":3}\n", 0600));
  EXPECT_EQ(test::ReadFile(log), "{\"a\":1}\n{\"c\":3}\n");

  std::string only = dir / "only.jsonl";  // a fragment longer than one read of the tail
  test::WriteFile(only, "{\"x\":\"" + std::string(200000, 'x'));
  // The return value is the number of bytes cut: 6 for {"x":" and 200000 for the filler. With no
  // line feed in the file, the fragment starts at offset 0 and the file ends up empty.
  EXPECT_EQ(fs::CutUnfinishedLine(only).value(), 200006u);
  EXPECT_EQ(test::ReadFile(only), "");
  EXPECT_EQ(fs::CutUnfinishedLine(log).value(), 0u);  // whole lines stay
  EXPECT_EQ(test::ReadFile(log), "{\"a\":1}\n{\"c\":3}\n");
  // A missing file counts as having nothing to cut, so callers need not check for it first.
  EXPECT_EQ(fs::CutUnfinishedLine(dir / "missing.jsonl").value(), 0u);
}

// The stated size only sizes the first read: kernel files state 0, and files change while read.
TEST(Fs, ReadToEndReadsWhatIsThereNotWhatFstatSaid) {
  auto status = fs::ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);

  test::TempDir dir;
  std::string p = dir / "f";
  const std::string grown = "0123456789" + std::string(200000, 'x');
  // The stated size is passed in by hand, which imitates a file that changed after fstat without
  // needing a real race. The limit applies to the bytes actually read: 200010 bytes stated as 10
  // still exceed 100000. A limit of 0 accepts an empty file and refuses a single byte.
  struct Case {
    std::string on_disk;
    size_t stated, limit;
    std::string want;  // "" with too_large
    bool too_large;
  } cases[] = {
      {grown, 10, 1 << 20, grown, false},  // grew past the first buffer after fstat
      {grown, 10, 100000, "", true},
      {"abc", 200010, 1 << 20, "abc", false},  // shrank
      {"", 0, 0, "", false},
      {"a", 0, 0, "", true},
  };
  for (const auto& c : cases) {
    test::WriteFile(p, c.on_disk);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = fs::ReadToEnd(fd, p, c.stated, c.limit);
    ::close(fd);
    if (c.too_large) {
      ASSERT_FALSE(r) << c.stated << " " << c.limit;
      EXPECT_TRUE(r.error().Is(Errc::kTooLarge));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Fs, Clean) {
  // Cleaning works on the text alone: .. removes the name before it, stops at the root, and is
  // kept at the start of a relative path. An empty path becomes ".".
  struct {
    const char *in, *want;
  } cases[] = {{"/a/b/../c/", "/a/c"}, {"a//b/./c", "a/b/c"}, {"/..", "/"}, {"../x", "../x"}, {"", "."},
               {"/a/b/../../..", "/"}};
  for (auto& c : cases) EXPECT_EQ(fs::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(fs::Dir("/a/b"), "/a");
  EXPECT_EQ(fs::Base("/a/b/"), "b");
  for (const char* p : {"/", "/a/c", "a/b/c", "../x", "../../x", ".", "/a/b"})
    EXPECT_TRUE(fs::IsClean(p)) << p;
  for (const char* p : {"", "/a/", "a//b", "./a", "a/..", "a/../../x", "/.."})
    EXPECT_FALSE(fs::IsClean(p)) << p;
  // Every path of up to six of these bytes: IsClean says exactly whether Clean leaves it alone.
  const std::string alphabet = "/.a";
  // With three letters in the alphabet, lengths 0 to 6 give 1 + 3 + 9 + 27 + 81 + 243 + 729 = 1093
  // paths.
  for (size_t len = 0; len <= 6; ++len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= alphabet.size();
    for (size_t n = 0; n < total; ++n) {
      std::string p;
      // Reads n as a number in base 3, lowest digit first. For len 2 and n 5 the digits are 2 and
      // 1, which gives "a.".
      for (size_t i = 0, k = n; i < len; ++i, k /= alphabet.size()) p += alphabet[k % alphabet.size()];
      ASSERT_EQ(fs::IsClean(p), fs::Clean(p) == p) << p;
    }
  }
}

TEST(Fs, WithinIsAtOrBelowAfterCleaning) {
  // The match ends at a path separator, so /home/user is not within /home/u. Relative and absolute
  // paths never contain one another, and an empty root acts like ".".
  struct {
    const char *root, *path;
    bool want;
  } cases[] = {
      {"/home/u", "/home/u", true},
      {"/home/u", "/home/u/x", true},
      {"/home/u", "/home/user", false},
      {"/home/u", "/home", false},
      {"/home/u/", "/home/u/./x/", true},
      {"/home/u", "/home/u/../v", false},
      {"/home/u", "/home/u/..", false},
      {"/", "/", true},
      {"/", "/etc/x", true},
      {"//", "/x", true},
      {"/home/u", "home/u/x", false},
      {"home/u", "/home/u/x", false},
      {".", "a/b", true},
      {".", "../a", false},
      {".", "..", false},
      {"", "a", true},
      {"..", "../a", true},
      {"..", "../../a", false},
      {"a", "a/b/../../a/c", true},
      {"a", "b/../a/c", true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(fs::Within(c.root, c.path), c.want) << c.root << " " << c.path;
    // WithinClean expects both paths to be clean already, so it is asked just for such rows and
    // must then agree with Within.
    if (fs::IsClean(c.root) && fs::IsClean(c.path))
      EXPECT_EQ(fs::WithinClean(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(Strings, TrimSpaceAndHex) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fpaused \n"), "paused");
  EXPECT_EQ(TrimSpace(" a b "), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
  EXPECT_EQ(TrimSpace("  "), "");
  // The zero byte must appear as 00, with its leading digit, and must not end the string; the
  // length is given for that reason.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
}

TEST(Fd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    // The source of a move is left empty, so its destructor has nothing to close.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // fcntl succeeds, so the descriptor is still open after two moves.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // Asks about the bare number after the block has ended; nothing may open a descriptor in
  // between, or the number could be in use again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the last owner
  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the caller owns the descriptor and has to close it.
  int kept = d.release();
  EXPECT_FALSE(d);
  EXPECT_EQ(::close(kept), 0);  // release left it open
}

TEST(Context, CancelPropagatesToChildrenAndWakesSleepers) {
  auto root = Context::Background();
  auto child = root.WithCancel();
  auto grandchild = child.WithTimeout(1h);
  std::thread t([&] { root.Cancel(); });
  // SleepFor returns false when the context ends first. Whether the cancel comes before or during
  // the sleep does not matter; if it did not reach the grandchild, the test would hang for an
  // hour.
  EXPECT_FALSE(grandchild.SleepFor(1h));
  t.join();
  EXPECT_TRUE(grandchild.Done());
  // The grandchild has a deadline of its own, yet it reports the cancel because that came first.
  EXPECT_TRUE(grandchild.Err().Is(Errc::kCanceled));
  // Cancelling a child leaves the parent alone.
  auto other = Context::Background();
  auto c2 = other.WithCancel();
  c2.Cancel();
  EXPECT_FALSE(other.Done());
}

TEST(Context, DeadlineEndsWaitsAndIsInherited) {
  auto ctx = Context::Background().WithTimeout(20ms);
  auto child = ctx.WithTimeout(1h);
  // A child cannot outlive its parent: the hour asked for is cut down to the parent's 20ms.
  EXPECT_EQ(child.deadline(), ctx.deadline());
  child.Wait();
  EXPECT_TRUE(child.Err().Is(Errc::kDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Err().code());
}

TEST(Chan, RendezvousSendWaitsForReceiver) {
  // With capacity 0, Send returns once a receiver has taken the item. TrySend below fails whether
  // or not the thread has offered its 7 yet, because nobody is receiving at that point.
  Chan<int> ch(0);
  auto ctx = Context::Background();
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(ctx, 7));
    sent = true;
  });
  // The sender cannot finish before someone receives.
  EXPECT_FALSE(ch.TrySend(1));
  auto v = ch.Recv(ctx);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, CancelledSendWithdrawsItsItem) {
  Chan<int> ch(0);
  auto ctx = Context::Background().WithCancel();
  std::thread t([&] { EXPECT_FALSE(ch.Send(ctx, 1)); });
  while (ch.Size() == 0) std::this_thread::yield();
  // The loop has seen Size leave 0, so the item is on offer and Send is waiting when the cancel
  // arrives.
  ctx.Cancel();
  t.join();
  EXPECT_EQ(ch.Size(), 0u);
  // A later sender is not confused by the withdrawn one.
  std::thread t2([&] { EXPECT_TRUE(ch.Send(Context::Background(), 2)); });
  // Receiving 1 here would mean that the cancelled item was still queued.
  EXPECT_EQ(ch.Recv(Context::Background()), 2);
  t2.join();
}

TEST(Chan, BufferedCloseAndDrain) {
  // Capacity 2 takes two items without a receiver and refuses the third at once.
  Chan<int> ch(2);
  auto ctx = Context::Background();
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(ctx, 2));
  EXPECT_FALSE(ch.TrySend(3));
  // Close refuses further sends but keeps what is buffered: 1 and 2 still come out in order, and
  // nullopt follows only when the buffer is empty.
  ch.Close();
  EXPECT_FALSE(ch.Send(ctx, 4));
  EXPECT_EQ(ch.Recv(ctx), 1);
  EXPECT_EQ(ch.Recv(ctx), 2);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(Chan, RecvAnyTakesFromEitherAndEndsOnCancel) {
  Chan<int> a(0), b(0);
  auto ctx = Context::Background();
  std::thread t([&] { b.Send(ctx, 42); });
  auto r = RecvAny<int>(ctx, {&a, &b});
  t.join();
  ASSERT_TRUE(r);
  // The index is the position in the list passed in, so 1 stands for b.
  EXPECT_EQ(r->index, 1u);
  EXPECT_EQ(r->item, 42);

  auto c = ctx.WithCancel();
  std::thread t2([&] { c.Cancel(); });
  // A cancelled wait returns no result at all, unlike the closed channel below.
  EXPECT_FALSE(RecvAny<int>(c, {&a, &b}));
  t2.join();

  b.Close();
  auto closed = RecvAny<int>(ctx, {&a, &b});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->index, 1u);
  // For a closed channel there is a result with its index but no item, so the caller learns which
  // channel ended.
  EXPECT_FALSE(closed->item);
}

TEST(Chan, ManyProducersNoLoss) {
  Chan<int> a(0), b(0);
  auto ctx = Context::Background();
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p)
    ts.emplace_back([&, p] {
      // Even producers send to a, odd ones to b. Producer 1 sends 1000 to 1499, so the values of
      // different producers never overlap.
      for (int i = 0; i < 500; ++i) (p % 2 ? a : b).Send(ctx, p * 1000 + i);
    });
  std::set<int> got;
  // Takes exactly the 4 * 500 items sent; with capacity 0 the producers could not finish, nor the
  // joins return, if fewer were received.
  for (int i = 0; i < 2000; ++i) {
    auto r = RecvAny<int>(ctx, {&a, &b});
    ASSERT_TRUE(r && r->item);
    got.insert(*r->item);
  }
  for (auto& t : ts) t.join();
  // The set drops duplicates, so a size of 2000 rules out both a lost item and one delivered
  // twice.
  EXPECT_EQ(got.size(), 2000u);
}

}  // namespace
}  // namespace wm
