#include "core/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/fd.h"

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

LineCursor EndCursor(const std::string& path) {
  auto f = OpenLog(path);
  if (!f || !*f) return {};
  return LineCursor{f->id, f->size};
}

}  // namespace wm::fs
