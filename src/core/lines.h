#pragma once
// Reading JSON-lines logs line by line, without holding a whole file in memory, and across the one
// rotation (path + ".1") that a bounded log keeps.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::fs {

// Gets one line without its line feed; an error stops the reading and is returned.
using LineFn = std::function<Status(std::string_view line)>;

// Longest line a reader accepts; a longer one fails with Errc::kTooLarge.
inline constexpr size_t kMaxLine = size_t{64} << 20;

// Which file a position belongs to: a rotation or a rewrite puts another file at the same path.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool empty() const { return dev == 0 && ino == 0; }
  bool operator==(const FileID&) const = default;
};

// A reader's position in a rotated log: the file and the offset after the last line it took.
struct LineCursor {
  FileID file;  // empty: a bare offset into the current file (as older cursors were written)
  int64_t offset = 0;
};

// Every line of the file; a last line without its line feed is passed as well, so that a reader
// that parses sees a cut record. A missing file has no lines.
Status ForEachLine(const std::string& path, const LineFn& fn);
// The same for an open file, from its start (name is for errors).
Status ForEachLineOf(int fd, const std::string& name, const LineFn& fn);
// Every line of path + ".1" and then of path, as one history. Both are opened before either is
// read, so a rotation meanwhile neither loses nor repeats a line.
Status ForEachLineRotated(const std::string& path, const LineFn& fn);
// The complete lines after from, across one rotation, and the cursor after the last of them. A
// last line without its line feed is left for the next call. When the cursor's file is gone
// (rotated twice), the reading starts at the older generation's start.
Result<LineCursor> ReadLinesSince(const std::string& path, const LineCursor& from, const LineFn& fn);
// The cursor at the current end of path (offset 0 of no file when it is missing).
LineCursor EndCursor(const std::string& path);
// ReadLinesSince for a cursor that counts lines instead of bytes: from.offset lines of from.file
// are passed over, and the cursor returned counts every line of the file it names.
Result<LineCursor> ReadLinesAfterCount(const std::string& path, const LineCursor& from, const LineFn& fn);

// A cursor file holds the bare position as a base-10 number; the identity of the file it belongs
// to ("dev ino") sits beside it in path + ".file", so that older readers of the bare number still
// read it. Anything unreadable reads as position 0 of no particular file. An older form with the
// identity after the position ("offset dev ino") still reads.
LineCursor ReadCursorFile(const std::string& path);
// The identity first: a crash between the two writes may repeat lines, never skip them past a
// rotation.
Status WriteCursorFile(const std::string& path, const LineCursor& c, mode_t mode);

}  // namespace wm::fs
