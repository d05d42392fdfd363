/*
 * Opens the file first and judges the open descriptor, not the path, so swapping the path
 * afterwards cannot change which file is read.
 */
#include "core/ownerfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/fs.h"

namespace wm::fs {

Result<std::string> ReadOwnerOnly(const std::string& path, size_t limit) {
  const std::error_code not_private(EPERM, std::generic_category());
  // O_NONBLOCK keeps a FIFO at this path from hanging the open; O_NOFOLLOW makes a final symbolic
  // link fail with ELOOP.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) {
    if (errno == ELOOP) return Fail(Error(path + ": a symbolic link", not_private));
    return Fail(Error::FromErrno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  // 077 covers group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Error(fmt::format("{}: owner {} and mode {:04o}, not the owner {} alone", path, st.st_uid,
                                  st.st_mode & 07777, ::geteuid()),
                      not_private));
  }
  return ReadToEnd(fd.get(), path, static_cast<size_t>(st.st_size), limit);
}

}  // namespace wm::fs
