#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/error.h"
#include "protect/safeio.h"
#include "testutil.h"

namespace wm::safeio {
namespace {

namespace stdfs = std::filesystem;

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
    auto w = WriteFile(root_, c.path, "PWNED", 0600);
    ASSERT_FALSE(w) << c.path;
    EXPECT_TRUE(w.error().Is(Errc::kEscape)) << c.path << ": " << w.error().message();
  }
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
  EXPECT_FALSE(stdfs::exists(outside_ + "/PWNED"));
  auto r = ReadFile(root_, root_ + "/../outside/secret", kMaxFileSize);
  EXPECT_EQ(r.error().message(), "safeio: Pfad verlässt den geschützten Root: \"" + root_ +
                                     "/../outside/secret\" liegt nicht unterhalb von \"" + root_ + "\"");
  // Removing through a directory link out of the root is refused too.
  EXPECT_TRUE(Remove(root_, root_ + "/dirlink/secret").error().Is(Errc::kEscape));
  EXPECT_TRUE(stdfs::exists(outside_ + "/secret"));
}

TEST_F(SafeIO, LinksInsideRootAreFollowed) {
  stdfs::create_symlink("CLAUDE.md", root_ + "/sub/../alias.md");
  stdfs::create_symlink("../CLAUDE.md", root_ + "/sub/up.md");
  EXPECT_EQ(ReadFile(root_, root_ + "/alias.md", kMaxFileSize).value(), "memory");
  EXPECT_EQ(ReadFile(root_, root_ + "/sub/up.md", kMaxFileSize).value(), "memory");
}

TEST_F(SafeIO, SymlinkedRootIsRefused) {
  stdfs::create_directory_symlink(root_, dir_ / "rootlink");
  auto r = ReadFile(dir_ / "rootlink", dir_ / "rootlink/CLAUDE.md", kMaxFileSize);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kBaseSymlink));
  EXPECT_EQ(r.error().message(),
            "safeio: geschützte Basis ist ein Symlink (unsicher): \"" + (dir_ / "rootlink") + "\"");
  EXPECT_TRUE(WriteFile(dir_ / "rootlink", dir_ / "rootlink/x", "x", 0600).error().Is(Errc::kBaseSymlink));
}

TEST_F(SafeIO, SwappedLinkBetweenCallsIsCaught) {
  std::string p = root_ + "/CLAUDE.md";
  ASSERT_TRUE(ReadFile(root_, p, kMaxFileSize));
  ASSERT_EQ(unlink(p.c_str()), 0);
  stdfs::create_symlink(outside_ + "/secret", p);
  EXPECT_TRUE(ReadFile(root_, p, kMaxFileSize).error().Is(Errc::kEscape));
  EXPECT_TRUE(WriteFile(root_, p, "restored", 0600).error().Is(Errc::kEscape));
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
  // A directory on the way swapped for a link.
  stdfs::remove_all(root_ + "/sub");
  stdfs::create_directory_symlink(outside_, root_ + "/sub");
  EXPECT_TRUE(WriteFile(root_, root_ + "/sub/secret", "x", 0600).error().Is(Errc::kEscape));
  EXPECT_EQ(test::ReadFile(outside_ + "/secret"), "SECRET");
}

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
  EXPECT_EQ(big.error().message(), "safeio: Datei überschreitet Größen-Limit");
}

TEST_F(SafeIO, SpecialFilesAreNotReadOrWritten) {
  std::string fifo = root_ + "/fifo.md";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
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
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(in, fifo.c_str(), IN_OPEN), 0);
  EXPECT_TRUE(ReadFile(root_, fifo, kMaxFileSize).error().Is(Errc::kNotRegular));
  EXPECT_TRUE(WriteFile(root_, fifo, "x", 0600).error().Is(Errc::kNotRegular));
  char buf[4096];
  EXPECT_EQ(::read(in, buf, sizeof buf), -1) << "the FIFO was opened";
  ::close(in);
}

// A write cut short (here by the file-size limit, the way a kill stops it at a page boundary)
// leaves the new bytes over the old ones, never an emptied or cut-short file.
TEST_F(SafeIO, InterruptedOverwriteKeepsTheRestOfTheOldContent) {
  const std::string path = root_ + "/big.md";
  const std::string old_content(100000, 'o'), new_content(50000, 'n');
  test::WriteFile(path, old_content);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(WriteFile(root_, path, new_content, 0600) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 1) << "the write was not cut short";
  EXPECT_EQ(test::ReadFile(path), new_content.substr(0, 20000) + old_content.substr(20000));
  // Uncut, a shorter content replaces a longer one exactly.
  ASSERT_TRUE(WriteFile(root_, path, "short", 0600));
  EXPECT_EQ(test::ReadFile(path), "short");
}

TEST_F(SafeIO, RenameAndExistsStayInside) {
  ASSERT_TRUE(Rename(root_, root_ + "/CLAUDE.md", root_ + "/sub/moved.md"));
  EXPECT_TRUE(Exists(root_, root_ + "/sub/moved.md").value());
  EXPECT_FALSE(Exists(root_, root_ + "/CLAUDE.md").value());
  EXPECT_TRUE(Rename(root_, root_ + "/sub/moved.md", outside_ + "/x").error().Is(Errc::kEscape));
}

}  // namespace
}  // namespace wm::safeio
