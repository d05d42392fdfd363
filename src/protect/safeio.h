#pragma once
// The confined file layer: every access to a protected file goes through a protected root that was
// opened once, without following a symbolic link anywhere on its way, and a path relative to that
// descriptor that never leaves it (no "..", no symbolic link out, no magic links). A directory that
// is swapped for a link after the root was opened changes nothing: the descriptor still names the
// directory that was opened.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wm::safeio {

// All protected files are read with this limit.
inline constexpr size_t kMaxFileSize = 10485760;

// The three errors callers test for (Error::Is(Errc::kTooLarge) etc.).
Error ErrTooLarge();
Error ErrEscape();
Error ErrBaseSymlink();

// A protected directory, opened once. Immutable and safe to share between tasks.
class Root {
 public:
  // Opens a clean absolute directory path with RESOLVE_NO_SYMLINKS: a link in any element of the
  // path fails with ErrBaseSymlink.
  static Result<std::shared_ptr<const Root>> Open(const std::string& path);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  friend class RootSet;
  Root(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;  // clean, absolute
  const int fd_;            // O_PATH | O_DIRECTORY
};

// A file below a root: the root and the file's path relative to it. rel is clean, not empty, and
// neither "." nor ".." nor below "..".
struct Pinned {
  std::shared_ptr<const Root> root;
  std::string rel;
  // The absolute path, for messages and keys; never opened by name.
  std::string Path() const;
};

// Finds the pinned form of a protected file's path; an error (ErrEscape) when no root holds it.
using Resolver = std::function<Result<Pinned>(const std::string& path)>;

// path (absolute) relative to root; ErrEscape when it is root itself or not below it.
Result<Pinned> Beneath(std::shared_ptr<const Root> root, const std::string& path);

// The protected roots of one round, each opened once. Paths are matched lexically: a file belongs
// to the longest root strictly above it; a protected path that is a file stands for itself and is
// reached through its directory. Add before sharing; after that the set is only read.
class RootSet {
 public:
  RootSet() = default;
  explicit RootSet(const std::vector<std::string>& paths) { Add(paths); }

  // Opens the paths not yet in the set. A path that cannot be opened keeps its error, which every
  // file below it then gets.
  void Add(const std::vector<std::string>& paths);
  // The pinned form of path; ErrEscape when no root of the set holds it.
  Result<Pinned> Resolve(const std::string& path) const;
  // A path of the set itself: a directory root with an empty rel, or a protected file. ErrEscape
  // when the set does not hold the path; the open's error when it failed.
  Result<Pinned> Lookup(const std::string& path) const;
  // The directory roots that could be opened, in the order they were added.
  std::vector<std::shared_ptr<const Root>> Dirs() const;

 private:
  struct Entry {
    std::string path;                  // clean, as protected
    std::shared_ptr<const Root> root;  // null when the open failed
    Error error;                       // the open's failure
    std::string file;                  // a protected file: its name in root (root is its directory)
  };
  std::vector<Entry> entries_;
};

// A hidden, unused name beside f that the watcher and the pipeline take for a runtime file.
Pinned TempSibling(const Pinned& f);

// What a regular file is at one moment: which file, how long, and when its content and its inode
// last changed. Every write and every rename gives the file a new ctime, and user space cannot set
// it back.
struct Stamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp StampFrom(const struct stat& st);
// How much older than the moment it was taken a file's ctime must be for its stamp to stand for
// its bytes: a write within the same timestamp tick as the look leaves ctime unchanged (the tick
// is a jiffy on most file systems, a second or two on some).
inline constexpr int64_t kRacyWindowNs = int64_t{2} * 1000000000;

// Reads the file; more than limit bytes fail with ErrTooLarge. Only regular files are read.
Result<std::string> ReadFile(const Pinned& f, size_t limit);
// The same, and *stamp says what was read (taken before the first byte).
Result<std::string> ReadFile(const Pinned& f, size_t limit, Stamp* stamp);
// The stamp of the file now, without opening it for reading (a link is followed as by ReadFile).
Result<Stamp> StampOf(const Pinned& f);
// Replaces the file's content: a new file with the content is renamed over the old name, so an
// interrupted write leaves the old content whole, and no existing file is ever written into (a
// hard link elsewhere keeps its bytes). The new file gets the owner and permission bits of the
// file it replaces; a file that did not exist gets the owner of its directory and mode. A link is
// replaced, never written through: no name below a root can send root's bytes to another file.
Status WriteFile(const Pinned& f, std::string_view content, mode_t mode);
// Who a new file belongs to, and its permission bits (only 0777 of them are ever set).
struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
// The owner and permission bits of a file's status.
Owner OwnerOf(const struct stat& st);
// WriteFile, and a file that did not exist gets the given owner and mode.
Status WriteFile(const Pinned& f, std::string_view content, const Owner& if_new);
// Writes content into a file that did not exist (never through a link, never over a name), owned
// by its directory's owner. EEXIST when the name is taken.
Status CreateNew(const Pinned& f, std::string_view content, mode_t mode);
// The same with the given owner and mode.
Status CreateNew(const Pinned& f, std::string_view content, const Owner& owner);
// Renames within one root; fails with EEXIST instead of replacing an existing name.
Status RenameNoReplace(const Pinned& from, const Pinned& to);
Status Remove(const Pinned& f);
// The status of a regular file, opened the way ReadFile opens it.
Result<struct stat> StatRegular(const Pinned& f);
// Whether the name exists (lstat semantics on the last element).
Result<bool> Exists(const Pinned& f);

}  // namespace wm::safeio
