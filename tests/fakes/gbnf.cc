/*
 * Parses a grammar into a tree and tests whether a whole text obeys it. Parser turns the source
 * into a map from rule name to alternatives, and Gbnf::Parse accepts that map only if "root" and
 * all referenced rules exist. Gbnf::Matches decodes the text to code points and runs a Matcher
 * over the map. Matching works on sets of end positions instead of backtracking, so ambiguous
 * grammars keep all their candidate ends at once.
 */
#include "fakes/gbnf.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace wm::test {
namespace {

// Declared ahead because a Node contains Alts, which are vectors of Node; std::vector accepts an
// element type that is still incomplete here.
struct Node;
using Seq = std::vector<Node>;
using Alts = std::vector<Seq>;

// The kind decides which fields count: literal, ranges with negated, ref or group. The repetition
// in rep applies to whichever it is.
struct Node {
  enum Kind { kLiteral, kClass, kRef, kGroup } kind = kLiteral;
  std::u32string literal;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;
  std::string ref;
  Alts group;
  char rep = 0;  // 0, '*', '+', '?'
};

// Decodes one UTF-8 sequence; an invalid byte stands for itself.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // The mask strips the length bits of the lead byte: for two bytes 0x7f >> 2 is 0x1f, so C3 A9
  // gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t c = len == 1 ? b0 : b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed on a bad continuation, so the bytes after it are decoded
    // again on their own.
    if ((b & 0xc0) != 0x80) {
      ++i;
      return b0;
    }
    c = c << 6 | (b & 0x3f);
  }
  i += len;
  return c;
}

class Parser {
 public:
  explicit Parser(std::string_view src) : s_(src) {}

  // Reads rules until the source ends. A top-level rule body stops at a newline, so anything else
  // left after Alternatives is an error.
  std::expected<std::map<std::string, Alts>, std::string> Run() {
    std::map<std::string, Alts> rules;
    SkipSpace(true);
    while (pos_ < s_.size()) {
      std::string name = Name();
      if (name.empty()) return Err("expecting rule name");
      SkipSpace(false);
      if (s_.substr(pos_, 3) != "::=") return Err("expecting ::=");
      pos_ += 3;
      SkipSpace(true);
      auto alts = Alternatives(false);
      if (!alts) return std::unexpected(alts.error());
      if (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') return Err("expecting newline or end");
      if (rules.contains(name)) return Err("rule defined twice: " + name);
      rules[name] = std::move(*alts);
      SkipSpace(true);
    }
    return rules;
  }

 private:
  std::unexpected<std::string> Err(std::string msg) const {
    return std::unexpected(msg + " at offset " + std::to_string(pos_));
  }

  // A comment is skipped up to its newline but not past it, so a rule followed by a comment still
  // ends at that line.
  void SkipSpace(bool newline_ok) {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (newline_ok && (c == '\n' || c == '\r')) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  std::string Name() {
    size_t start = pos_;
    while (pos_ < s_.size() && (isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-')) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads one code point, plain or escaped, and leaves pos_ behind it. For \x41 the loop computes
  // 4 * 16 + 1 = 65, the letter A.
  std::expected<char32_t, std::string> Char() {
    if (pos_ >= s_.size()) return Err("unexpected end");
    if (s_[pos_] != '\\') return DecodeUtf8(s_, pos_);
    if (++pos_ >= s_.size()) return Err("unexpected end");
    char e = s_[pos_++];
    int hex = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (hex) {
      char32_t v = 0;
      for (int k = 0; k < hex; ++k, ++pos_) {
        if (pos_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[pos_])))
          return Err("bad hex escape");
        char h = s_[pos_];
        v = v * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
      }
      return v;
    }
    switch (e) {
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case '\\':
      case '"':
      case '[':
      case ']':
        return static_cast<char32_t>(e);
    }
    return Err(std::string("unknown escape \\") + e);
  }

  // nested is true inside parentheses, where newlines count as plain space; at the top level a
  // newline ends the rule, except directly after a '|'.
  std::expected<Alts, std::string> Alternatives(bool nested) {
    Alts alts;
    while (true) {
      auto seq = Sequence(nested);
      if (!seq) return std::unexpected(seq.error());
      alts.push_back(std::move(*seq));
      if (pos_ < s_.size() && s_[pos_] == '|') {
        ++pos_;
        SkipSpace(true);
        continue;
      }
      return alts;
    }
  }

  // Stops without error at a character it cannot start an item with, such as '|', ')' or a
  // newline, and leaves the caller to judge it. An alternative with no items is refused, but "" is
  // an item and matches nothing but the empty text.
  std::expected<Seq, std::string> Sequence(bool nested) {
    Seq seq;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      Node n;
      if (c == '"') {
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '"') {
          auto ch = Char();
          if (!ch) return std::unexpected(ch.error());
          n.literal.push_back(*ch);
        }
        if (pos_ >= s_.size()) return Err("unterminated literal");
        ++pos_;
      } else if (c == '[') {
        n.kind = Node::kClass;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '^') {
          n.negated = true;
          ++pos_;
        }
        while (pos_ < s_.size() && s_[pos_] != ']') {
          auto lo = Char();
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = *lo;
          // A '-' right before the closing bracket is an ordinary character: [a-z] gives one
          // range, while [a-] gives a..a and -..-.
          if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
            ++pos_;
            auto h = Char();
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          n.ranges.emplace_back(*lo, hi);
        }
        if (pos_ >= s_.size()) return Err("unterminated class");
        ++pos_;
      } else if (isalnum(static_cast<unsigned char>(c)) || c == '-') {
        n.kind = Node::kRef;
        n.ref = Name();
      } else if (c == '(') {
        ++pos_;
        SkipSpace(true);
        n.kind = Node::kGroup;
        auto alts = Alternatives(true);
        if (!alts) return std::unexpected(alts.error());
        n.group = std::move(*alts);
        if (pos_ >= s_.size() || s_[pos_] != ')') return Err("expecting )");
        ++pos_;
      } else if (c == '*' || c == '+' || c == '?') {
        // The operator binds to the last item only, which for a literal means the whole string. A
        // second operator on the same item is refused.
        if (seq.empty() || seq.back().rep) return Err("misplaced repetition");
        seq.back().rep = c;
        ++pos_;
        SkipSpace(nested);
        continue;
      } else {
        break;
      }
      seq.push_back(std::move(n));
      SkipSpace(nested);
    }
    if (seq.empty()) return Err("empty alternative");
    return seq;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Searches groups recursively too; this check is what lets Matcher look rules up with at() without
// throwing.
bool RefsDefined(const Alts& alts, const std::map<std::string, Alts>& rules, std::string* missing) {
  for (const Seq& seq : alts)
    for (const Node& n : seq) {
      if (n.kind == Node::kRef && !rules.contains(n.ref)) {
        *missing = n.ref;
        return false;
      }
      if (n.kind == Node::kGroup && !RefsDefined(n.group, rules, missing)) return false;
    }
  return true;
}

using PosSet = std::set<size_t>;

// Belongs to one text, because memo_ is keyed by rule and position. It keeps references, so rules
// and text must outlive it.
class Matcher {
 public:
  Matcher(const std::map<std::string, Alts>& rules, const std::u32string& text) : rules_(rules), t_(text) {}

  PosSet MatchAlts(const Alts& alts, size_t pos) {
    PosSet out;
    for (const Seq& seq : alts) out.merge(MatchSeq(seq, pos));
    return out;
  }

 private:
  // cur holds the positions reachable after the items so far; once it is empty, no later item can
  // match.
  PosSet MatchSeq(const Seq& seq, size_t pos) {
    PosSet cur{pos};
    for (const Node& n : seq) {
      PosSet next;
      for (size_t p : cur) next.merge(MatchNode(n, p));
      cur = std::move(next);
      if (cur.empty()) break;
    }
    return cur;
  }

  PosSet MatchNode(const Node& n, size_t pos) {
    if (n.rep == 0) return Once(n, pos);
    PosSet result = n.rep == '+' ? Once(n, pos) : PosSet{pos};
    if (n.rep == '?') {
      result.merge(Once(n, pos));
      return result;
    }
    // Only positions not seen before are extended, so an item that matches the empty text cannot
    // loop forever. For "a"* on aa from 0 the result grows from {0} to {0,1} to {0,1,2}, then the
    // frontier is empty.
    PosSet frontier = result;
    while (!frontier.empty()) {
      PosSet next;
      for (size_t p : frontier)
        for (size_t q : Once(n, p))
          if (!result.contains(q)) next.insert(q);
      result.insert(next.begin(), next.end());
      frontier = std::move(next);
    }
    return result;
  }

  PosSet Once(const Node& n, size_t pos) {
    switch (n.kind) {
      case Node::kLiteral:
        if (t_.compare(pos, n.literal.size(), n.literal) == 0 && pos + n.literal.size() <= t_.size())
          return {pos + n.literal.size()};
        return {};
      case Node::kClass: {
        // At the end of the text even a negated class fails, since it must consume one character.
        if (pos >= t_.size()) return {};
        bool in = false;
        for (auto [lo, hi] : n.ranges) in = in || (t_[pos] >= lo && t_[pos] <= hi);
        return in != n.negated ? PosSet{pos + 1} : PosSet{};
      }
      case Node::kGroup:
        return MatchAlts(n.group, pos);
      case Node::kRef: {
        // A rule re-entered at the same position while still being matched yields no ends, which
        // stops endless recursion. Recursion after consuming input has a different key and works
        // normally.
        auto key = std::make_pair(n.ref, pos);
        if (auto it = memo_.find(key); it != memo_.end()) return it->second;
        if (!active_.insert(key).second) return {};  // left recursion: not in the subset
        PosSet r = MatchAlts(rules_.at(n.ref), pos);
        active_.erase(key);
        memo_[key] = r;
        return r;
      }
    }
    return {};
  }

  const std::map<std::string, Alts>& rules_;
  const std::u32string& t_;
  std::map<std::pair<std::string, size_t>, PosSet> memo_;
  std::set<std::pair<std::string, size_t>> active_;
};

}  // namespace

struct Gbnf::Impl {
  std::map<std::string, Alts> rules;
};

Gbnf::Gbnf(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gbnf::Gbnf(Gbnf&&) noexcept = default;
Gbnf& Gbnf::operator=(Gbnf&&) noexcept = default;
// Defaulted here, after Impl is defined, because unique_ptr needs the complete type to delete it.
Gbnf::~Gbnf() = default;

std::expected<Gbnf, std::string> Gbnf::Parse(std::string_view source) {
  auto rules = Parser(source).Run();
  if (!rules) return std::unexpected(rules.error());
  if (!rules->contains("root")) return std::unexpected("no root rule");
  for (const auto& [name, alts] : *rules) {
    std::string missing;
    if (!RefsDefined(alts, *rules, &missing))
      return std::unexpected("undefined rule " + missing + " in " + name);
  }
  auto impl = std::make_unique<Impl>();
  impl->rules = std::move(*rules);
  return Gbnf(std::move(impl));
}

bool Gbnf::Matches(std::string_view text) const {
  std::u32string cps;
  for (size_t i = 0; i < text.size();) cps.push_back(DecodeUtf8(text, i));
  Matcher m(impl_->rules, cps);
  // A matching prefix is not enough: one of the ends must be the full length in code points. Empty
  // text passes if root can match nothing.
  return m.MatchAlts(impl_->rules.at("root"), 0).contains(cps.size());
}

}  // namespace wm::test
