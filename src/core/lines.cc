#include "core/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/fs.h"
#include "core/strings.h"

namespace wm::fs {
namespace {

struct Opened {
  Fd fd;
  FileID id;
  int64_t size = 0;
  explicit operator bool() const { return static_cast<bool>(fd); }
};

// A missing file is an empty Opened, not an error.
Result<Opened> OpenLog(const std::string& path) {
  Opened o;
  o.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!o.fd) {
    if (errno == ENOENT) return Opened{};
    return Fail(Error::FromErrno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(o.fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file", Errc::kNotRegular);
  o.id = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  o.size = st.st_size;
  return o;
}

// The current file and its older generation, opened in this order: a rotation between the two
// opens shows as the same file under both names, and is waited out by opening again.
Result<std::pair<Opened, Opened>> OpenGenerations(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    auto cur = OpenLog(path);
    if (!cur) return Fail(cur.error());
    auto old = OpenLog(path + ".1");
    if (!old) return Fail(old.error());
    if (!*cur || !*old || cur->id != old->id || attempt >= 100)
      return std::pair<Opened, Opened>(std::move(*cur), std::move(*old));
  }
}

// Passes the lines of fd from offset on; returns the offset after the last line passed. A last
// line without its line feed is passed only when tail is set.
Result<int64_t> Scan(int fd, const std::string& name, int64_t offset, bool tail, const LineFn& fn) {
  std::string buf(size_t{1} << 16, '\0');
  size_t have = 0;       // bytes in buf
  int64_t pos = offset;  // file offset of buf[0]
  while (true) {
    if (have == buf.size()) {
      if (have > kMaxLine) return Fail("read " + name + ": line too long", Errc::kTooLarge);
      buf.resize(buf.size() * 2);
    }
    ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, pos + static_cast<int64_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", name, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* nl = std::memchr(buf.data() + start, '\n', have - start)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (auto s = fn(std::string_view(buf.data() + start, end - start)); !s) return Fail(s.error());
      start = end + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
      pos += static_cast<int64_t>(start);
    }
  }
  if (have > 0 && tail) {
    if (auto s = fn(std::string_view(buf.data(), have)); !s) return Fail(s.error());
    pos += static_cast<int64_t>(have);
  }
  return pos;
}

}  // namespace

Status ForEachLine(const std::string& path, const LineFn& fn) {
  auto f = OpenLog(path);
  if (!f) return Fail(f.error());
  if (!*f) return Ok();
  if (auto r = Scan(f->fd.get(), path, 0, true, fn); !r) return Fail(r.error());
  return Ok();
}

Status ForEachLineOf(int fd, const std::string& name, const LineFn& fn) {
  if (auto r = Scan(fd, name, 0, true, fn); !r) return Fail(r.error());
  return Ok();
}

Status ForEachLineRotated(const std::string& path, const LineFn& fn) {
  auto gens = OpenGenerations(path);
  if (!gens) return Fail(gens.error());
  auto& [cur, old] = *gens;
  if (old) {
    if (auto r = Scan(old.fd.get(), path + ".1", 0, true, fn); !r) return Fail(r.error());
  }
  if (cur) {
    if (auto r = Scan(cur.fd.get(), path, 0, true, fn); !r) return Fail(r.error());
  }
  return Ok();
}

Result<LineCursor> ReadLinesSince(const std::string& path, const LineCursor& from, const LineFn& fn) {
  auto gens = OpenGenerations(path);
  if (!gens) return Fail(gens.error());
  auto& [cur, old] = *gens;
  // Where in the current file to start: -1 while the older generation is read first.
  int64_t start = 0;
  if (cur && (from.file.empty() || from.file == cur.id)) {
    start = from.offset >= 0 && from.offset <= cur.size ? from.offset : 0;  // shrunk: read again
  } else if (!cur && (from.file.empty() || !old)) {
    return from;
  } else if (old) {
    // The cursor's file is the older generation now, or gone: the rest of it, then the new file.
    int64_t at = from.file == old.id && from.offset >= 0 && from.offset <= old.size ? from.offset : 0;
    auto end = Scan(old.fd.get(), path + ".1", at, false, fn);
    if (!end) return Fail(end.error());
    // A last line without its line feed can never be finished there: it is passed over.
    if (!cur) return LineCursor{old.id, old.size};
  }
  if (!cur) return from;
  auto end = Scan(cur.fd.get(), path, start, false, fn);
  if (!end) return Fail(end.error());
  return LineCursor{cur.id, *end};
}

Result<LineCursor> ReadLinesAfterCount(const std::string& path, const LineCursor& from, const LineFn& fn) {
  auto gens = OpenGenerations(path);
  if (!gens) return Fail(gens.error());
  auto& [cur, old] = *gens;
  // The number of complete lines of fd; those after skip are passed.
  auto count = [&fn](const Opened& f, const std::string& name, int64_t skip) -> Result<int64_t> {
    int64_t n = 0;
    auto end = Scan(f.fd.get(), name, 0, false,
                    [&](std::string_view line) -> Status { return n++ < skip ? Ok() : fn(line); });
    if (!end) return Fail(end.error());
    return n;
  };
  int64_t skip = 0;
  if (cur && (from.file.empty() || from.file == cur.id)) {
    skip = std::max<int64_t>(from.offset, 0);
  } else if (!cur && (from.file.empty() || !old)) {
    return from;
  } else if (old) {
    // The cursor's file is the older generation now, or gone: the rest of it, then the new file.
    auto n = count(old, path + ".1", from.file == old.id ? std::max<int64_t>(from.offset, 0) : 0);
    if (!n) return Fail(n.error());
    if (!cur) return LineCursor{old.id, *n};
  }
  if (!cur) return from;
  auto n = count(cur, path, skip);
  if (!n) return Fail(n.error());
  return LineCursor{cur.id, *n};
}

namespace {

// Up to three base-10 numbers separated by blanks; nullopt for anything else.
std::optional<std::vector<uint64_t>> Numbers(const std::string& path) {
  auto data = ReadFile(path, 4096);
  if (!data) return std::nullopt;
  std::vector<uint64_t> nums;
  std::string_view t = TrimSpace(*data);
  while (!t.empty() && nums.size() < 3) {
    size_t end = t.find_first_of(" \t\r\n");
    std::string_view tok = t.substr(0, end);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec != std::errc() || p != tok.data() + tok.size()) return std::nullopt;
    nums.push_back(v);
    t = TrimSpace(end == std::string_view::npos ? std::string_view() : t.substr(end));
  }
  if (!t.empty()) return std::nullopt;
  return nums;
}

std::string FileIDPath(const std::string& cursor) { return cursor + ".file"; }

}  // namespace

LineCursor ReadCursorFile(const std::string& path) {
  auto nums = Numbers(path);
  if (!nums || nums->empty() || (*nums)[0] > static_cast<uint64_t>(INT64_MAX)) return {};
  LineCursor c;
  c.offset = static_cast<int64_t>((*nums)[0]);
  if (nums->size() == 3) {
    c.file = FileID{(*nums)[1], (*nums)[2]};
  } else if (nums->size() != 1) {
    return {};
  } else if (auto id = Numbers(FileIDPath(path)); id && id->size() == 2) {
    c.file = FileID{(*id)[0], (*id)[1]};
  }
  return c;
}

Status WriteCursorFile(const std::string& path, const LineCursor& c, mode_t mode) {
  if (c.file.empty()) {
    if (::unlink(FileIDPath(path).c_str()) != 0 && errno != ENOENT)
      return Fail(Error::FromErrno("remove", FileIDPath(path), errno));
  } else if (auto s = AtomicWrite(FileIDPath(path),
                                  std::to_string(c.file.dev) + " " + std::to_string(c.file.ino), mode);
             !s) {
    return s;
  }
  return AtomicWrite(path, std::to_string(c.offset), mode);
}

LineCursor EndCursor(const std::string& path) {
  auto f = OpenLog(path);
  if (!f || !*f) return {};
  return LineCursor{f->id, f->size};
}

}  // namespace wm::fs
