/*
 * Confines file access to directories opened beforehand: a path is matched lexically to a root and
 * a relative name, and openat2 then resolves that name without leaving the root's descriptor. A
 * caller builds a RootSet or a Root, gets a Pinned from it, and passes that to the read, write,
 * rename or remove functions. Reads check the inode through an O_PATH handle before opening it for
 * real. Changes open the parent directory first and act on the last name element, so a link there
 * is handled as a link. New content for an existing name is written to a temporary sibling and
 * renamed into place.
 */
#include "protect/safeio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/random.h"

namespace wm::safeio {
namespace {

Error EscapeError(const std::string& path, const std::string& root) {
  return Error::Rephrase(
      ErrEscape().message() + ": " + Quote(path) + " liegt nicht unterhalb von " + Quote(root),
      ErrEscape());
}

// Relative path of path below root, or the escape error.
Result<std::string> Rel(const std::string& root, const std::string& path) {
  // The comparison is purely textual; links are dealt with by the kernel when the result is
  // opened.
  std::string r = fs::Clean(root);
  std::string p = fs::Clean(path);
  if (r.empty() || r[0] != '/' || p.empty() || p[0] != '/') {
    return Fail("safeio: rel(" + Quote(root) + ", " + Quote(path) + "): Rel: can't make " + p +
                    " relative to " + r,
                Errc::kInvalid);
  }
  // The root itself is no file to open below it.
  if (p == r || !fs::Within(r, p)) return Fail(EscapeError(path, root));
  // Root "/srv/a" has 6 characters, so "/srv/a/b/c" is cut at 7 and gives "b/c". Root "/" already
  // ends in the slash, so "/etc/x" is cut at 1 and gives "etc/x".
  return p.substr(r == "/" ? 1 : r.size() + 1);
}

bool StrictlyBelow(const std::string& p, const std::string& root) { return p != root && fs::Within(root, p); }

// Returns the descriptor, or -1 with errno set. The mode is zeroed without O_CREAT because openat2
// rejects a stray mode with EINVAL, where open would ignore it.
long OpenHow(int dirfd, const std::string& rel, uint64_t flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  long fd;
  do {
    // With RESOLVE_BENEATH the kernel answers EAGAIN when a concurrent rename or mount kept it
    // from proving that a ".." stayed inside, so that is retried like an interrupted call.
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// Links inside the tree are followed as long as they stay beneath dirfd. One that leads out, or
// any absolute one, fails with EXDEV, which MapOpenErr turns into the escape error.
int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, mode_t mode) {
  return static_cast<int>(OpenHow(dirfd, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
}

// An absolute path opened without following any link on the way; ErrBaseSymlink when one is met.
Result<int> OpenNoLinks(const std::string& path, uint64_t flags) {
  long fd = OpenHow(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) {
    // Saved at once, since building an error message may overwrite errno. ELOOP is what
    // RESOLVE_NO_SYMLINKS reports for a link in any element.
    int err = errno;
    if (err == ELOOP)
      return Fail(Error::Rephrase(ErrBaseSymlink().message() + ": " + Quote(path), ErrBaseSymlink()));
    return Fail(Error::FromErrno("open", path, err));
  }
  return static_cast<int>(fd);
}

Error MapOpenErr(const std::string& op, const std::string& path, int err) {
  Error e = Error::FromErrno(op, path, err);
  if (err == EXDEV) return Error::Rephrase(ErrEscape().message() + ": " + e.message(), ErrEscape());
  return e;
}

// Opens the directory that holds rel's last element; returns the element's name in *base.
Result<int> OpenParent(const Pinned& f, std::string* base) {
  // For rel "a/b/c.txt" the base is "c.txt" and the directory "a/b"; for plain "c.txt" the
  // directory is ".", the root itself. The last element is not resolved here.
  auto slash = f.rel.rfind('/');
  *base = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : f.rel.substr(0, slash);
  int fd = OpenBeneath(f.root->fd(), dir, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return Fail(MapOpenErr("open", f.Path(), errno));
  return fd;
}

// A write may accept less than asked: if 4 of 10 bytes go out, the next round offers the remaining
// 6 from offset 4. EINTR simply repeats the round.
Status WriteAll(int fd, std::string_view content, const std::string& path) {
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno("write", path, errno));
    if (n > 0) off += static_cast<size_t>(n);
  }
  return Ok();
}

Error NotRegular(const std::string& path) {
  return Error("safeio: " + Quote(path) + " ist keine reguläre Datei", Errc::kNotRegular);
}

// Opens rel beneath the root for real only when it is a regular file. The O_PATH handle pins the
// inode that was checked, and opening that handle again cannot reach anything else; a FIFO or a
// device node is never opened (opening a device alone can act: arm a watchdog, rewind a tape).
Result<int> OpenRegular(const Pinned& f, int flags) {
  Fd pin(OpenBeneath(f.root->fd(), f.rel, O_PATH, 0));
  if (pin.get() < 0) return Fail(MapOpenErr("open", f.Path(), errno));
  struct stat st {};
  if (::fstat(pin.get(), &st) != 0) return Fail(Error::FromErrno("stat", f.Path(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(f.Path()));
  char proc[64];
  // The entry under /proc/self/fd leads to the inode held by pin, whatever the name points to by
  // now. It is a magic link, which OpenBeneath would refuse, hence the plain open; /proc must be
  // mounted.
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin.get());
  int fd = ::open(proc, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("open", f.Path(), errno));
  return fd;
}

// A new file named base in dir holding content, with the given owner and permission bits.
// O_EXCL never follows a link and never opens an existing name.
Status WriteNew(int dir, const std::string& base, std::string_view content, Owner o,
                const std::string& path) {
  // Created with 0600 so that no other user can read the content before the final owner and mode
  // are set.
  Fd fd(::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return Fail(Error::FromErrno("open", path, errno));
  // Every failure after the creation must go through this, or a partial file would stay under the
  // name.
  auto undo = [&](Error e) {
    ::unlinkat(dir, base.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto s = WriteAll(fd.get(), content, path); !s) return undo(s.error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return undo(Error::FromErrno("stat", path, errno));
  // A chown that would change nothing is skipped, so a process without the right to change owners
  // can still write files that end up its own.
  if ((st.st_uid != o.uid || st.st_gid != o.gid) && ::fchown(fd.get(), o.uid, o.gid) != 0)
    return undo(Error::FromErrno("chown", path, errno));
  // Set after the owner: a change of owner clears set-id bits, and none are copied anyway.
  if (::fchmod(fd.get(), o.mode & 0777) != 0) return undo(Error::FromErrno("chmod", path, errno));
  // Closed by hand because some file systems report a failed write only here. release() comes
  // first so that the destructor does not close the same number again.
  if (::close(fd.release()) != 0) return undo(Error::FromErrno("close", path, errno));
  return Ok();
}

// Only uid and gid come from the directory; its own permission bits are not used, the caller's
// mode is.
Result<Owner> DirOwner(int dir, mode_t mode, const std::string& path) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return Fail(Error::FromErrno("stat", fs::Dir(path), errno));
  return Owner{st.st_uid, st.st_gid, mode};
}

// A hidden name beside base that the watcher and the pipeline take for a runtime file.
std::string TempName(const std::string& base) {
  // Cutting base to 128 bytes leaves 150 bytes plus the random part, below the usual limit of 255
  // for a name. The random part keeps concurrent writers apart, and a collision fails in WriteNew
  // through O_EXCL instead of overwriting.
  return "." + base.substr(0, 128) + "." + RandomHex(6) + ".wm-tmp.infection.wm";
}

}  // namespace

Error ErrTooLarge() { return Error("safeio: Datei überschreitet Größen-Limit", Errc::kTooLarge); }
Error ErrEscape() { return Error("safeio: Pfad verlässt den geschützten Root", Errc::kEscape); }
Error ErrBaseSymlink() {
  return Error("safeio: geschützte Basis ist ein Symlink (unsicher)", Errc::kBaseSymlink);
}

// The Root owns the descriptor. Every Pinned holds a shared pointer to its Root, so the number
// stays valid for as long as one of them is in use.
Root::~Root() { ::close(fd_); }

Result<std::shared_ptr<const Root>> Root::Open(const std::string& path) {
  std::string clean = fs::Clean(path);
  if (clean.empty() || clean[0] != '/')
    return Fail("safeio: Root " + Quote(path) + " ist nicht absolut", Errc::kInvalid);
  // O_PATH is enough for a descriptor that only serves as a starting point for other opens;
  // O_DIRECTORY makes any other kind of file fail.
  auto fd = OpenNoLinks(clean, O_PATH | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  return std::shared_ptr<const Root>(new Root(clean, *fd));
}

// Only computes a name; nothing is created or checked. The directory part is kept, so a later
// rename to f stays in one directory.
Pinned TempSibling(const Pinned& f) {
  auto slash = f.rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : f.rel.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
  return Pinned{f.root, dir + TempName(base)};
}

std::string Pinned::Path() const { return root->path() == "/" ? "/" + rel : root->path() + "/" + rel; }

Result<Pinned> Beneath(std::shared_ptr<const Root> root, const std::string& path) {
  auto rel = Rel(root->path(), path);
  if (!rel) return Fail(rel.error());
  return Pinned{std::move(root), std::move(*rel)};
}

void RootSet::Add(const std::vector<std::string>& paths) {
  for (const auto& raw : paths) {
    Entry e;
    e.path = fs::Clean(raw);
    // A relative or empty path leaves no entry, so looking it up later gives the escape error.
    if (e.path.empty() || e.path[0] != '/') continue;
    bool known = false;
    // The first entry for a path stays, even one whose open failed: adding the path again does not
    // retry it.
    for (const auto& x : entries_) known = known || x.path == e.path;
    if (known) continue;
    // Opened without O_DIRECTORY because a protected path may be a file; the fstat on this same
    // descriptor decides which it is.
    auto fd = OpenNoLinks(e.path, O_PATH);
    struct stat st {};
    if (!fd) {
      e.error = fd.error();
    } else if (Fd pin(*fd); ::fstat(pin.get(), &st) != 0) {
      e.error = Error::FromErrno("stat", e.path, errno);
    } else if (S_ISDIR(st.st_mode)) {
      // The descriptor passes to the Root. In the other branches pin still owns it and closes it.
      e.root = std::shared_ptr<const Root>(new Root(e.path, pin.release()));
    } else if (auto dir = Root::Open(fs::Dir(e.path)); !dir) {
      e.error = dir.error();
    } else {
      // For the file "/home/u/n.md" root is "/home/u" and file is "n.md", while path keeps the
      // full name. A non-empty file is what marks such an entry from here on.
      e.root = *dir;
      e.file = fs::Base(e.path);
    }
    entries_.push_back(std::move(e));
  }
}

Result<Pinned> RootSet::Resolve(const std::string& path) const {
  const std::string p = fs::Clean(path);
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    // With roots "/a" and "/a/b", "/a/b/c" goes to "/a/b" with rel "c". Entries whose open failed
    // have an empty file too and compete here on purpose of length alone.
    if (e.file.empty() && StrictlyBelow(p, e.path) && (!best || e.path.size() > best->path.size())) best = &e;
  }
  // Exact matches count only when no directory root lies above the path. A directory root itself
  // is answered as not regular, a protected file with its directory and name.
  if (!best) {
    for (const auto& e : entries_) {
      if (e.file.empty() && e.path == p) return Fail(e.root ? NotRegular(path) : e.error);
      if (!e.file.empty() && e.path == p) {
        if (!e.root) return Fail(e.error);
        return Pinned{e.root, e.file};
      }
    }
    return Fail(Error::Rephrase(
        ErrEscape().message() + ": " + Quote(path) + " liegt unter keinem geschützten Root", ErrEscape()));
  }
  // No fallback to a shorter root: if "/a/b" could not be opened, "/a/b/c" gets that error
  // although "/a" is open.
  if (!best->root) return Fail(best->error);
  return Beneath(best->root, p);
}

// Matches exact entries only. For a directory root rel is empty, and openat2 fails with ENOENT on
// an empty path, so use the root's descriptor and not the read functions.
Result<Pinned> RootSet::Lookup(const std::string& path) const {
  const std::string p = fs::Clean(path);
  for (const auto& e : entries_) {
    if (e.path != p) continue;
    if (!e.root) return Fail(e.error);
    return Pinned{e.root, e.file};
  }
  return Fail(Error::Rephrase(ErrEscape().message() + ": " + Quote(path) + " ist kein geschützter Root",
                              ErrEscape()));
}

// File entries are left out although they have a root: that root is their parent directory, whose
// other files the entry does not cover.
std::vector<std::shared_ptr<const Root>> RootSet::Dirs() const {
  std::vector<std::shared_ptr<const Root>> out;
  for (const auto& e : entries_)
    if (e.root && e.file.empty()) out.push_back(e.root);
  return out;
}

Stamp StampFrom(const struct stat& st) {
  // The cast comes before the multiplication so that it is done in 64 bits: 5 s and 7 ns give
  // 5000000007.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size, ns(st.st_mtim),
               ns(st.st_ctim)};
}

namespace {

// f opened for reading, and its status, when it is a regular file.
Result<Fd> OpenForRead(const Pinned& f, struct stat* st) {
  auto opened = OpenRegular(f, O_RDONLY);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  // Taken from the opened descriptor, so the status describes the very file whose bytes are read
  // next.
  if (::fstat(fd.get(), st) != 0) return Fail(Error::FromErrno("stat", f.Path(), errno));
  if (!S_ISREG(st->st_mode)) return Fail(NotRegular(f.Path()));
  return fd;
}
}  // namespace

// An O_PATH handle needs no read permission on the file itself. Links beneath the root are
// followed as in ReadFile, so the two stamps can be compared.
Result<Stamp> StampOf(const Pinned& f) {
  Fd pin(OpenBeneath(f.root->fd(), f.rel, O_PATH, 0));
  if (pin.get() < 0) return Fail(MapOpenErr("open", f.Path(), errno));
  struct stat st {};
  if (::fstat(pin.get(), &st) != 0) return Fail(Error::FromErrno("stat", f.Path(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(f.Path()));
  return StampFrom(st);
}

Result<std::string> ReadFile(const Pinned& f, size_t limit) { return ReadFile(f, limit, nullptr); }

Result<std::string> ReadFile(const Pinned& f, size_t limit, Stamp* stamp) {
  struct stat st {};
  auto fd = OpenForRead(f, &st);
  if (!fd) return Fail(fd.error());
  // Filled in before reading, so it is set even when the read then fails or exceeds the limit.
  if (stamp) *stamp = StampFrom(st);
  auto out = fs::ReadToEnd(fd->get(), f.Path(), static_cast<size_t>(st.st_size), limit);
  if (!out && out.error().Is(Errc::kTooLarge)) return Fail(ErrTooLarge());
  return out;
}

// Unlike StampOf this opens the file with O_RDONLY, so it also fails when the file may not be
// read.
Result<struct stat> StatRegular(const Pinned& f) {
  struct stat st {};
  auto fd = OpenForRead(f, &st);
  if (!fd) return Fail(fd.error());
  return st;
}

// st_mode still carries the file type; WriteNew masks it, so 0100755 becomes 0755.
Owner OwnerOf(const struct stat& st) { return Owner{st.st_uid, st.st_gid, st.st_mode}; }

namespace {

// if_new: the owner of a file that did not exist; unset, its directory's owner and mode.
Status Replace(const Pinned& f, std::string_view content, mode_t mode, const Owner* if_new) {
  std::string base;
  auto dfd = OpenParent(f, &base);
  if (!dfd) return Fail(dfd.error());
  Fd dir(*dfd);
  const std::string path = f.Path();
  struct stat st {};
  Owner owner{};
  // AT_SYMLINK_NOFOLLOW looks at the name itself, as the rename below replaces the name and not a
  // link's target.
  if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link's own permission bits are always 0777 on Linux and say nothing, so the caller's
      // mode is used with the link's owner.
      owner = Owner{st.st_uid, st.st_gid, mode};
    } else if (S_ISREG(st.st_mode)) {
      owner = Owner{st.st_uid, st.st_gid, st.st_mode};
    } else {
      return Fail(NotRegular(path));
    }
  } else if (errno == ENOENT && if_new) {
    owner = *if_new;
  } else if (errno == ENOENT) {
    auto o = DirOwner(dir.get(), mode, path);
    if (!o) return Fail(o.error());
    owner = *o;
  } else {
    return Fail(Error::FromErrno("stat", path, errno));
  }
  // The temporary file lies in the target's directory, so the rename stays on one file system and
  // swaps the content in a single step.
  const std::string tmp = TempName(base);
  if (auto s = WriteNew(dir.get(), tmp, content, owner, path); !s) return s;
  // A plain rename replaces whatever the name is now (a link is replaced, never followed).
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), base.c_str()) != 0) {
    // Saved before the unlink can overwrite it.
    int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return Fail(Error::FromErrno("rename", path, err));
  }
  return Ok();
}

// Writes under the final name directly, so a taken name fails with EEXIST from O_EXCL. mode counts
// only when owner is null.
Status Create(const Pinned& f, std::string_view content, mode_t mode, const Owner* owner) {
  std::string base;
  auto dfd = OpenParent(f, &base);
  if (!dfd) return Fail(dfd.error());
  Fd dir(*dfd);
  if (owner) return WriteNew(dir.get(), base, content, *owner, f.Path());
  auto o = DirOwner(dir.get(), mode, f.Path());
  if (!o) return Fail(o.error());
  return WriteNew(dir.get(), base, content, *o, f.Path());
}

}  // namespace

Status WriteFile(const Pinned& f, std::string_view content, mode_t mode) {
  return Replace(f, content, mode, nullptr);
}

Status WriteFile(const Pinned& f, std::string_view content, const Owner& if_new) {
  // if_new.mode also applies when a link is replaced; its uid and gid apply only when the name is
  // missing.
  return Replace(f, content, if_new.mode, &if_new);
}

Status CreateNew(const Pinned& f, std::string_view content, mode_t mode) {
  return Create(f, content, mode, nullptr);
}

Status CreateNew(const Pinned& f, std::string_view content, const Owner& owner) {
  return Create(f, content, owner.mode, &owner);
}

Status RenameNoReplace(const Pinned& from, const Pinned& to) {
  std::string bf, bt;
  auto df = OpenParent(from, &bf);
  if (!df) return Fail(df.error());
  Fd dirf(*df);
  auto dt = OpenParent(to, &bt);
  if (!dt) return Fail(dt.error());
  Fd dirt(*dt);
  // The kernel checks for the target and renames in one step, so nothing can appear in between as
  // it could after a call to Exists. A move between file systems fails with EXDEV.
  if (::renameat2(dirf.get(), bf.c_str(), dirt.get(), bt.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(Error::FromErrno("rename " + from.Path(), to.Path(), errno));
  return Ok();
}

Status Remove(const Pinned& f) {
  std::string base;
  auto dfd = OpenParent(f, &base);
  if (!dfd) return Fail(dfd.error());
  Fd dir(*dfd);
  if (::unlinkat(dir.get(), base.c_str(), 0) != 0) {
    int err = errno;
    // Linux answers EISDIR when unlinkat meets a directory. The second try removes it only if it
    // is empty; otherwise the first error is reported.
    if (err == EISDIR && ::unlinkat(dir.get(), base.c_str(), AT_REMOVEDIR) == 0) return Ok();
    return Fail(Error::FromErrno("remove", f.Path(), err));
  }
  return Ok();
}

Result<bool> Exists(const Pinned& f) {
  std::string base;
  auto dfd = OpenParent(f, &base);
  if (!dfd) {
    // A missing parent directory means the file is missing too. Other failures, such as an escape,
    // stay errors, and a dangling link counts as existing.
    if (dfd.error().IsNotFound()) return false;
    return Fail(dfd.error());
  }
  Fd dir(*dfd);
  struct stat st {};
  if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("stat", f.Path(), errno));
}

}  // namespace wm::safeio
