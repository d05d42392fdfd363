#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::base64 {

enum class Alphabet {
  kStd,     // "+/" with "=" padding
  kRawURL,  // "-_" without padding
};

std::string Encode(std::string_view raw, Alphabet a);
// Strict: any byte outside the alphabet (padding in a raw text, line breaks, blanks), a wrong
// amount of padding or an impossible length fails, with the offset of the first bad byte.
Result<std::string> Decode(std::string_view text, Alphabet a);

}  // namespace wm::base64
