#include "protect/safeio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/fs.h"
#include "core/gofmt.h"

namespace wm::safeio {
namespace {

// Relative path of path below root, or the escape error.
Result<std::string> Rel(const std::string& root, const std::string& path) {
  std::string r = fs::Clean(root);
  std::string p = fs::Clean(path);
  if (r.empty() || r[0] != '/' || p.empty() || p[0] != '/') {
    return Fail("safeio: rel(" + GoQuote(root) + ", " + GoQuote(path) + "): Rel: can't make " + p +
                    " relative to " + r,
                Errc::kInvalid);
  }
  // The root itself is no file to open below it.
  if (p == r || !fs::Within(r, p)) {
    return Fail(Error::Rephrase(
        ErrEscape().message() + ": " + GoQuote(path) + " liegt nicht unterhalb von " + GoQuote(root),
        ErrEscape()));
  }
  return p.substr(r == "/" ? 1 : r.size() + 1);
}

Result<Fd*> OpenRoot(const std::string& root, Fd* out) {
  std::string r = fs::Clean(root);
  struct stat st {};
  // A link is no directory to O_DIRECTORY | O_NOFOLLOW: the open itself tells a symlinked base.
  int fd = ::open(r.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || (err == ENOTDIR && ::lstat(r.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return Fail(Error::Rephrase(ErrBaseSymlink().message() + ": " + GoQuote(r), ErrBaseSymlink()));
    return Fail(Error::FromErrno("open", r, err));
  }
  out->reset(fd);
  return out;
}

Error MapOpenErr(const std::string& op, const std::string& path, int err) {
  Error e = Error::FromErrno(op, path, err);
  if (err == EXDEV) {
    return Error::Rephrase(ErrEscape().message() + ": " + e.message(), ErrEscape());
  }
  return e;
}

int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, mode_t mode) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// Opens the directory that holds rel's last element; returns the element's name in *base.
Result<int> OpenParent(int rootfd, const std::string& rel, const std::string& path, std::string* base) {
  auto slash = rel.rfind('/');
  *base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  int fd = OpenBeneath(rootfd, dir, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return Fail(MapOpenErr("open", path, errno));
  return fd;
}

Error NotRegular(const std::string& path) {
  return Error("safeio: " + GoQuote(path) + " ist keine reguläre Datei", Errc::kNotRegular);
}

// Opens rel beneath the root for real only when it is a regular file. The O_PATH handle pins the
// inode that was checked, and opening that handle again cannot reach anything else; a FIFO or a
// device node is never opened (opening a device alone can act: arm a watchdog, rewind a tape).
Result<int> OpenRegular(int rootfd, const std::string& rel, const std::string& path, int flags) {
  Fd pin(OpenBeneath(rootfd, rel, O_PATH, 0));
  if (pin.get() < 0) return Fail(MapOpenErr("open", path, errno));
  struct stat st {};
  if (::fstat(pin.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin.get());
  int fd = ::open(proc, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return fd;
}

}  // namespace

Error ErrTooLarge() { return Error("safeio: Datei überschreitet Größen-Limit", Errc::kTooLarge); }
Error ErrEscape() { return Error("safeio: Pfad verlässt den geschützten Root", Errc::kEscape); }
Error ErrBaseSymlink() {
  return Error("safeio: geschützte Basis ist ein Symlink (unsicher)", Errc::kBaseSymlink);
}

Result<std::string> ReadFile(const std::string& root, const std::string& path, size_t limit) {
  auto rel = Rel(root, path);
  if (!rel) return Fail(rel.error());
  Fd rootfd;
  if (auto r = OpenRoot(root, &rootfd); !r) return Fail(r.error());
  auto opened = OpenRegular(rootfd.get(), *rel, path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail("safeio: " + GoQuote(path) + " ist keine reguläre Datei", Errc::kNotRegular);
  }
  auto out = fs::ReadToEnd(fd.get(), path, static_cast<size_t>(st.st_size), limit);
  if (!out && out.error().Is(Errc::kTooLarge)) return Fail(ErrTooLarge());
  return out;
}

Status WriteFile(const std::string& root, const std::string& path, std::string_view content, mode_t mode) {
  auto rel = Rel(root, path);
  if (!rel) return Fail(rel.error());
  Fd rootfd;
  if (auto r = OpenRoot(root, &rootfd); !r) return Fail(r.error());
  // A file that is created here is regular; an existing one is opened only if it is. An existing
  // file is overwritten from its start and only then cut to length: a daemon killed in between
  // leaves the new bytes followed by the rest of the old, never an emptied or cut-short file that
  // the next sweep would take for a pure removal of the snapshot it was meant to restore.
  Fd fd(OpenBeneath(rootfd.get(), *rel, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, mode));
  if (fd.get() < 0) {
    if (errno != EEXIST) return Fail(MapOpenErr("open", path, errno));
    auto opened = OpenRegular(rootfd.get(), *rel, path, O_WRONLY);
    if (!opened) return Fail(opened.error());
    fd.reset(*opened);
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0)
    return Fail(Error::FromErrno("truncate", path, errno));
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

namespace {
// The directory holding path's last element, opened beneath root; *base is that element.
Result<int> ParentBeneath(const std::string& root, const std::string& path, std::string* base) {
  auto rel = Rel(root, path);
  if (!rel) return Fail(rel.error());
  Fd rootfd;
  if (auto r = OpenRoot(root, &rootfd); !r) return Fail(r.error());
  return OpenParent(rootfd.get(), *rel, path, base);
}
}  // namespace

Status Remove(const std::string& root, const std::string& path) {
  std::string base;
  auto dfd = ParentBeneath(root, path, &base);
  if (!dfd) return Fail(dfd.error());
  Fd dir(*dfd);
  if (::unlinkat(dir.get(), base.c_str(), 0) != 0) {
    int err = errno;
    if (err == EISDIR && ::unlinkat(dir.get(), base.c_str(), AT_REMOVEDIR) == 0) return Ok();
    return Fail(Error::FromErrno("remove", path, err));
  }
  return Ok();
}

Status Rename(const std::string& root, const std::string& from, const std::string& to) {
  std::string bf, bt;
  auto df = ParentBeneath(root, from, &bf);
  if (!df) return Fail(df.error());
  Fd dirf(*df);
  auto dt = ParentBeneath(root, to, &bt);
  if (!dt) return Fail(dt.error());
  Fd dirt(*dt);
  if (::renameat(dirf.get(), bf.c_str(), dirt.get(), bt.c_str()) != 0)
    return Fail(Error::FromErrno("rename " + from, to, errno));
  return Ok();
}

Result<bool> Exists(const std::string& root, const std::string& path) {
  std::string base;
  auto dfd = ParentBeneath(root, path, &base);
  if (!dfd) {
    if (dfd.error().IsNotFound()) return false;
    return Fail(dfd.error());
  }
  Fd dir(*dfd);
  struct stat st {};
  if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("stat", path, errno));
}

}  // namespace wm::safeio
