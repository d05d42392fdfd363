// Memory globs: "name\0glob\0glob...". Over a small alphabet the matcher is compared with a plain
// dynamic-programming matcher; on any bytes it must not crash and must agree with itself.
#include <algorithm>

#include "core/strings.h"
#include "discovery/glob.h"
#include "fuzz.h"

namespace {

// Splits the input into a name and globs, asks MatchMemoryGlob about the whole set and about each
// glob alone, and requires the answers to agree. The reference matcher uses Table at two levels:
// GlobMatches runs it over path elements, and its step, SegmentMatches, runs it over the
// characters of one element.
bool Only(std::string_view s, std::string_view alphabet) { return s.find_first_not_of(alphabet) == s.npos; }

// The returned views point into buf, which must outlive them. Outer slashes are dropped and inner
// empty elements kept: "\a//b/" gives "a", "" and "b", while a text of slashes alone gives no
// elements.
std::vector<std::string_view> Elements(std::string_view s, std::string* buf) {
  buf->assign(s);
  std::replace(buf->begin(), buf->end(), '\\', '/');
  std::string_view v = *buf;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::vector<std::string_view> out;
  if (v.empty()) return out;
  for (size_t start = 0;;) {
    size_t slash = v.find('/', start);
    out.push_back(v.substr(start, slash == v.npos ? v.npos : slash - start));
    if (slash == v.npos) return out;
    start = slash + 1;
  }
}

// at[i][j]: whether pattern items from i on match name items from j on.
template <class Item, class Span, class Step>
bool Table(const std::vector<Item>& p, const std::vector<Item>& s, Span spans, Step step) {
  std::vector<std::vector<char>> at(p.size() + 1, std::vector<char>(s.size() + 1, 0));
  at[p.size()][s.size()] = 1;
  // Filled from the end backwards, because a cell depends on the next row and the next column.
  for (size_t i = p.size(); i-- > 0;) {
    for (size_t j = s.size() + 1; j-- > 0;) {
      if (spans(p[i])) {
        // A spanning item either matches nothing (next row) or takes one more name item and stays.
        // For "a*" on "ab", the star's row is 1 at j=2, hence at j=1, and 'a' then makes at[0][0]
        // 1.
        at[i][j] = at[i + 1][j] || (j < s.size() && at[i][j + 1]);
      } else {
        at[i][j] = j < s.size() && step(p[i], s[j]) && at[i + 1][j + 1];
      }
    }
  }
  return at[0][0];
}

bool SegmentMatches(std::string_view pattern, std::string_view name) {
  std::vector<char> p(pattern.begin(), pattern.end()), s(name.begin(), name.end());
  return Table(
      p, s, [](char c) { return c == '*'; }, [](char pc, char sc) { return pc == '?' || pc == sc; });
}

bool GlobMatches(std::string_view glob, std::string_view name) {
  std::string gb, nb;
  auto g = Elements(glob, &gb), n = Elements(name, &nb);
  // Without this, "**" would match an empty name, since it can span zero elements.
  if (g.empty() || n.empty()) return false;
  return Table(
      g, n, [](std::string_view e) { return e == "**"; }, SegmentMatches);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = wm::fuzz::Input(data, size);
  size_t nul = in.find('\0');
  // Without a NUL the whole input is the name and there are no globs, so both any and each must be
  // false.
  std::string_view name = in.substr(0, nul);
  std::vector<std::string> globs;
  if (nul != in.npos) {
    // Split pads to 16 parts, so missing globs are tested as empty ones.
    for (auto g : wm::fuzz::Split(in.substr(nul + 1), 16)) globs.emplace_back(g);
  }
  bool any = wm::discovery::MatchMemoryGlob(name, globs);
  bool small = Only(name, "ab/\\");
  bool each = false;
  for (const auto& g : globs) {
    bool one = wm::discovery::MatchMemoryGlob(name, {g});
    each = each || one;
    // The reference compares plain bytes and knows no case folding, so it is consulted only when
    // both texts stay within the small alphabet.
    if (small && Only(g, "ab*?/\\")) {
      wm::fuzz::Check(one == GlobMatches(g, name), "glob agrees with the reference matcher");
    }
  }
  wm::fuzz::Check(any == each, "a glob set matches when one of its globs does");
  wm::fuzz::Check(wm::IsValidUTF8(wm::discovery::ToLowerSimple(name)), "lower case is valid UTF-8");
  (void)wm::discovery::IsAgentConfigPath(name);
  return 0;
}
