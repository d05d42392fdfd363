#pragma once
// A small interpreter for the part of llama.cpp's GBNF grammar format the product uses: rules
// "name ::= ...", string literals, character classes (ranges, negation, escapes), groups,
// alternation, the postfix operators * + ?, and "#" comments. It checks whether a grammar is
// well-formed (every rule defined, a root rule) and whether a text is in its language.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace wm::test {

class Gbnf {
 public:
  static std::expected<Gbnf, std::string> Parse(std::string_view source);
  // The root rule matches the whole text (read as UTF-8 code points).
  bool Matches(std::string_view text) const;

  Gbnf(Gbnf&&) noexcept;
  Gbnf& operator=(Gbnf&&) noexcept;
  ~Gbnf();

 private:
  struct Impl;
  explicit Gbnf(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm::test
