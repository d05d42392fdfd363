#pragma once
// The confined file layer: every access to a protected file goes through here, relative to its
// protected root, and never leaves that root (no "..", no symbolic link out, no magic links).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::safeio {

// All protected files are read with this limit.
inline constexpr size_t kMaxFileSize = 10485760;

// The three errors callers test for (Error::Is(Errc::kTooLarge) etc.).
Error ErrTooLarge();
Error ErrEscape();
Error ErrBaseSymlink();

// Reads root-relative; more than limit bytes fail with ErrTooLarge. Only regular files are read.
Result<std::string> ReadFile(const std::string& root, const std::string& path, size_t limit);
// Creates the file, or overwrites an existing regular file from its start and then cuts it to
// the content's length (an interrupted write never leaves it emptied).
Status WriteFile(const std::string& root, const std::string& path, std::string_view content, mode_t mode);
Status Remove(const std::string& root, const std::string& path);
// Renames within the same root (both names confined).
Status Rename(const std::string& root, const std::string& from, const std::string& to);
// Whether path exists below root (without leaving it); lstat semantics on the last element.
Result<bool> Exists(const std::string& root, const std::string& path);

}  // namespace wm::safeio
