#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/strings.h"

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
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

}  // namespace wm
