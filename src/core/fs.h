#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::fs {

// Whole-file state: a temporary file in the same directory, synced, then renamed over path.
Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode);
// The same through a temporary file of a fixed name, which a later write replaces when a crash
// left it behind.
Status AtomicWriteVia(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode);
// One JSON-lines record: a single write(2) on an O_APPEND descriptor, so concurrent writers
// never interleave inside a line. A line left without its line feed by a writer that was killed
// inside its write is cut off first, so it never runs into the new line.
Status AppendLine(const std::string& path, std::string_view line_with_lf, mode_t mode);
// The same for a bounded log: when the line would take the file past max_size bytes, the file first
// moves to path + ".1" (replacing the older generation) and the line starts a fresh file; a line
// longer than max_size still goes whole into the fresh file. Safe between processes: only the holder
// of the writers' lock of the file at path rotates it.
Status AppendLineRotating(const std::string& path, std::string_view line_with_lf, mode_t mode,
                          int64_t max_size);
// Replaces the whole content of an append-only log under its writers' lock (temporary file, synced,
// renamed): an appender that waited for the lock then appends to the new file, never to the old.
// rewrite gets the open log and returns the new content, or nothing to leave the file as it is.
// A missing file is left missing.
Status RewriteLocked(const std::string& path, mode_t mode,
                     const std::function<Result<std::optional<std::string>>(int fd)>& rewrite);
// Cuts such a line off now, under the same lock, and says how many bytes it cut; a missing file
// is no error.
Result<size_t> CutUnfinishedLine(const std::string& path);
// Reads a file of the data or configuration directory (not a protected file). Fails with
// Errc::kTooLarge above limit bytes.
Result<std::string> ReadFile(const std::string& path, size_t limit = 64u << 20);
// Reads the open regular file fd, whose fstat size was `size`, to its end (path names it in
// errors). Fails with Errc::kTooLarge above limit bytes.
Result<std::string> ReadToEnd(int fd, const std::string& path, size_t size, size_t limit);
// Creates path and its missing parents with mode.
Status MkdirAll(const std::string& path, mode_t mode);
// Writes (create or truncate) without a temporary file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
bool Exists(const std::string& path);

std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
// Lexical clean as Go's filepath.Clean.
std::string Clean(std::string_view path);
// Whether Clean(path) would return path unchanged.
bool IsClean(std::string_view path);
// Whether path lies at or below root, compared lexically after cleaning both. An absolute path is
// never within a relative root, nor the other way round; "/" holds every absolute path and "."
// every relative path that does not climb out with "..".
bool Within(std::string_view root, std::string_view path);
// Within for a root and a path that are both clean already; asked for every file of every sweep.
bool WithinClean(std::string_view root, std::string_view path);

}  // namespace wm::fs
