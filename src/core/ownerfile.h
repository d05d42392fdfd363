#pragma once

#include <string>

#include "core/error.h"

namespace wm::fs {

// Reads a file that nobody but this process's effective user can touch: a regular file, not reached
// through a link at its end, owned by that user, with no rights for group or others. Any other file
// fails with EPERM (IsErrno(EPERM)); a missing one keeps ENOENT. One descriptor is checked and read.
Result<std::string> ReadOwnerOnly(const std::string& path, size_t limit);

}  // namespace wm::fs
