#pragma once

#include <cstddef>
#include <string>

namespace wm {
// n bytes from the system's cryptographic random source, as 2n lower-case hex digits.
std::string RandomHex(size_t n_bytes);
}  // namespace wm
