#include "discovery/projects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "discovery/scope.h"
#include "testutil.h"

namespace wm::discovery {
namespace {

namespace stdfs = std::filesystem;

// The ".claude/projects" entry name Claude Code gives a working directory.
std::string EntryName(const std::string& cwd) {
  std::string n = cwd;
  std::replace(n.begin(), n.end(), '/', '-');
  return n;
}

// Writes a file, creating its directories.
void Put(const std::string& path, std::string_view content = "x") {
  test::MkdirAll(stdfs::path(path).parent_path().string());
  test::WriteFile(path, content);
}

std::vector<std::string> Paths(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.Path);
  return out;
}

class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home/u";
    test::MkdirAll(home_ + "/.claude/projects");
  }
  // Records that Claude Code was used in cwd (which need not exist).
  void UsedIn(const std::string& cwd) { test::MkdirAll(home_ + "/.claude/projects/" + EntryName(cwd)); }
  std::vector<std::string> Cwds() { return Paths(DiscoverAllProjectCwdsIn({home_}, false)); }
  std::vector<std::string> Siblings() { return Paths(DiscoverSiblingProjectsIn({home_}, false)); }

  test::TempDir dir_;
  std::string home_;
};

TEST_F(Projects, DecodeTriesSlashBeforeDashAndPrunesMissingPrefixes) {
  std::set<std::string> dirs = {"/h",     "/h/u",     "/h/u/src", "/h/u/src/my-app",
                                "/h/u/a", "/h/u/a/b", "/h/u/a-b"};
  size_t calls = 0;
  auto is_dir = [&](const std::string& p) {
    ++calls;
    return dirs.contains(p);
  };
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"-h-u-src-my-app", "/h/u/src/my-app"},  // /h/u/src/my/app does not exist
      {"-h-u-a-b", "/h/u/a/b"},                // both readings exist: "/" wins
      {"-h-u-nothing-here", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"h-u", "/h/u"},  // no leading dash to remove
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeProjectCwd(c.name, is_dir), c.want) << c.name;

  // 60 dashes below a missing directory: a handful of tests, not 2^59 readings.
  calls = 0;
  std::string hostile = "-nope";
  for (int i = 0; i < 60; ++i) hostile += "-x";
  EXPECT_EQ(DecodeProjectCwd(hostile, is_dir), std::nullopt);
  EXPECT_LT(calls, 200u);
  // Every directory exists (a link to "."), only no full reading does: the budget ends the search.
  calls = 0;
  std::string loop = "-a";
  for (int i = 0; i < 60; ++i) loop += "-a";
  loop += "-zz";
  auto all_but_leaf = [&](const std::string& p) { return ++calls, !p.ends_with("zz"); };
  EXPECT_EQ(DecodeProjectCwd(loop, all_but_leaf, 500), std::nullopt);
  EXPECT_LE(calls, 500u);
}

TEST_F(Projects, ProjectCwdsStayInTheHomeOrWithItsUser) {
  const std::string app = home_ + "/src/my-app";
  test::MkdirAll(app);
  UsedIn(app);
  UsedIn(home_ + "/.claude/inner");  // reserved
  test::MkdirAll(home_ + "/.claude/inner");
  UsedIn(home_ + "/gone");
  // A link in the home that points out of it is never followed there.
  const std::string outside = dir_ / "outside";
  test::MkdirAll(outside);
  stdfs::create_directory_symlink(outside, home_ + "/escape");
  UsedIn(home_ + "/escape");
  // A link to a directory inside the home resolves to that directory, found once.
  stdfs::create_directory_symlink(app, home_ + "/alias");
  UsedIn(home_ + "/alias");
  // A shared directory outside the home, as any user can name it ("-tmp").
  const std::string shared = dir_ / "shared";
  test::MkdirAll(shared);
  ::chmod(shared.c_str(), 01777);
  UsedIn(shared);
  EXPECT_EQ(Cwds(), std::vector<std::string>{app});

  auto found = DiscoverAllProjectCwdsIn({home_, home_}, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].AgentID, "claude-code-project");
  EXPECT_EQ(found[0].Label, "Claude Code (Projekt-cwd)");
  EXPECT_EQ(found[0].Root, app);
  EXPECT_EQ(found[0].Globs->back(), "**/*.md");
  EXPECT_FALSE(found[0].Uncurated);
}

TEST_F(Projects, DirectoriesOutsideTheHomeCountOnlyWhenTheUserOwnsThemAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
  const uid_t user = 54321;
  ASSERT_EQ(::chown(home_.c_str(), user, user), 0);
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    bool found;
  } cases[] = {
      {"mine", user, 0755, true},
      {"foreign", 0, 0755, false},
      {"open", user, 0777, false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    const std::string d = dir_ / ("data/" + c.name);
    test::MkdirAll(d);
    ASSERT_EQ(::chown(d.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    UsedIn(d);
    if (c.found) want.push_back(d);
  }
  EXPECT_EQ(Cwds(), want);
}

TEST_F(Projects, SiblingsNextToProjectsWithInstructionFiles) {
  const std::string code = home_ + "/code";
  test::MkdirAll(code + "/proj");
  UsedIn(code + "/proj");
  Put(code + "/proj/CLAUDE.md", "x");
  Put(code + "/other/a/b/AGENTS.md", "x");            // three levels down
  Put(code + "/deps/node_modules/CLAUDE.md", "x");    // only in a dependency directory
  Put(code + "/deep/1/2/3/4/5/6/CLAUDE.md", "x");     // six levels down: too deep
  Put(code + "/edge/1/2/3/4/5/.windsurfrules", "x");  // five levels down
  Put(code + "/plain/README.md", "x");
  Put(code + "/Dropbox/CLAUDE.md", "x");
  stdfs::create_directory_symlink(dir_ / "elsewhere", code + "/link");
  Put(dir_ / "elsewhere/CLAUDE.md", "x");
  // A project directly in the home has the home as its parent: never a scan root.
  test::MkdirAll(home_ + "/top");
  UsedIn(home_ + "/top");
  Put(home_ + "/loose/CLAUDE.md", "x");
  EXPECT_EQ(Siblings(), (std::vector<std::string>{code + "/edge", code + "/other", code + "/proj"}));

  auto found = DiscoverSiblingProjectsIn({home_}, false);
  EXPECT_EQ(found[0].AgentID, "claude-code-sibling");
  EXPECT_EQ(found[0].Label, "Projekt (Dateisystem-Scan)");
  EXPECT_EQ(found[0].Globs->size(), 9u);
}

TEST_F(Projects, NestedScanRootsKeepTheOuterProjectAndTheListIsCut) {
  const std::string code = home_ + "/code";
  test::MkdirAll(code + "/a/b/p");
  UsedIn(code + "/a/b/p");  // scan root code/a/b
  test::MkdirAll(code + "/q");
  UsedIn(code + "/q");  // scan root code
  Put(code + "/a/b/CLAUDE.md", "x");
  Put(code + "/a/b/p/CLAUDE.md", "x");
  EXPECT_EQ(Siblings(), std::vector<std::string>{code + "/a"});

  for (int i = 0; i < 210; ++i) Put(code + "/m" + std::to_string(1000 + i) + "/GEMINI.md", "x");
  EXPECT_EQ(Siblings().size(), kMaxSiblings);
}

TEST_F(Projects, SignatureFollowsTheScanRootsTopLevel) {
  const std::string code = home_ + "/code";
  Put(code + "/proj/sub/deeper/CLAUDE.md", "v1");
  UsedIn(code + "/proj");
  const std::string s0 = SiblingScanSignatureIn({home_});
  EXPECT_EQ(s0.size(), 64u);
  EXPECT_EQ(SiblingScanSignatureIn({home_}), s0);
  // An edit two levels deep is not seen.
  Put(code + "/proj/sub/deeper/CLAUDE.md", "v2");
  EXPECT_EQ(SiblingScanSignatureIn({home_}), s0);
  // A new project is.
  test::MkdirAll(code + "/new");
  const std::string s1 = SiblingScanSignatureIn({home_});
  EXPECT_NE(s1, s0);
  // A new scan root is too.
  test::MkdirAll(home_ + "/work/x");
  UsedIn(home_ + "/work/x");
  EXPECT_NE(SiblingScanSignatureIn({home_}), s1);
}

TEST_F(Projects, GlobsNameTheInstructionFilesOrAllMarkdown) {
  const std::string p = home_ + "/code/p";
  for (bool all_md : {false, true}) {
    Found f{kSiblingAgentID, "", p, p, ProjectGlobs(all_md), false};
    auto gate = Gate({}, {f}, true, {});
    struct Case {
      std::string rel;
      bool plain, all;
    } cases[] = {
        {"CLAUDE.md", true, true},
        {"docs/AGENTS.md", true, true},
        {".cursorrules", true, true},
        {".vscode/tasks.json", true, true},
        {"sub/.mcp.json", true, true},
        {"mcp.json", true, true},
        {"README.md", false, true},
        {"src/main.cc", false, false},
        {"node_modules/x/CLAUDE.md", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(gate(p + "/" + c.rel), all_md ? c.all : c.plain) << c.rel << all_md;
  }
}

}  // namespace
}  // namespace wm::discovery
