/*
 * Runs the agent setup and the status line merge against a temporary home and checks the files on
 * disk afterwards. The fixture builds that home and, beside it, an outside directory with one
 * known file; tests plant links from the first to the second and then check that the second is
 * untouched. Files are compared by inode, mtime and owner as well as by content, so a rewrite with
 * equal bytes can still be noticed. The merge is also tested on plain strings, and its output is
 * fed to the policy screening.
 */
#include "cli/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "protect/diff.h"
#include "protect/policy.h"
#include "testutil.h"

namespace wm::setup {
namespace {

namespace stdfs = std::filesystem;

struct StatOf {
  ino_t ino;
  int64_t mtime_ns;
  uid_t uid;
  bool operator==(const StatOf&) const = default;
};

// Uses lstat, so a planted link is described itself and not its target. The time is joined into
// one number: 2 s and 5 ns become 2000000005. If lstat fails, the failure is recorded and zeroed
// fields come back, so the test runs on.
StatOf Lstat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_uid};
}

class Setup : public ::testing::Test {
 protected:
  // home_ and outside_ are siblings, so a write that follows a planted link lands where the victim
  // file and the entry count reveal it. The target user has the ids of the test process, which
  // lets these tests run without root.
  void SetUp() override {
    home_ = dir_ / "home";
    outside_ = dir_ / "outside";
    test::MkdirAll(home_);
    test::MkdirAll(outside_);
    test::WriteFile(outside_ + "/victim", "keep\n", 0600);
    user_ = TargetUser{home_, ::getuid(), ::getgid(), false};
  }
  std::string H(std::string_view rel) const { return home_ + "/" + std::string(rel); }

  test::TempDir dir_;
  std::string home_, outside_;
  TargetUser user_;
};

TEST_F(Setup, InstallsBothNamesAndASecondRunChangesNothing) {
  struct Case {
    std::string agent, tmpl, main, short_name;
  } cases[] = {
      {"claude", "templates/claude/commands/wyvernmoat.md", ".claude/commands/wyvernmoat.md",
       ".claude/commands/wm.md"},
      {"codex", "templates/codex/prompts/wyvernmoat.md", ".codex/prompts/wyvernmoat.md",
       ".codex/prompts/wm.md"},
      {"gemini", "templates/gemini/commands/wyvernmoat.toml", ".gemini/commands/wyvernmoat.toml",
       ".gemini/commands/wm.toml"},
      {"cursor", "templates/cursor/commands/wyvernmoat.md", ".cursor/commands/wyvernmoat.md",
       ".cursor/commands/wm.md"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(setup::Setup(c.agent, user_)) << c.agent;
    auto body = Template(c.tmpl);
    ASSERT_TRUE(body) << c.tmpl;
    EXPECT_EQ(test::ReadFile(H(c.main)), *body);
    EXPECT_EQ(test::ReadFile(H(c.short_name)), *body);
    EXPECT_EQ(Lstat(H(c.main)).uid, ::getuid());
    EXPECT_EQ(stdfs::status(H(c.main)).permissions() & stdfs::perms::all, stdfs::perms(0644));
    // Taken between the two runs. Equal inode and mtime afterwards mean the second run neither
    // replaced the file nor wrote the same bytes into it again.
    const auto before = Lstat(H(c.main)), short_before = Lstat(H(c.short_name));
    ASSERT_TRUE(setup::Setup(c.agent, user_));
    EXPECT_EQ(Lstat(H(c.main)), before) << c.agent;
    EXPECT_EQ(Lstat(H(c.short_name)), short_before) << c.agent;
  }
  // A changed file is put back; no temporary file is left beside it.
  test::WriteFile(H(".codex/prompts/wm.md"), "edited\n");
  ASSERT_TRUE(setup::Setup("codex", user_));
  EXPECT_EQ(test::ReadFile(H(".codex/prompts/wm.md")), *Template("templates/codex/prompts/wyvernmoat.md"));
  // Exactly two entries may remain, wyvernmoat.md and wm.md.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(H(".codex/prompts")), stdfs::directory_iterator()), 2);

  auto unknown = setup::Setup("vim", user_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unbekannter Agent: vim");
  // The templates only ever ask to display the numbers.
  EXPECT_NE(Template("templates/gemini/commands/wyvernmoat.toml")->find("!{wyvernmoat stats}"),
            std::string::npos);
  EXPECT_NE(
      Template("templates/claude/commands/wyvernmoat.md")->find("allowed-tools: Bash(wyvernmoat stats:*)"),
      std::string::npos);
}

TEST_F(Setup, PlantedLinksAreRefusedAndNothingOutsideTheHomeChanges) {
  // The link sits at a different depth in each case: the agent directory, a directory below it,
  // then either of the two destination files. Each case uses another agent because all share one
  // home, and a link left by one case must not decide the next.
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string agent;
  } cases[] = {
      {"agent directory", [&] { stdfs::create_directory_symlink(outside_, H(".codex")); }, "codex"},
      {"directory on the way",
       [&] {
         test::MkdirAll(H(".gemini"));
         stdfs::create_directory_symlink(outside_, H(".gemini/commands"));
       },
       "gemini"},
      {"destination",
       [&] {
         test::MkdirAll(H(".cursor/commands"));
         stdfs::create_symlink(outside_ + "/victim", H(".cursor/commands/wyvernmoat.md"));
       },
       "cursor"},
      {"short-name destination",
       [&] {
         test::MkdirAll(H(".claude/commands"));
         stdfs::create_symlink(outside_ + "/victim", H(".claude/commands/wm.md"));
       },
       "claude"},
  };
  for (const auto& c : cases) {
    c.plant();
    auto s = setup::Setup(c.agent, user_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message().find("refused"), std::string::npos) << s.error().message();
    EXPECT_EQ(test::ReadFile(outside_ + "/victim"), "keep\n") << c.name;
    // The one entry is the victim. Its content alone would not show a new file created through a
    // directory link; the count would.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside_), stdfs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(Setup, UnderSudoTheAgentDirectoryGoesToTheUserButNothingReachedByALink) {
  // Giving files to a foreign uid needs root, so an ordinary run skips the test instead of
  // failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TargetUser sudo{home_, 4242, 4343, true};
  test::MkdirAll(H(".claude/projects/p"));
  test::WriteFile(H(".claude/projects/p/old.jsonl"), "x");  // root's, not written by setup
  stdfs::create_symlink(outside_ + "/victim", H(".claude/link"));
  stdfs::create_directory_symlink(outside_, H(".claude/dirlink"));
  // A second name of a file that lies elsewhere (a hard link to a file of root's).
  ASSERT_EQ(::link((outside_ + "/victim").c_str(), H(".claude/hard").c_str()), 0);
  ASSERT_TRUE(setup::Setup("claude", sudo));
  // Ownership is read with lstat, so link and dirlink must themselves belong to 4242. The hard
  // link is left out on purpose: it shares its inode with the victim, and changing its owner would
  // break the uid check on the victim below.
  for (const char* rel :
       {".claude", ".claude/commands", ".claude/commands/wm.md", ".claude/commands/wyvernmoat.md",
        ".claude/projects", ".claude/projects/p/old.jsonl", ".claude/link", ".claude/dirlink"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(H(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 4242u) << rel;
    EXPECT_EQ(st.st_gid, 4343u) << rel;
  }
  EXPECT_EQ(Lstat(outside_ + "/victim").uid, 0u);
  EXPECT_EQ(Lstat(outside_).uid, 0u);
  EXPECT_EQ(test::ReadFile(outside_ + "/victim"), "keep\n");
}

TEST(StatusLine, MergeKeepsOtherKeysSortedAndNeverReplacesOne) {
  const std::string exe = "/usr/bin/wyvernmoat";
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // is text to write. Hence the double test here and the double dereference below.
  auto only = MergeStatusLine("", exe);
  ASSERT_TRUE(only && *only);
  EXPECT_EQ(**only,
            "{\n  \"statusLine\": {\n    \"command\": \"/usr/bin/wyvernmoat stats --statusline\",\n    "
            "\"type\": \"command\"\n  }\n}\n");
  // Keys arrive as z, model, hooks and leave as hooks, model, statusLine, z. Nested keys are
  // sorted too (a stays behind b only in the array-free sense of the input, not the output order
  // checked here).
  auto merged = MergeStatusLine(R"({"z":1,"model":"opus","hooks":{"b":[1,2],"a":true}})", exe);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ(**merged, R"({
  "hooks": {
    "b": [
      1,
      2
    ],
    "a": true
  },
  "model": "opus",
  "statusLine": {
    "command": "/usr/bin/wyvernmoat stats --statusline",
    "type": "command"
  },
  "z": 1
}
)");
  auto kept = MergeStatusLine(R"({"statusLine":{"type":"command","command":"mine"}})", exe);
  ASSERT_TRUE(kept);
  // Success with an empty inner value means nothing to write: the user's own status line wins.
  EXPECT_FALSE(*kept);
  // Input that does not parse, or parses to something other than an object, is an error, so a
  // caller has no text with which to overwrite the user's file.
  EXPECT_FALSE(MergeStatusLine("{not json", exe));
  EXPECT_FALSE(MergeStatusLine("[1,2]", exe));
  EXPECT_EQ(**MergeStatusLine("", ""), *MergeStatusLine("", "wyvernmoat"));
}

// The product's own entry in a protected settings file must not trip the deterministic checks.
TEST(StatusLine, OwnEntryPassesTheRuleFloor) {
  for (std::string before : {"", R"({"model":"opus"})"}) {
    auto after = MergeStatusLine(before, "/usr/bin/wyvernmoat");
    ASSERT_TRUE(after && *after);
    auto screening = policy::Screen(diff::Build("/home/u/.claude/settings.json", before, **after));
    EXPECT_FALSE(screening.MetaAttack);
    EXPECT_FALSE(screening.Floor.Matched) << screening.Floor.Rule;
  }
}

// The steps build on each other in one home: no .claude, an empty one, a written file, a broken
// file, then a link. Reordering them changes what each call finds.
TEST_F(Setup, StatusLineFileCases) {
  const std::string settings = H(".claude/settings.json");
  auto r = SetupStatusLine("/usr/bin/wyvernmoat", user_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, StatusLineResult::kNoClaude);
  EXPECT_FALSE(stdfs::exists(H(".claude")));

  test::MkdirAll(H(".claude"));
  ASSERT_EQ(SetupStatusLine("/usr/bin/wyvernmoat", user_), StatusLineResult::kWritten);
  EXPECT_NE(test::ReadFile(settings).find("stats --statusline"), std::string::npos);
  const auto written = Lstat(settings);
  // The path differs from the first call on purpose: an entry that already exists is kept even
  // when it names another executable.
  ASSERT_EQ(SetupStatusLine("/other/wyvernmoat", user_), StatusLineResult::kAlreadySet);
  EXPECT_EQ(Lstat(settings), written);

  test::WriteFile(settings, "{broken");
  EXPECT_FALSE(SetupStatusLine("/usr/bin/wyvernmoat", user_));
  EXPECT_EQ(test::ReadFile(settings), "{broken");

  // The settings file has to go first, since create_symlink fails on an existing name.
  stdfs::remove(settings);
  stdfs::create_symlink(outside_ + "/victim", settings);
  auto linked = SetupStatusLine("/usr/bin/wyvernmoat", user_);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(test::ReadFile(outside_ + "/victim"), "keep\n");
}

}  // namespace
}  // namespace wm::setup
