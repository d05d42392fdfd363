// The line-set diff and its added lines over two arbitrary texts ("old\0new").
#include "fuzz.h"
#include "protect/diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = wm::fuzz::Split(wm::fuzz::Input(data, size), 2);
  auto d = wm::diff::Build("/p", std::string(parts[0]), std::string(parts[1]));
  std::string added = wm::diff::AddedOnly(d);
  // The diff is the removed lines, then exactly the added lines.
  wm::fuzz::Check(d.Unified.ends_with(added), "Unified ends with AddedOnly");
  std::string_view rest(added);
  while (!rest.empty()) {
    wm::fuzz::Check(rest.front() == '+', "every added line starts with +");
    size_t nl = rest.find('\n');
    wm::fuzz::Check(nl != rest.npos, "every added line ends with a line feed");
    rest.remove_prefix(nl + 1);
  }
  // Identical contents differ nowhere.
  wm::fuzz::Check(wm::diff::Build("/p", std::string(parts[1]), std::string(parts[1])).Unified.empty(),
                  "a text against itself has no diff");
  return 0;
}
