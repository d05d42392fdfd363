/*
 * Parses, writes and reads JSON on top of nlohmann, with a cap on nesting and errors coded
 * kInvalid. Text is first repaired to valid UTF-8, then ParseOne drives a DepthCapped builder and
 * turns its refusals and nlohmann's exceptions into errors. Scanner is a separate path that builds
 * no tree: it finds the raw text of one member and returns false in doubt, which leaves the
 * decision to a full parse. On a finished tree the Get functions answer a missing or mistyped
 * member with a default, while JsonReader skips a missing or null one and reports a wrong type
 * through type_error_.
 */
#include "core/json.h"

#include <fmt/core.h>

#include "core/strings.h"

namespace wm {
namespace {

// The search resumes after the inserted text, so a replacement is not itself searched again. from
// must not be empty: an empty pattern matches at every position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Builds the value as nlohmann's own parser does, but stops at the first array or object nested
// deeper than kMaxJSONDepth: the tree's destructor and dump recurse, so hostile nesting never gets
// built.
class DepthCapped : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DepthCapped(Json& root) : json_sax_dom_parser(root) {}

  // When Enter refuses, the base class never sees the new level, and the false result makes
  // sax_parse stop and return false.
  bool start_object(std::size_t n) { return Enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && json_sax_dom_parser::start_array(n); }
  // Leaving a level gives it back, so the cap is on depth and not on the number of containers:
  // [[],[]] peaks at 2.
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  // A number as the whole value: the lexer has read one character past it.
  bool number_integer(number_integer_t v) { return Scalar() && json_sax_dom_parser::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return Scalar() && json_sax_dom_parser::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return Scalar() && json_sax_dom_parser::number_float(v, s);
  }

  bool too_deep() const { return too_deep_; }
  bool top_number() const { return top_number_; }

 private:
  // The level is counted before the comparison, so exactly kMaxJSONDepth open levels pass and the
  // next one is refused. too_deep_ lets ParseOne name the cause afterwards.
  bool Enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    too_deep_ = true;
    return false;
  }
  // At depth 0 no container is open, so the number is the whole value. The result is true in both
  // cases, only so that callers can chain it with &&.
  bool Scalar() {
    if (depth_ == 0) top_number_ = true;
    return true;
  }
  int depth_ = 0;
  bool too_deep_ = false;
  bool top_number_ = false;
};

// A character iterator that tells how far the parser has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Points to a mark outside the iterator that its copies share. The parser works on copies, so
  // the caller could not otherwise see how far they went.
  const char** furthest;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    // The mark only moves forward; advancing an older copy does not pull it back.
    if (++p > *furthest) *furthest = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Whether text nests deeper than the cap anywhere, read with nlohmann's own lexer. Asked after a
// parse error, so that malformed input still reports hostile nesting first.
bool NestsTooDeep(std::string_view text) {
  using Adapter = decltype(nlohmann::detail::input_adapter(text.data(), text.data()));
  using Lexer = nlohmann::detail::lexer<Json, Adapter>;
  using Token = Lexer::token_type;
  Lexer lex(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()));
  int depth = 0;
  while (true) {
    // No grammar is checked here: brackets count whether or not they pair up, and a token the
    // lexer cannot read falls to the default case, after which the scan goes on.
    switch (lex.scan()) {
      case Token::begin_array:
      case Token::begin_object:
        if (++depth > kMaxJSONDepth) return true;
        break;
      case Token::end_array:
      case Token::end_object:
        --depth;
        break;
      case Token::end_of_input:
        return false;
      default:
        break;
    }
  }
}

// Parses the value at the start of text (strict: nothing but it). *used gets how many characters
// the value took, at_end whether a parse error came at the end of the text.
Result<Json> ParseOne(std::string_view text, bool strict, size_t* used = nullptr, bool* at_end = nullptr) {
  Json out;
  // sax fills out through a reference, so out has to outlive it.
  DepthCapped sax(out);
  const char* furthest = text.data();
  try {
    bool ok;
    if (strict) {
      ok = Json::sax_parse(text.data(), text.data() + text.size(), &sax);
    } else {
      // The last argument switches off the check for trailing text, so parsing ends after one
      // value and the rest is left for the next call. Both iterators share the furthest mark,
      // which the strict branch does not need.
      CountingIterator first{text.data(), &furthest}, last{text.data() + text.size(), &furthest};
      ok = Json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, false);
    }
    // Syntax errors arrive as exceptions; a plain false means that a handler refused to go on, as
    // Enter does.
    if (!ok) {
      if (sax.too_deep()) return Fail("json: nesting too deep", Errc::kInvalid);
      return Fail("json: invalid input", Errc::kInvalid);
    }
  } catch (const nlohmann::json::parse_error& e) {
    // byte counts characters read from 1, and the end of the text counts as one more. For "[1" the
    // error comes at byte 3 with a size of 2, so the text is merely unfinished; for "[1,}" it
    // comes at byte 4 of 4, a real syntax error.
    if (at_end) *at_end = e.byte > text.size();
    // Nesting before the error was already stopped by DepthCapped, so this scan matters for what
    // follows it. It is skipped for text known to be unfinished; strict callers pass no at_end and
    // get it every time.
    if (!(at_end && *at_end) && NestsTooDeep(text)) return Fail("json: nesting too deep", Errc::kInvalid);
    return Fail(std::string("json: ") + e.what(), Errc::kInvalid);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what(), Errc::kInvalid);
  }
  // For "12 34" the lexer reads the space to learn that the number is over, so furthest is 3 and
  // the step back gives 2. For "12" at the end of the text no further character exists, and 2
  // stands.
  if (used) {
    *used = static_cast<size_t>(furthest - text.data());
    // The character that ended a number was read but is not part of it.
    if (sax.top_number() && *used > 0 && !isdigit(static_cast<unsigned char>(text[*used - 1]))) --*used;
  }
  return out;
}

// text may be redirected to the repaired copy, so valid is declared outside the branch and lives
// until the parse is done. Byte positions in error messages then refer to that copy.
Result<Json> ParseChecked(std::string_view text) {
  std::string valid;
  if (!IsValidUTF8(text)) {
    valid = ToValidUTF8(text);
    text = valid;
  }
  return ParseOne(text, true);
}

}  // namespace

// An indent of -1 selects nlohmann's compact form, on one line.
std::string DumpJSON(const Json& j) { return DumpJSON(j, -1); }

std::string DumpJSON(const Json& j, int indent) {
  std::string s;
  try {
    // The replace handler puts U+FFFD in place of invalid UTF-8 in strings, where the default
    // handler would throw. Other non-ASCII text is written as it is.
    s = j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
  // Outside strings JSON has none of these characters, so a plain replace is exact.
  if (s.find_first_of("<>&\xE2") != std::string::npos) {
    // The escapes decode to the same characters, so readers of the JSON see equal strings. None of
    // the inserted texts contains a character searched for later, so the order does not matter.
    // \xE2 also starts many other characters; for those the test above passes but the replacements
    // find nothing.
    ReplaceAll(s, "<", "\\u003c");
    ReplaceAll(s, ">", "\\u003e");
    ReplaceAll(s, "&", "\\u0026");
    ReplaceAll(s, "\xE2\x80\xA8", "\\u2028");
    ReplaceAll(s, "\xE2\x80\xA9", "\\u2029");
  }
  return s;
}

Result<Json> ParseJSON(std::string_view text) { return ParseChecked(text); }

Result<Json> ParseJSONNoEcho(std::string_view text) {
  auto j = ParseChecked(text);
  // nlohmann's message quotes the input near the error, so it is dropped for a fixed text.
  if (!j) return Fail("json: invalid or too deeply nested input", Errc::kInvalid);
  return j;
}

// Repairs the whole text once, up front, because i and used must index the same string. Values
// need no separator: {}{} gives two. Blank text gives an empty list, and one bad value fails the
// whole call, dropping the values before it.
Result<std::vector<Json>> ParseJSONSequence(std::string_view text) {
  std::string valid;
  if (!IsValidUTF8(text)) {
    valid = ToValidUTF8(text);
    text = valid;
  }
  std::vector<Json> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    size_t used = 0;
    bool at_end = false;
    auto v = ParseOne(text.substr(i), false, &used, &at_end);
    if (!v) {
      // A last value that is cut short, as in {} [2, gets one fixed message, so it can be told
      // from malformed input.
      if (at_end) return Fail("json: unexpected end of input", Errc::kInvalid);
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
    i += used;
  }
  return out;
}

namespace {

// A strict validator, conservative on every point where the full parser might decide otherwise.
class Scanner {
 public:
  // Keeps a view, not a copy, and one cursor that RawMember does not rewind, so a Scanner serves a
  // single call.
  explicit Scanner(std::string_view s) : s_(s) {}

  // The raw text of one member's value; false when the text is not one object or the key may be
  // spelled with escapes or occurs twice.
  bool RawMember(std::string_view key, std::optional<std::string_view>* value) {
    // An absent key is a success with an empty value. After a false result value may still hold a
    // first match, so it counts only when the call returned true.
    value->reset();
    Space();
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return End();
    while (true) {
      Space();
      std::string_view raw;
      bool escaped = false;
      if (!String(&raw, &escaped) || escaped) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      // Space runs before start is taken and again only after the value is cut, so the raw text
      // has no blanks around it: {"a" : 12 } gives 12.
      const size_t start = i_;
      if (!Value(1)) return false;
      if (raw == key) {
        // The scan goes on to the end of the object even after a match, because a second
        // occurrence or a later syntax error must still turn the answer to false.
        if (*value) return false;
        *value = s_.substr(start, i_ - start);
      }
      Space();
      // After a comma the loop demands another key, so a trailing comma fails in String.
      if (Eat(',')) continue;
      if (Eat('}')) return End();
      return false;
    }
  }

 private:
  // Bounds the recursion of Value; a member of the outer object is at depth 1.
  static constexpr int kDepth = 64;

  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    // Peek gives '\0' at the end as well as for a real null character, so the index is tested too.
    if (Peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool End() {
    Space();
    return i_ == s_.size();
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The cursor moves only once all four digits are valid. "00e9" builds up 0, 0, 14 and then 14 *
  // 16 + 9 = 233.
  bool Unicode(unsigned* cp) {
    if (i_ + 4 > s_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    i_ += 4;
    *cp = v;
    return true;
  }
  // Gives the text between the quotes undecoded and leaves the cursor after the closing quote.
  // Control characters below 0x20 must be escaped in JSON, so a bare one is refused.
  bool String(std::string_view* raw, bool* escaped) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      *escaped = true;
      ++i_;
      char e = Peek();
      // This may step past the end after a final backslash. Peek then gave '\0', which is no valid
      // escape, so the function returns false before the cursor is used again.
      ++i_;
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos && e != '\0') continue;
      if (e != 'u') return false;
      unsigned cp = 0;
      if (!Unicode(&cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned lo = 0;
        if (!Eat('\\') || !Eat('u') || !Unicode(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      }
    }
    return false;
  }
  bool Number() {
    const size_t start = i_;
    Eat('-');
    // A leading zero takes no further digits. For 01 the cursor stops at the 1, where the caller
    // finds neither a comma nor a closing bracket and gives up.
    if (Eat('0')) {
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (Eat('.')) {
      if (!(Peek() >= '0' && Peek() <= '9')) return false;
      while (Peek() >= '0' && Peek() <= '9') ++i_;
    }
    // Exponents and long numbers may overflow; the full parser decides those.
    return Peek() != 'e' && Peek() != 'E' && i_ - start <= 17;
  }
  // Called only after Peek matched the first letter, so i_ lies inside the text and substr cannot
  // throw.
  bool Literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Consumes one value and leaves the cursor just after it, without skipping blanks on either
  // side; callers do that.
  bool Value(int depth) {
    if (depth > kDepth) return false;
    switch (Peek()) {
      case '"': {
        // Both results are dropped: escapes in values and in nested keys do no harm here, since
        // only top-level keys are compared.
        std::string_view raw;
        bool escaped = false;
        return String(&raw, &escaped);
      }
      case '{': {
        ++i_;
        Space();
        if (Eat('}')) return true;
        while (true) {
          Space();
          std::string_view raw;
          bool escaped = false;
          if (!String(&raw, &escaped)) return false;
          Space();
          if (!Eat(':')) return false;
          Space();
          if (!Value(depth + 1)) return false;
          Space();
          if (Eat(',')) continue;
          return Eat('}');
        }
      }
      case '[': {
        ++i_;
        Space();
        if (Eat(']')) return true;
        while (true) {
          Space();
          if (!Value(depth + 1)) return false;
          Space();
          if (Eat(',')) continue;
          return Eat(']');
        }
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// True with an empty value covers an absent key, a value that is not a string and an empty string
// alike. False means undecided, and value may by then have been cleared.
bool ScanObjectMember(std::string_view line, std::string_view key, std::string* value) {
  std::optional<std::string_view> raw;
  if (!Scanner(line).RawMember(key, &raw)) return false;
  value->clear();
  if (!raw || raw->front() != '"') return true;
  if (raw->find('\\') != std::string_view::npos) return false;  // escapes: the caller decodes
  // Drops the quotes: the raw text "abc" is 5 characters long, and the 3 from index 1 are kept.
  value->assign(raw->substr(1, raw->size() - 2));
  return true;
}

// The result is a view into text, so text must outlive it. A string value keeps its quotes and
// escapes.
bool RawObjectMember(std::string_view text, std::string_view key, std::optional<std::string_view>* value) {
  return Scanner(text).RawMember(key, value);
}

// A wrong type counts the same as a missing key; use JsonReader where it should be an error.
std::string GetString(const Json& j, std::string_view key, std::string def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

bool GetBool(const Json& j, std::string_view key, bool def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

double GetDouble(const Json& j, std::string_view key, double def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return def;
  return it->get<double>();
}

int64_t GetInt(const Json& j, std::string_view key, int64_t def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return def;
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Converting a double outside the int64_t range is undefined, and 9.2e18 lies just under the
    // limit of about 9.223e18. Written as a negation, the test turns away NaN too. What passes is
    // cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return def;
    return static_cast<int64_t>(d);
  }
  // nlohmann stores a parsed non-negative integer as unsigned, so ordinary positive numbers take
  // this branch.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? def : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

// True for a member that is null, which JsonReader treats as absent.
bool Has(const Json& j, std::string_view key) { return j.is_object() && j.contains(key); }

namespace {

// kNumber takes integers and fractions, kInteger goes by the stored kind and so refuses 3.0, and
// an empty array passes as kStringList.
bool Fits(const Json& v, JsonWant want) {
  switch (want) {
    case JsonWant::kString:
      return v.is_string();
    case JsonWant::kBool:
      return v.is_boolean();
    case JsonWant::kNumber:
      return v.is_number();
    case JsonWant::kInteger:
      return v.is_number_integer();
    case JsonWant::kObject:
      return v.is_object();
    case JsonWant::kArray:
      return v.is_array();
    case JsonWant::kStringList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

}  // namespace

std::string_view JsonWantName(JsonWant want) {
  switch (want) {
    case JsonWant::kString:
      return "string";
    case JsonWant::kBool:
      return "bool";
    case JsonWant::kNumber:
      return "number";
    case JsonWant::kInteger:
      return "integer";
    case JsonWant::kObject:
      return "object";
    case JsonWant::kArray:
      return "array";
    case JsonWant::kStringList:
      return "array of strings";
  }
  return "value";
}

// A number found where field "port" wants a string reads: json: cannot unmarshal number into field
// port of type string.
Error GoTypeError(const Json& got, std::string_view field, JsonWant want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got.type_name(), field,
                           JsonWantName(want)),
               Errc::kInvalid);
}

// The pointer leads into o and is good only while o lives and is not changed. Null counts as
// absent.
const Json* JsonReader::Find(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// v must not be null; the readers call this only after Find gave a member. key serves the error
// alone.
Status JsonReader::Want(const Json* v, std::string_view key, JsonWant want) const {
  if (Fits(*v, want)) return Ok();
  return Fail(type_error_(*v, key, want));
}

// Tests a value itself instead of a member, so null is not skipped here: it fits no JsonWant and
// gives the type error.
Status JsonReader::Check(const Json& v, std::string_view what, JsonWant want) const {
  return Want(&v, what, want);
}

// An absent member leaves *out as it was, so callers can set a default beforehand; a type error
// leaves it alone too. The other Read overloads keep the same rule.
Status JsonReader::Read(const Json& o, std::string_view key, std::string* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kString); !st) return st;
  *out = v->get_ref<const std::string&>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, bool* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kBool); !st) return st;
  *out = v->get<bool>();
  return Ok();
}

// Integers fit kNumber as well and are converted to double.
Status JsonReader::Read(const Json& o, std::string_view key, double* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kNumber); !st) return st;
  *out = v->get<double>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, int64_t* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  // An unsigned value above INT64_MAX would wrap to a negative one.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Fail(type_error_(*v, key, JsonWant::kInteger));
  if (auto st = Want(v, key, JsonWant::kInteger); !st) return st;
  *out = v->get<int64_t>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, uint64_t* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  // Goes by the stored kind: a parsed negative or fractional number is not unsigned and gives the
  // type error.
  if (!v->is_number_unsigned()) return Fail(type_error_(*v, key, JsonWant::kInteger));
  *out = v->get<uint64_t>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, std::vector<std::string>* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kStringList); !st) return st;
  // Cleared only after each element has proved to be a string, so a failed read keeps the old list
  // and a good one replaces it.
  out->clear();
  for (const auto& e : *v) out->push_back(e.get<std::string>());
  return Ok();
}

// Success may carry a null pointer, meaning absent or null, so callers test the result and then
// the pointer. The pointer leads into o.
Result<const Json*> JsonReader::Object(const Json& o, std::string_view key) const {
  const Json* v = Find(o, key);
  if (v) {
    if (auto st = Want(v, key, JsonWant::kObject); !st) return Fail(st.error());
  }
  return v;
}

// Works as Object does; an empty array gives a valid pointer, unlike an absent one.
Result<const Json*> JsonReader::Array(const Json& o, std::string_view key) const {
  const Json* v = Find(o, key);
  if (v) {
    if (auto st = Want(v, key, JsonWant::kArray); !st) return Fail(st.error());
  }
  return v;
}

}  // namespace wm
