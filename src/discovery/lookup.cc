/*
 * Wraps lstat and realpath so that each call asks the file system afresh and the buffer realpath
 * allocates is freed here.
 */
#include "discovery/lookup.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace wm::discovery {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  ::free(r);
  return out;
}

}  // namespace wm::discovery
