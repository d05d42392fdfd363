#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace wm {

std::string RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  size_t off = 0;
  while (off < n) {
    ssize_t r = getrandom(buf.data() + off, n - off, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      abort();  // no randomness means no safe ids; nothing sensible to fall back to
    }
    off += static_cast<size_t>(r);
  }
  static const char* hex = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[buf[i] >> 4];
    out[2 * i + 1] = hex[buf[i] & 15];
  }
  return out;
}

}  // namespace wm
