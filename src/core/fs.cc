#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/random.h"

namespace wm::fs {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// A fatal signal stops a write(2) at a page boundary, so a killed writer can leave the start of
// its line at the end of the file. Cuts the file back to its last line feed and returns the
// number of bytes cut. REQUIRES: fd is readable and held under an exclusive lock by every writer.
Result<size_t> DropTornTail(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (st.st_size == 0) return 0;
  char last = 0;
  ssize_t r = ::pread(fd, &last, 1, st.st_size - 1);
  if (r != 1) return Fail(Error::FromErrno("read", path, r < 0 ? errno : EIO));
  if (last == '\n') return 0;  // the common case: the file ends with a whole line
  off_t end = st.st_size, keep = 0;
  char buf[65536];
  while (end > 0 && keep == 0) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - start), start);
    if (n <= 0) return Fail(Error::FromErrno("read", path, n < 0 ? errno : EIO));
    for (ssize_t i = n; i > 0 && keep == 0; --i)
      if (buf[i - 1] == '\n') keep = start + i;
    end = start;
  }
  if (::ftruncate(fd, keep) != 0) return Fail(Error::FromErrno("truncate", path, errno));
  return static_cast<size_t>(st.st_size - keep);
}

// Opens path and takes the writers' lock (released by close, or by the death of its holder). The
// lock belongs to one file: when the file at path was replaced while this one waited (a rotation or
// a rewrite by the lock's holder), the new one is opened and locked instead.
Result<Fd> OpenLocked(const std::string& path, int flags, mode_t mode) {
  // A writer that keeps replacing the file can win the lock of each new file first, again and
  // again: the waiter keeps trying for as long as a burst of rewrites plausibly lasts, not for a
  // number of turns.
  constexpr auto kPatience = std::chrono::seconds(30);
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return Fail(Error::FromErrno("open", path, errno));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(Error::FromErrno("lock", path, errno));
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) != 0) return Fail(Error::FromErrno("stat", path, errno));
    if (::stat(path.c_str(), &now) != 0) {
      if (errno != ENOENT || !(flags & O_CREAT)) return Fail(Error::FromErrno("stat", path, errno));
    } else if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      return fd;
    }
    if (std::chrono::steady_clock::now() - start > kPatience)
      return Fail(Error::FromErrno("lock", path, EAGAIN));
    // Files replaced without the lock would make this a busy loop.
    if (attempt % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Status WriteLine(int fd, std::string_view line, const std::string& path) {
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno("write", path, errno));
  if (static_cast<size_t>(n) != line.size()) return Fail(Error::FromErrno("write", path, EIO));
  return Ok();
}

}  // namespace

Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return AtomicWriteVia(path, Join(Dir(path), "." + Base(path) + ".tmp-" + RandomHex(6)), data, mode);
}

Status AtomicWriteVia(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode) {
  ::unlink(tmp.c_str());  // a leftover of a writer that died before its rename
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", tmp, errno));
  ::fchmod(fd, mode);  // umask must not widen or narrow the stated mode
  auto st = WriteAll(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(Error::FromErrno("rename", path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status AppendLine(const std::string& path, std::string_view line, mode_t mode) {
  return AppendLineRotating(path, line, mode, 0);
}

Status AppendLineRotating(const std::string& path, std::string_view line, mode_t mode, int64_t max_size) {
  while (true) {
    // The lock keeps a second writer from appending between the check of the tail and the cut.
    auto opened = OpenLocked(path, O_RDWR | O_APPEND | O_CREAT, mode);
    if (!opened) return Fail(opened.error());
    const Fd& fd = *opened;
    if (auto cut = DropTornTail(fd.get(), path); !cut) return Fail(cut.error());
    if (max_size > 0) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
      // The file moves aside whole, ending in a line feed; the next turn creates the fresh one. A
      // failed rename leaves the line in the old file rather than losing it.
      if (st.st_size > 0 && st.st_size + static_cast<int64_t>(line.size()) > max_size &&
          ::rename(path.c_str(), (path + ".1").c_str()) == 0)
        continue;
    }
    return WriteLine(fd.get(), line, path);
  }
}

Status RewriteLocked(const std::string& path, mode_t mode,
                     const std::function<Result<std::optional<std::string>>(int fd)>& rewrite) {
  auto opened = OpenLocked(path, O_RDWR, 0);
  if (!opened) {
    if (opened.error().IsNotFound()) return Ok();
    return Fail(opened.error());
  }
  auto content = rewrite(opened->get());
  if (!content) return Fail(content.error());
  if (!*content) return Ok();
  // A fixed temporary name: a rewrite killed before its rename leaves one file, which the next
  // rewrite replaces.
  if (auto s = AtomicWriteVia(path, Join(Dir(path), "." + Base(path) + ".rewrite"), **content, mode); !s)
    return s;
  Fd dir(::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());  // the rename itself survives a power loss
  return Ok();
}

Result<size_t> CutUnfinishedLine(const std::string& path) {
  auto opened = OpenLocked(path, O_RDWR, 0);
  if (!opened) {
    if (opened.error().IsNotFound()) return 0;
    return Fail(opened.error());
  }
  return DropTornTail(opened->get(), path);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file", Errc::kNotRegular);
  return ReadToEnd(fd.get(), path, static_cast<size_t>(st.st_size), limit);
}

Result<std::string> ReadToEnd(int fd, const std::string& path, size_t size, size_t limit) {
  // Read straight into the result, asking for one byte more than the stated size: a shorter
  // answer that ends exactly there is the end of the file, so no empty read has to confirm it.
  std::string out(std::min(size, limit) + 1, '\0');
  size_t len = 0;
  while (true) {
    if (len == out.size()) out.resize(std::min(std::max(2 * len, size_t{65536}), limit + 1));
    const size_t want = out.size() - len;
    ssize_t n = ::read(fd, out.data() + len, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len > limit) return Fail("read " + path + ": file too large", Errc::kTooLarge);
    if (len == size && static_cast<size_t>(n) < want) break;
  }
  out.resize(len);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  auto st = WriteAll(fd, data, path);
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close", path, errno));
  return st;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string p = Clean(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", p, ENOTDIR));
  }
  std::string parent = Dir(p);
  if (parent != p) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", p, errno));
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Dir(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(path.substr(0, pos + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  if (pos != std::string_view::npos) path = path.substr(pos + 1);
  return std::string(path);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  if (p.back() == '/') return false;
  // One pass over the bytes: elements are short, a search per element costs more than it saves.
  const size_t n = p.size();
  size_t i = p.front() == '/' ? 1 : 0;
  bool leading_dotdots = i == 0;  // a relative path may begin with ".." elements
  for (;;) {
    const size_t start = i;
    while (i < n && p[i] != '/') ++i;
    const size_t len = i - start;
    if (len == 0) return false;
    if (p[start] == '.' && len <= 2) {
      if (len == 1) return false;
      if (p[start + 1] == '.') {
        if (!leading_dotdots) return false;
      } else {
        leading_dotdots = false;
      }
    } else {
      leading_dotdots = false;
    }
    if (i == n) return true;
    ++i;
  }
}

bool Within(std::string_view root, std::string_view path) {
  // The watcher's paths are clean already; only dirty ones pay for a copy.
  std::string root_buf, path_buf;
  if (!IsClean(root)) root = root_buf = Clean(root);
  if (!IsClean(path)) path = path_buf = Clean(path);
  return WithinClean(root, path);
}

bool WithinClean(std::string_view root, std::string_view path) {
  bool root_abs = root.front() == '/', path_abs = path.front() == '/';
  if (root_abs != path_abs) return false;
  if (path == root) return true;
  if (root == "/") return true;
  if (root == ".") return path != ".." && !path.starts_with("../");
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') return false;
  // In a clean path ".." only leads; one right after the root climbs out of a root made of "..".
  std::string_view rest = path.substr(root.size() + 1);
  return rest != ".." && !rest.starts_with("../");
}

}  // namespace wm::fs
