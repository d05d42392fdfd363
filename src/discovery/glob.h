#pragma once
// Segment globs over relative paths: "**" spans any number of path elements (none included), every
// other element is a shell pattern ("*", "?", "[a-z]", "[^x]", "\" quotes the next character).
// A malformed pattern matches nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::discovery {

// Whether the relative path name matches any of globs. Backslashes count as "/", and "/" at either
// end of the name or a glob is ignored; an empty name or glob matches nothing.
bool MatchMemoryGlob(std::string_view name, const std::vector<std::string>& globs);

// Unicode simple lower case, code point by code point; each invalid byte becomes U+FFFD.
std::string ToLowerSimple(std::string_view s);

// Agent settings files (settings.json, hooks, permissions, MCP configuration, Codex's config.toml),
// whatever the case of the path.
bool IsAgentConfigPath(std::string_view path);

// Globs compiled once, for predicates that run on every file event. Immutable, so it may be used
// from several threads at once.
class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(const std::vector<std::string>& globs);
  bool Match(std::string_view name) const;
  // Whether some path below the relative directory dir may match (dir itself need not).
  bool MayMatchBelow(std::string_view dir) const;

 private:
  // One element of a segment pattern.
  struct Token {
    enum Kind : uint8_t { kStar, kAny, kLiteral, kClass } kind = kLiteral;
    bool negated = false;                               // kClass
    char32_t ch = 0;                                    // kLiteral
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  };
  struct Segment {
    bool globstar = false;  // "**"
    bool plain = false;     // no special character: compared as a whole
    std::string text;       // plain
    std::vector<Token> tokens;
  };
  using Glob = std::vector<Segment>;

  static bool CompileSegment(std::string_view pattern, Segment* out);
  static bool MatchSegment(const Segment& seg, std::string_view name);
  static bool MatchGlob(const Glob& glob, const std::vector<std::string_view>& name);
  static bool MatchPrefix(const Glob& glob, size_t gi, const std::vector<std::string_view>& dir, size_t di);

  std::vector<Glob> globs_;  // malformed globs are left out
};

}  // namespace wm::discovery
