#pragma once
// One daemon per data directory: two daemons would judge, restore and record the same files.

#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace wm::daemon {

inline constexpr char kLockFile[] = "daemon.lock";

class InstanceLock {
 public:
  // Creates the data directory (0700) when missing and takes an exclusive lock on "daemon.lock"
  // in it, writing this process's pid there for people to read. The kernel releases the lock when
  // the process ends, however it ends. When another process holds it, fails with one line naming
  // that process's pid as the kernel reports it (the file's content is not trusted).
  static Result<InstanceLock> Acquire(const std::string& data_dir);

 private:
  explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace wm::daemon
