/*
 * Checks file access confined to a protected root, using a fresh root directory with a sibling
 * directory that holds a secret. Most tests go through small wrappers that open the root, pin the
 * path below it and then call the library, so each call sees the directory tree as it is at that
 * moment. Others keep a Root or RootSet open across changes to show that the opened directory, not
 * its name, decides where reads and writes land. After hostile links have been planted, the secret
 * is read back through plain test helpers to prove it unchanged.
 */
#include "protect/safeio.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "core/error.h"
#include "testutil.h"

namespace wm::safeio {
namespace {

namespace stdfs = std::filesystem;

// The root opened now and path below it: what a round does once per root, here per call.
Result<Pinned> PinNow(const std::string& root, const std::string& path) {
  // Opening the root and pinning the path can each fail, and the caller gets that error unchanged.
  // This is how a linked root shows up as kBaseSymlink and a path outside as kEscape in the tests
  // below.
  auto r = Root::Open(root);
  if (!r) return Fail(r.error());
  return Beneath(*r, path);
}
Result<std::string> ReadFile(const std::string& root, const std::string& path, size_t limit) {
  auto f = PinNow(root, path);
  if (!f) return Fail(f.error());
  // The qualifier selects the library's function, which takes a pinned file, instead of this
  // wrapper of the same name.
  return safeio::ReadFile(*f, limit);
}
Status WriteFile(const std::string& root, const std::string& path, std::string_view content, mode_t mode) {
  auto f = PinNow(root, path);
  if (!f) return Fail(f.error());
  return safeio::WriteFile(*f, content, mode);
}
Status Remove(const std::string& root, const std::string& path) {
  auto f = PinNow(root, path);
  if (!f) return Fail(f.error());
  return safeio::Remove(*f);
}

struct stat Stat(const std::string& p) {
  // Uses lstat, so a symlink would be described itself and not its target. On failure the test is
  // marked failed and the zeroed struct is returned.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class SafeIO : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    test::MkdirAll(root_ + "/sub");
    test::MkdirAll(outside_);
    test::WriteFile(outside_ + "/secret", "SECRET");
    test::WriteFile(root_ + "/CLAUDE.md", "memory");
  }
  test::TempDir dir_;
  std::string root_, outside_;
};

TEST_F(SafeIO, ReadsAndWritesBelowRoot) {
  auto r = ReadFile(root_, root_ + "/CLAUDE.md", kMaxFileSize);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "memory");
  // The explicit length of 5 keeps the NUL byte, which would otherwise end the string after "bin";
  // the read back then proves that content is handled as bytes.
  ASSERT_TRUE(WriteFile(root_, root_ + "/sub/new.md", std::string("bin\0\xff", 5), 0600));
  EXPECT_EQ(test::ReadFile(root_ + "/sub/new.md"), std::string("bin\0\xff", 5));
  ASSERT_TRUE(Remove(root_, root_ + "/sub/new.md"));
  EXPECT_FALSE(stdfs::exists(root_ + "/sub/new.md"));
  auto missing = ReadFile(root_, root_ + "/nope.md", kMaxFileSize);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_TRUE(Remove(root_, root_ + "/nope.md").error().IsNotFound());
}

TEST_F(SafeIO, EveryWayOutIsAnEscape) {
  stdfs::create_symlink(outside_ + "/secret", root_ + "/abs-file.md");
  stdfs::create_symlink("../outside/secret", root_ + "/rel-file.md");
  stdfs::create_directory_symlink(outside_, root_ + "/dirlink");
  stdfs::create_symlink("/", root_ + "/sub/slash");
  // Covers absolute and relative links as the last element, links on the way, a path that climbs
  // out with "..", one that never was below the root, and the root itself, which Beneath also
  // counts as an escape.
  struct {
    std::string path;
  } cases[] = {
      {root_ + "/abs-file.md"},
      {root_ + "/rel-file.md"},
      {root_ + "/dirlink/secret"},
      {root_ + "/sub/slash/etc/passwd"},
      {root_ + "/../outside/secret"},
      {outside_ + "/secret"},
      {root_},
  };
  for (auto& c : cases) {
    auto r = ReadFile(root_, c.path, kMaxFileSize);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Is(Errc::kEscape)) << c.path << ": " << r.error().message();
    // A link as the last element is replaced by the written file; one on the way is an escape.
    auto w = WriteFile(root_, c.path, "PWNED", 0600);
    // Writes may succeed for abs-file.md and rel-file.md, where only the link is replaced.
    // symlink_status does not follow links, so a link still standing there would fail the check.
    if (w) {
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(c.path))) << c.path;
    } else {
      EXPECT_TRUE(w.error().Is(Errc::kEscape)) << c.path << ": " << w.error().message();
    }
  }
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
  EXPECT_FALSE(stdfs::exists(outside_ + "/PWNED"));
  auto r = ReadFile(root_, root_ + "/../outside/secret", kMaxFileSize);
  EXPECT_EQ(r.error().message(), "safeio: the path leads outside the protected root: \"" + root_ +
                                     "/../outside/secret\" is not below \"" + root_ + "\"");
  // Removing through a directory link out of the root is refused too.
  EXPECT_TRUE(Remove(root_, root_ + "/dirlink/secret").error().Is(Errc::kEscape));
  EXPECT_TRUE(stdfs::exists(outside_ + "/secret"));
}

// Being a link is no reason for refusal; where it ends is. The target of up.md climbs with "..",
// but from sub that leads to CLAUDE.md in the root and so stays inside.
TEST_F(SafeIO, LinksInsideRootAreFollowed) {
  stdfs::create_symlink("CLAUDE.md", root_ + "/sub/../alias.md");
  stdfs::create_symlink("../CLAUDE.md", root_ + "/sub/up.md");
  EXPECT_EQ(ReadFile(root_, root_ + "/alias.md", kMaxFileSize).value(), "memory");
  EXPECT_EQ(ReadFile(root_, root_ + "/sub/up.md", kMaxFileSize).value(), "memory");
}

TEST_F(SafeIO, SymlinkedRootIsRefused) {
  stdfs::create_directory_symlink(root_, dir_ / "rootlink");
  // The link points at a perfectly valid root and is still refused, for reading and writing alike,
  // because the base itself must not be a link.
  auto r = ReadFile(dir_ / "rootlink", dir_ / "rootlink/CLAUDE.md", kMaxFileSize);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kBaseSymlink));
  EXPECT_EQ(r.error().message(),
            "safeio: the protected base is a symlink (unsafe): \"" + (dir_ / "rootlink") + "\"");
  EXPECT_TRUE(WriteFile(dir_ / "rootlink", dir_ / "rootlink/x", "x", 0600).error().Is(Errc::kBaseSymlink));
}

TEST_F(SafeIO, SwappedLinkBetweenCallsIsCaught) {
  std::string p = root_ + "/CLAUDE.md";
  ASSERT_TRUE(ReadFile(root_, p, kMaxFileSize));
  ASSERT_EQ(unlink(p.c_str()), 0);
  stdfs::create_symlink(outside_ + "/secret", p);
  // The same path was readable a moment ago; the result of the earlier call must not carry over.
  // The write that follows succeeds because it replaces the link itself, leaving the secret alone.
  EXPECT_TRUE(ReadFile(root_, p, kMaxFileSize).error().Is(Errc::kEscape));
  ASSERT_TRUE(WriteFile(root_, p, "restored", 0600));
  EXPECT_EQ(test::ReadFile(p), "restored");
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
  // A directory on the way swapped for a link.
  stdfs::remove_all(root_ + "/sub");
  stdfs::create_directory_symlink(outside_, root_ + "/sub");
  EXPECT_TRUE(WriteFile(root_, root_ + "/sub/secret", "x", 0600).error().Is(Errc::kEscape));
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
}

// A file of exactly kMaxFileSize bytes is read in full, and one byte more gives an error instead
// of shortened content.
TEST_F(SafeIO, SizeLimitIsExact) {
  std::string p = root_ + "/big.md";
  test::WriteFile(p, std::string(kMaxFileSize, 'a'));
  auto ok = ReadFile(root_, p, kMaxFileSize);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxFileSize);
  test::WriteFile(p, std::string(kMaxFileSize + 1, 'a'));
  auto big = ReadFile(root_, p, kMaxFileSize);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(Errc::kTooLarge));
  EXPECT_EQ(big.error().message(), "safeio: the file exceeds the size limit");
}

TEST_F(SafeIO, SpecialFilesAreNotReadOrWritten) {
  std::string fifo = root_ + "/fifo.md";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
  // regression would hang the test.
  auto r = ReadFile(root_, fifo, kMaxFileSize);  // must not block
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kNotRegular));
  EXPECT_FALSE(WriteFile(root_, fifo, "x", 0600));
  stdfs::create_symlink("/dev/zero", root_ + "/zero.md");
  EXPECT_FALSE(ReadFile(root_, root_ + "/zero.md", kMaxFileSize));
}

// Opening a device node can act by itself, so nothing that is not a regular file is opened at
// all, not even to find out what it is (inotify reports every open of the FIFO's inode).
TEST_F(SafeIO, SpecialFilesAreNeverOpened) {
  std::string fifo = root_ + "/fifo.md";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The watch is set after mkfifo and before the calls, so it sees each open they make.
  // IN_NONBLOCK makes the read below return -1 when no event is queued, where it would otherwise
  // wait forever.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(in, fifo.c_str(), IN_OPEN), 0);
  EXPECT_TRUE(ReadFile(root_, fifo, kMaxFileSize).error().Is(Errc::kNotRegular));
  EXPECT_TRUE(WriteFile(root_, fifo, "x", 0600).error().Is(Errc::kNotRegular));
  char buf[4096];
  EXPECT_EQ(::read(in, buf, sizeof buf), -1) << "the FIFO was opened";
  ::close(in);
}

// A write cut short (here by the file-size limit, the way a kill stops it) leaves the old file
// whole: the new content goes into a new file that replaces the old name only once complete.
TEST_F(SafeIO, InterruptedWriteLeavesTheOldFileWhole) {
  const std::string path = root_ + "/big.md";
  const std::string old_content(100000, 'o'), new_content(50000, 'n');
  test::WriteFile(path, old_content);
  // The limit is set in a child because it holds for the whole process and would hamper later
  // writes. The child leaves through _exit, so it does not run the destructors and exit handlers
  // it shares with the test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The 50000 new bytes do not fit under 20000, so writing stops partway. With SIGXFSZ ignored
    // the write fails with an error instead of killing the child, and WriteFile can report it as
    // exit status 1.
    rlimit lim{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(WriteFile(root_, path, new_content, 0600) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 1) << "the write was not cut short";
  EXPECT_EQ(test::ReadFile(path), old_content);
  ASSERT_TRUE(WriteFile(root_, path, "short", 0600));
  EXPECT_EQ(test::ReadFile(path), "short");
  size_t n = 0;
  // Counts names that contain big.md anywhere, so a leftover with a prefix or suffix added to the
  // name would raise the count from 1 to 2.
  for (auto& e : stdfs::directory_iterator(root_))
    n += e.path().filename().string().find("big.md") != std::string::npos;
  EXPECT_EQ(n, 1u) << "a temporary file was left";
}

// The round opens a root once; a directory above or at the root swapped for a link afterwards
// changes nothing: reads and writes still reach the directory that was opened.
TEST_F(SafeIO, SwapAboveTheOpenedRootIsNotFollowed) {
  test::MkdirAll(dir_ / "top/proj");
  test::WriteFile(dir_ / "top/proj/CLAUDE.md", "memory");
  test::MkdirAll(dir_ / "victim/proj");
  // The directory is opened here, before the rename. Resolve later matches the old path as a name
  // only and reaches the opened directory, which by then lives under moved/proj.
  RootSet roots({dir_ / "top/proj"});
  stdfs::rename(dir_ / "top", dir_ / "moved");
  stdfs::create_directory_symlink(dir_ / "victim", dir_ / "top");
  auto f = roots.Resolve(dir_ / "top/proj/CLAUDE.md");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(safeio::ReadFile(*f, kMaxFileSize).value(), "memory");
  ASSERT_TRUE(safeio::WriteFile(*f, "restored", 0600));
  // A pin for a neighbouring file can be built from the root of a resolved one, and it lands in
  // the same opened directory.
  ASSERT_TRUE(safeio::CreateNew(Pinned{f->root, "NOTE.md"}, "x", 0644));
  EXPECT_EQ(test::ReadFile(dir_ / "moved/proj/CLAUDE.md"), "restored");
  EXPECT_TRUE(stdfs::exists(dir_ / "moved/proj/NOTE.md"));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "victim/proj"));
  // Opened now, the same path meets the link and is refused.
  EXPECT_TRUE(
      RootSet({dir_ / "top/proj"}).Resolve(dir_ / "top/proj/CLAUDE.md").error().Is(Errc::kBaseSymlink));
}

TEST_F(SafeIO, RootSetFindsTheLongestRootAndProtectedFiles) {
  test::MkdirAll(root_ + "/.claude");
  test::WriteFile(root_ + "/.claude/settings.json", "{}");
  test::WriteFile(dir_ / "single.md", "one");
  stdfs::create_directory_symlink(root_, dir_ / "rootlink");
  // A root that cannot be opened does not spoil the others: its error comes out when a path below
  // it is resolved. A single file as root pins its parent directory, but only for that file, so
  // other.md beside it is an escape.
  RootSet roots({root_, root_ + "/.claude", dir_ / "single.md", dir_ / "rootlink", dir_ / "missing"});
  struct {
    std::string path, root, rel;
    Errc err = {};
    bool not_found = false;
  } cases[] = {
      {root_ + "/CLAUDE.md", root_, "CLAUDE.md"},
      {root_ + "/.claude/settings.json", root_ + "/.claude", "settings.json"},
      {root_ + "/sub/../CLAUDE.md", root_, "CLAUDE.md"},
      {dir_ / "single.md", dir_.path(), "single.md"},
      {dir_ / "rootlink/CLAUDE.md", "", "", Errc::kBaseSymlink},
      {dir_ / "missing/x.md", "", "", {}, true},
      {dir_ / "other.md", "", "", Errc::kEscape},
      {outside_ + "/secret", "", "", Errc::kEscape},
      {root_, "", "", Errc::kNotRegular},
  };
  for (const auto& c : cases) {
    auto f = roots.Resolve(c.path);
    // An empty root marks a case that must fail. The settings.json case lies below two roots, and
    // the longer one wins, giving "settings.json" and not ".claude/settings.json". The root itself
    // gives kNotRegular here, unlike the escape Beneath reports.
    if (c.root.empty()) {
      ASSERT_FALSE(f) << c.path;
      if (c.not_found) {
        EXPECT_TRUE(f.error().IsNotFound()) << c.path << ": " << f.error().message();
      } else {
        EXPECT_TRUE(f.error().Is(c.err)) << c.path << ": " << f.error().message();
      }
      continue;
    }
    ASSERT_TRUE(f) << c.path << ": " << f.error().message();
    EXPECT_EQ(f->root->path(), c.root) << c.path;
    EXPECT_EQ(f->rel, c.rel) << c.path;
  }
  // Just root_ and its .claude count; the single file, the linked root and the missing one do not.
  EXPECT_EQ(roots.Dirs().size(), 2u);
}

// Root writes files into directories that users own: a replaced file keeps its owner and mode,
// a new one belongs to the directory's owner.
TEST_F(SafeIO, WrittenFilesKeepOwnerAndModeOrTakeTheDirectorys) {
  // Giving files to other ids needs the right to change owners, so this test has to run with such
  // privileges.
  ASSERT_EQ(::chown(root_.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chown((root_ + "/CLAUDE.md").c_str(), 1234, 1235), 0);
  // Comes after the chown, which can clear set-id bits. The replaced file keeps 0640 although 0600
  // is passed to WriteFile, and loses the leading 4; for a new file the passed mode counts.
  ASSERT_EQ(::chmod((root_ + "/CLAUDE.md").c_str(), 04640), 0);
  ASSERT_TRUE(WriteFile(root_, root_ + "/CLAUDE.md", "restored", 0600));
  auto st = Stat(root_ + "/CLAUDE.md");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1235u);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "no set-id bit is copied";
  ASSERT_TRUE(WriteFile(root_, root_ + "/fresh.md", "new", 0600));
  st = Stat(root_ + "/fresh.md");
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A hard link elsewhere keeps its bytes: the name is replaced, the old file is not written.
  ASSERT_EQ(::link((outside_ + "/secret").c_str(), (root_ + "/hard.md").c_str()), 0);
  ASSERT_TRUE(WriteFile(root_, root_ + "/hard.md", "PWNED", 0600));
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
  EXPECT_EQ(test::ReadFile(root_ + "/hard.md"), "PWNED");
}

TEST_F(SafeIO, NewFilesAndRenamesNeverTakeAnExistingName) {
  auto root = Root::Open(root_).value();
  stdfs::create_symlink(outside_ + "/secret", root_ + "/planted.md");
  // A link occupies the name as much as a file does, so creation fails with EEXIST instead of
  // writing through to the secret.
  EXPECT_TRUE(CreateNew(Pinned{root, "planted.md"}, "PWNED", 0600).error().IsErrno(EEXIST));
  EXPECT_TRUE(CreateNew(Pinned{root, "CLAUDE.md"}, "PWNED", 0600).error().IsErrno(EEXIST));
  EXPECT_TRUE(RenameNoReplace(Pinned{root, "CLAUDE.md"}, Pinned{root, "planted.md"}).error().IsErrno(EEXIST));
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
  EXPECT_EQ(test::ReadFile(root_ + "/CLAUDE.md"), "memory");
  // Only sub changes hands, so the owner found on n.md must come from the directory that directly
  // holds the file and not from the root.
  ASSERT_EQ(::chown((root_ + "/sub").c_str(), 4321, 4322), 0);
  ASSERT_TRUE(CreateNew(Pinned{root, "sub/n.md"}, "n", 0600));
  EXPECT_EQ(Stat(root_ + "/sub/n.md").st_uid, 4321u);
  ASSERT_TRUE(RenameNoReplace(Pinned{root, "sub/n.md"}, Pinned{root, "sub/m.md"}));
  EXPECT_TRUE(Exists(Pinned{root, "sub/m.md"}).value());
  EXPECT_FALSE(Exists(Pinned{root, "sub/n.md"}).value());
}

}  // namespace
}  // namespace wm::safeio
