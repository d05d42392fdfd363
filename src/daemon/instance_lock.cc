/*
 * Takes a non-blocking record lock on a file in the data directory, then writes the pid, so a
 * refused process never alters the holder's text.
 */
#include "daemon/instance_lock.h"
#include "core/i18n.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "core/fs.h"

namespace wm::daemon {

Result<InstanceLock> InstanceLock::Acquire(const std::string& data_dir) {
  if (auto s = fs::MkdirAll(data_dir, 0700); !s) return Fail(s.error());
  const std::string path = fs::Join(data_dir, kLockFile);
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  // A record lock, not flock: the kernel names its holder, and the engine's children never
  // inherit it.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_SETLK, &fl) != 0) {
    const int err = errno;
    if (err != EAGAIN && err != EACCES) return Fail(Error::FromErrno("lock", path, err));
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    std::string who = Tr("unknown");
    // The holder may exit between the two calls; the kernel then answers F_UNLCK and the name
    // stays "unknown".
    if (::fcntl(fd.get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0)
      who = std::to_string(held.l_pid);
    return Fail(Trf("another daemon is already running (pid {}, lock {})", who, path),
                std::error_code(EAGAIN, std::generic_category()));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without truncation, "678\n" over "12345\n" would leave a stray "5\n".
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
    return Fail(Error::FromErrno("write", path, errno));
  // Closing any descriptor of this file in the process drops the record lock, so this one must
  // stay open.
  return InstanceLock(std::move(fd));
}

}  // namespace wm::daemon
