#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protect/domain.h"

namespace wm::diff {

// The line-set diff: removed lines ("-") in the order of old, then added lines ("+") in the
// order of new; a line counts as changed only if its text occurs nowhere on the other side.
Diff Build(std::string path, std::string old_content, std::string new_content);
// The pieces between line feeds: a text ending in a line feed has an empty last line, and the
// empty text has one empty line.
std::vector<std::string_view> Lines(std::string_view s);
// The added lines alone, each as "+line\n".
std::string AddedOnly(const Diff& d);

}  // namespace wm::diff
