// The "redact" command: a filter from standard input to standard output.
#include "telemetry/redact.h"

#include <unistd.h>

#include "cli/commands.h"

namespace wm::cli {

Status RunRedact(const Invocation& inv) {
  std::string in;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", "/dev/stdin", errno));
    }
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  Out(redact::RedactText(in));
  return Ok();
}

}  // namespace wm::cli
