/*
 * Compiles path globs into segments and tokens, then matches paths element by element. The
 * constructor normalises, splits and compiles each glob; Match prepares a path the same way and
 * tries the globs in turn until one fits, with MatchGlob walking the elements and MatchSegment the
 * characters of one element. MayMatchBelow uses the same segments to tell a directory walk whether
 * descending can pay off. IsAgentConfigPath joins a fixed glob set with a regular expression.
 */
#include "discovery/glob.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/strings.h"

namespace wm::discovery {
namespace {

// Stands for an invalid byte b as kInvalid + b: equal only to the same invalid byte.
constexpr char32_t kInvalid = 0x110000;

struct Decoded {
  char32_t cp;
  size_t len;
};

// The code point at s[i] (i < s.size()); an invalid or truncated sequence is one byte of its own.
Decoded DecodeAt(std::string_view s, size_t i) {
  char32_t cp;
  size_t len = DecodeRune(s, i, &cp);
  // Length 1 even for an invalid byte keeps the callers' indexes moving.
  if (len == 0) return {kInvalid + static_cast<unsigned char>(s[i]), 1};
  return {cp, len};
}

// Backslashes become "/", and "/" at both ends goes.
std::string_view Normalized(std::string_view s, std::string* buf) {
  // Only a name with a backslash is copied. The returned view points into buf then and into s
  // otherwise, so both must outlive it and buf must not change meanwhile.
  if (s.find('\\') != std::string_view::npos) {
    buf->assign(s);
    std::replace(buf->begin(), buf->end(), '\\', '/');
    s = *buf;
  }
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Repeated slashes are kept as empty elements: "a//b" gives "a", "" and "b". An empty s gives one
// empty element, not none. The views point into s.
void Split(std::string_view s, std::vector<std::string_view>* out) {
  out->clear();
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out->push_back(s.substr(start));
      return;
    }
    out->push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// A character of a class ("\" quotes); false for a malformed one.
bool ClassChar(std::string_view p, size_t* i, char32_t* out) {
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\' && ++*i >= p.size()) return false;
  Decoded d = DecodeAt(p, *i);
  if (d.cp >= kInvalid) return false;
  *i += d.len;
  *out = d.cp;
  return *i < p.size();  // a class must still be closed
}

}  // namespace

bool GlobSet::CompileSegment(std::string_view p, Segment* out) {
  if (p == "**") {
    out->globstar = true;
    return true;
  }
  if (p.find_first_of("*?[\\") == std::string_view::npos) {
    out->plain = true;
    // A copy, because p may point into the constructor's buffer, which a later glob can overwrite.
    out->text = p;
    return true;
  }
  for (size_t i = 0; i < p.size();) {
    Token t;
    char c = p[i];
    if (c == '*') {
      ++i;
      // A run of stars inside a segment counts as one: "a**b" compiles like "a*b".
      if (!out->tokens.empty() && out->tokens.back().kind == Token::kStar) continue;
      t.kind = Token::kStar;
    } else if (c == '?') {
      ++i;
      t.kind = Token::kAny;
    } else if (c == '[') {
      ++i;
      t.kind = Token::kClass;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        // "]" closes the class only after a first range, so "[]" and "[^]" are malformed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!ClassChar(p, &i, &lo)) return false;
        hi = lo;
        // ClassChar returned true, so i is still inside p here. "[a-c_]" yields the ranges a to c
        // and _ to _.
        if (p[i] == '-') {
          ++i;
          if (!ClassChar(p, &i, &hi)) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      if (c == '\\' && ++i >= p.size()) return false;
      Decoded d = DecodeAt(p, i);
      i += d.len;
      t.kind = Token::kLiteral;
      t.ch = d.cp;
    }
    out->tokens.push_back(std::move(t));
  }
  return true;
}

GlobSet::GlobSet(const std::vector<std::string>& globs) {
  std::string buf;
  std::vector<std::string_view> parts;
  for (const auto& g : globs) {
    std::string_view norm = Normalized(g, &buf);
    if (norm.empty()) continue;
    Split(norm, &parts);
    Glob glob;
    bool ok = true;
    for (auto part : parts) {
      Segment seg;
      if (!CompileSegment(part, &seg)) {
        // One malformed segment drops the whole glob, since the remaining segments alone would
        // match other paths.
        ok = false;
        break;
      }
      // "**/**" spans the same as "**".
      if (seg.globstar && !glob.empty() && glob.back().globstar) continue;
      glob.push_back(std::move(seg));
    }
    if (ok) globs_.push_back(std::move(glob));
  }
}

// Each token but "*" takes exactly one character, so giving back one character at a time to the
// last "*" finds a match whenever there is one.
bool GlobSet::MatchSegment(const Segment& seg, std::string_view s) {
  if (seg.plain) return seg.text == s;
  const auto& t = seg.tokens;
  // star_ti is the last "*" met and star_si the end of what it has taken so far; SIZE_MAX means no
  // star yet. For "*.md" on "a.md.md" the first ".md" ends at index 4 with text left, so the star
  // grows until star_si is 4 and the second ".md" reaches the end.
  size_t ti = 0, si = 0, star_ti = SIZE_MAX, star_si = 0;
  while (si < s.size()) {
    if (ti < t.size() && t[ti].kind == Token::kStar) {
      star_ti = ti++;
      star_si = si;
      continue;
    }
    if (ti < t.size()) {
      Decoded d = DecodeAt(s, si);
      bool ok;
      switch (t[ti].kind) {
        case Token::kAny:
          ok = true;
          break;
        case Token::kLiteral:
          ok = t[ti].ch == d.cp;
          break;
        default: {
          // A class sees an invalid byte as U+FFFD, so "[^a]" takes it and "[a-z]" does not.
          char32_t cp = d.cp >= kInvalid ? 0xFFFD : d.cp;
          bool in = std::any_of(t[ti].ranges.begin(), t[ti].ranges.end(),
                                [cp](const auto& r) { return r.first <= cp && cp <= r.second; });
          ok = in != t[ti].negated;
        }
      }
      if (ok) {
        ++ti;
        si += d.len;
        continue;
      }
    }
    if (star_ti == SIZE_MAX) return false;
    ti = star_ti + 1;
    // The star grows by a whole code point, so the retry never starts inside a multibyte sequence.
    star_si += DecodeAt(s, star_si).len;
    si = star_si;
  }
  while (ti < t.size() && t[ti].kind == Token::kStar) ++ti;
  return ti == t.size();
}

// The same give-back walk one level up: "**" takes whole path elements.
bool GlobSet::MatchGlob(const Glob& g, const std::vector<std::string_view>& name) {
  size_t gi = 0, ni = 0, star_gi = SIZE_MAX, star_ni = 0;
  while (ni < name.size()) {
    if (gi < g.size() && g[gi].globstar) {
      star_gi = gi++;
      star_ni = ni;
      continue;
    }
    if (gi < g.size() && MatchSegment(g[gi], name[ni])) {
      ++gi;
      ++ni;
      continue;
    }
    if (star_gi == SIZE_MAX) return false;
    gi = star_gi + 1;
    ni = ++star_ni;
  }
  while (gi < g.size() && g[gi].globstar) ++gi;
  return gi == g.size();
}

bool GlobSet::Match(std::string_view name) const {
  if (globs_.empty()) return false;
  std::string buf;
  name = Normalized(name, &buf);
  if (name.empty()) return false;
  // Keeps its capacity between calls, one vector per thread. Its views are stale once Match
  // returns; Split clears them before the next use.
  thread_local std::vector<std::string_view> parts;
  Split(name, &parts);
  for (const auto& g : globs_) {
    if (MatchGlob(g, parts)) return true;
  }
  return false;
}

// "**" spans the rest of dir and whatever lies below it; otherwise every element of dir must match
// its segment, and some segment must remain for the path below.
bool GlobSet::MatchPrefix(const Glob& g, size_t gi, const std::vector<std::string_view>& dir, size_t di) {
  if (gi == g.size()) return false;
  if (g[gi].globstar) return true;
  if (di == dir.size()) return true;
  return MatchSegment(g[gi], dir[di]) && MatchPrefix(g, gi + 1, dir, di + 1);
}

bool GlobSet::MayMatchBelow(std::string_view dir) const {
  std::string buf;
  dir = Normalized(dir, &buf);
  std::vector<std::string_view> parts;
  // The root must give no elements, because Split would turn "" into one empty element that a
  // segment such as "docs" rejects. With none, any compiled glob gives true.
  if (!dir.empty() && dir != ".") Split(dir, &parts);
  for (const auto& g : globs_) {
    if (MatchPrefix(g, 0, parts, 0)) return true;
  }
  return false;
}

std::string ToLowerSimple(std::string_view s) { return LowerUTF8(s); }

// Compiles the globs anew on each call; a caller with a fixed list does better to keep a GlobSet.
bool MatchMemoryGlob(std::string_view name, const std::vector<std::string>& globs) {
  return GlobSet(globs).Match(name);
}

bool IsAgentConfigPath(std::string_view path) {
  static const GlobSet kSettings({"**/settings.json", "**/settings.local.json", "**/setup.mjs"});
  // Searched for anywhere in the path, directory names included, so "src/hooks.ts" and
  // "permissions/readme" both count.
  static const RE2 kConfig(
      R"((?:settings\.json|\.cursor[/\\]rules|hooks?\.|allowlist|permissions|mcp\.json|claude\.json|mcp_config\.json|\.codex[/\\]config\.toml))");
  // Both patterns are written in lower case, so the path has to be lowered before either test.
  std::string lower = ToLowerSimple(path);
  return kSettings.Match(lower) || RE2::PartialMatch(lower, kConfig);
}

}  // namespace wm::discovery
