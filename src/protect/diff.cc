/*
 * Compares two texts as sets of lines, so a line that only moved or was repeated yields no output.
 */
#include "protect/diff.h"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace wm::diff {
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // The rest after the last line feed is pushed even when empty: "a\n" gives "a" and "", and
    // against "a" alone the extra empty line shows as a bare mark.
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

// Appends every line of `from` absent from `other`, each behind `mark`.
void Unmatched(const std::vector<std::string_view>& from, const std::vector<std::string_view>& other,
               char mark, std::string* out) {
  std::unordered_set<std::string_view> set(other.begin(), other.end());
  for (auto l : from) {
    if (set.contains(l)) continue;
    out->push_back(mark);
    out->append(l);
    out->push_back('\n');
  }
}

}  // namespace

Diff Build(std::string path, std::string old_content, std::string new_content) {
  // The texts move into the result before they are split, because the views from Lines point into
  // d.Old and d.New.
  Diff d{std::move(path), std::move(old_content), std::move(new_content), {}};
  auto o = Lines(d.Old);
  auto n = Lines(d.New);
  Unmatched(o, n, '-', &d.Unified);
  Unmatched(n, o, '+', &d.Unified);
  return d;
}

std::string AddedOnly(const Diff& d) {
  std::string out;
  Unmatched(Lines(d.New), Lines(d.Old), '+', &out);
  return out;
}

}  // namespace wm::diff
