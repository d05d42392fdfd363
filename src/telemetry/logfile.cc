/*
 * Appends records to a log file and moves it aside to a ".1" name when the next record would pass
 * the size limit. Write and Close take the mutex, which guards the descriptor and the running size
 * that decides on rotation.
 */
#include "telemetry/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wm::logfile {
namespace {
int OpenAppend(const std::string& path, mode_t perm) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perm);
}
}  // namespace

Result<std::unique_ptr<Writer>> Writer::OpenPerm(const std::string& path, int64_t max_size, mode_t perm) {
  Fd fd(OpenAppend(path, perm));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  // Starting from the file's present size makes earlier content count towards the limit.
  return std::unique_ptr<Writer>(new Writer(path, max_size, perm, fd.release(), st.st_size));
}

// The caller holds mu_. A previous ".1" is replaced by the rename, so one older file is kept.
void Writer::RotateLocked() {
  fd_.reset();
  ::rename(path_.c_str(), (path_ + ".1").c_str());
  fd_.reset(OpenAppend(path_, perm_));
  size_ = 0;
}

Result<size_t> Writer::Write(std::string_view data) {
  MutexLock l(mu_);
  // Tested before writing so that a record is not split between files: with a limit of 100 and 90
  // used, 20 bytes rotate first, while 10 still fit.
  if (size_ + static_cast<int64_t>(data.size()) > max_size_) RotateLocked();
  if (!fd_) return Fail(Error::FromErrno("write", path_, EBADF));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Bytes written before the failure are in the file, so they count.
      size_ += static_cast<int64_t>(off);
      return Fail(Error::FromErrno("write", path_, err));
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(off);
  return off;
}

Status Writer::Close() {
  MutexLock l(mu_);
  if (!fd_) return Fail(Error::FromErrno("close", path_, EINVAL));
  int rc = ::close(fd_.release());
  if (rc != 0) return Fail(Error::FromErrno("close", path_, errno));
  return Ok();
}

}  // namespace wm::logfile
