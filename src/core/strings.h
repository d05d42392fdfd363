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

// The code point at s[i] (i < s.size()) and its width in bytes, decoded by utf8proc; width 0 when
// the bytes there are no valid UTF-8 (overlong, surrogate, above U+10FFFF, cut off): then s[i] is
// one bad byte.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

// Appends s with every code point in its simple (one to one) lower case; a bad byte becomes U+FFFD.
void AppendLowerUTF8(std::string_view s, std::string* out);
std::string LowerUTF8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

}  // namespace wm
