#pragma once

#include <string>
#include <string_view>

namespace wm {

// Double-quoted with escapes (\n, \t, \", \\, \xNN for invalid bytes, \uNNNN for unprintable
// code points); printable Unicode is kept as it is.
std::string Quote(std::string_view s);

}  // namespace wm
