#pragma once
// An append-only text file with one previous generation: when the next write would push the file
// past its limit, the file moves to path + ".1" and a fresh one starts. Thread-safe; each Write
// lands whole, so concurrent lines never interleave and a rotation never splits one.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"
#include "core/mutex.h"

namespace wm::logfile {

class Writer {
 public:
  static Result<std::unique_ptr<Writer>> OpenPerm(const std::string& path, int64_t max_size, mode_t perm);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<size_t> Write(std::string_view data);
  // EINVAL when already closed.
  Status Close();
  const std::string& path() const { return path_; }

 private:
  Writer(std::string path, int64_t max_size, mode_t perm, int fd, int64_t size)
      : path_(std::move(path)), max_size_(max_size), perm_(perm), fd_(Fd(fd)), size_(size) {}
  void RotateLocked() WM_REQUIRES(mu_);

  const std::string path_;
  const int64_t max_size_;
  const mode_t perm_;
  Mutex mu_;
  Fd fd_ WM_GUARDED_BY(mu_);
  int64_t size_ WM_GUARDED_BY(mu_);
};

}  // namespace wm::logfile
