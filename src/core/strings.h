#pragma once
// Small byte-string helpers shared by every subsystem.

#include <string>
#include <string_view>

namespace wm {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r), as Go's
// strings.TrimSpace on ASCII text.
std::string_view TrimSpace(std::string_view s);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view raw);

}  // namespace wm
