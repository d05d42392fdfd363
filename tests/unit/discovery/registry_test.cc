/*
 * Checks the built-in agent registry, the merging of extra globs into it, and the search that
 * turns a registry and a list of home directories into found agent directories. The discovery
 * tests build a throwaway home on disk, run the search over it and compare a short text form of
 * the results, so both the set and the order of results are fixed. Real directories and symbolic
 * links are used, because the depth limit, link cycles and the border of the home depend on how
 * paths resolve. One test changes HOME for the whole process and has to put it back.
 */
#include "discovery/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "testutil.h"

namespace wm::discovery {
namespace {

namespace stdfs = std::filesystem;

using Globs = std::optional<std::vector<std::string>>;

// A compact form of a result for comparisons: "agent path-below-home root-below-home [u]".
std::vector<std::string> Brief(const std::vector<Found>& found, const std::string& home) {
  // Each path is cut by the length of home without a check that it starts with it, so callers may
  // only pass results found below that home. With home "/t/h", the path "/t/h/.cursor/rules"
  // becomes "/.cursor/rules".
  std::vector<std::string> out;
  for (const auto& f : found) {
    auto rel = [&](const std::string& p) { return p.substr(home.size()); };
    out.push_back(f.AgentID + " " + rel(f.Path) + " " + rel(f.Root) + (f.Uncurated ? " u" : ""));
  }
  return out;
}

// The order of the ids matters as well as the set: results come out in agent order, and the tests
// reach agents by index, such as 1 for claude-desktop and 13 for openai-codex. A new agent placed
// in the middle shifts those indexes.
TEST(Registry, DefaultIsTheBuiltInList) {
  Registry r = Default();
  std::vector<std::string> ids;
  for (const auto& a : r.Agents) ids.push_back(a.ID);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"claude-code", "claude-desktop", "openclaw-skills", "agent-skills",
                                      "openclaw", "cursor", "windsurf-codeium", "github-copilot", "cline",
                                      "aider", "continue", "ollama", "zed", "openai-codex", "gemini-cli"}));
  EXPECT_EQ(r.Version, 0);
  const Agent& desktop = r.Agents[1];
  EXPECT_EQ(desktop.Paths.Linux, std::vector<std::string>{".config/Claude"});
  EXPECT_EQ(desktop.Paths.Darwin, std::vector<std::string>{"Library/Application Support/Claude"});
  EXPECT_EQ(desktop.Paths.Windows, std::vector<std::string>{"AppData/Roaming/Claude"});
  // Each agent's user-level instruction, command and settings files.
  EXPECT_EQ(r.Agents[0].MemoryGlobs,
            (std::vector<std::string>{"**/memory/**", "settings.json", "settings.local.json", "setup.mjs",
                                      "CLAUDE.md", "commands/**", "agents/**", "skills/**"}));
  EXPECT_EQ(r.Agents[13].MemoryGlobs,
            (std::vector<std::string>{"**/AGENTS.md", "**/AGENTS.override.md", "config.toml", "prompts/**"}));
  r.Agents[0].MemoryGlobs.clear();  // each call returns a value of its own
  EXPECT_EQ(Default().Agents[0].MemoryGlobs.size(), 8u);
}

// Agent "a" starts with a duplicate "x", which the merge leaves alone. Of the four additions, "x"
// is already there, the empty glob is dropped and "y" goes in once, giving x, x, y. An override
// for an unknown id adds no agent.
TEST(Registry, MergeGlobOverrides) {
  Registry r;
  r.Agents.resize(3);
  r.Agents[0].ID = "a";
  r.Agents[0].MemoryGlobs = {"x", "x"};
  r.Agents[1].ID = "b";
  r.Agents[2].ID = "b";  // a repeated id: the later agent is extended
  auto merged = MergeGlobOverrides(r, {{"a", {"x", "", "y", "y"}}, {"b", {"z"}}, {"unknown", {"q"}}});
  EXPECT_EQ(merged.Agents[0].MemoryGlobs, (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_TRUE(merged.Agents[1].MemoryGlobs.empty());
  EXPECT_EQ(merged.Agents[2].MemoryGlobs, std::vector<std::string>{"z"});
  EXPECT_EQ(merged.Agents.size(), 3u);
}

// Homes are made inside a temporary directory of each test's own, so a sibling such as "outside"
// lies out of the home but still under the test's control.
class DiscoverTest : public ::testing::Test {
 protected:
  std::string Home(std::string_view name) {
    std::string h = dir_ / std::string(name);
    test::MkdirAll(h);
    return h;
  }
  test::TempDir dir_;
};

TEST_F(DiscoverTest, BuiltInRegistryOverOneHome) {
  std::string h = Home("h");
  test::MkdirAll(h + "/.claude/projects/p/memory");
  test::MkdirAll(h + "/.claude/projects/q/memory/memory");  // a match is not searched further
  test::WriteFile(h + "/.claude/settings.json", "{}");
  test::MkdirAll(h + "/.openclaw/skills/s1");
  test::MkdirAll(h + "/.cursor/rules");
  test::MkdirAll(h + "/.codeium/cache");  // neither "memories" nor "windsurf"
  test::MkdirAll(h + "/.gemini");
  test::WriteFile(h + "/.aider", "a plain file is no agent directory");
  // A home without agent directories adds nothing, even when it comes first in the list.
  std::string empty = Home("empty");

  auto found = DiscoverIn({empty, h}, Default());
  EXPECT_EQ(Brief(found, h), (std::vector<std::string>{
                                 "claude-code /.claude/projects/p/memory /.claude",
                                 "claude-code /.claude/projects/q/memory /.claude",
                                 "claude-code /.claude /.claude",
                                 "openclaw-skills /.openclaw/skills /.openclaw/skills",
                                 "openclaw /.openclaw /.openclaw",
                                 "cursor /.cursor/rules /.cursor",
                                 "cursor /.cursor /.cursor",
                                 "windsurf-codeium /.codeium /.codeium u",
                                 "gemini-cli /.gemini /.gemini",
                             }));
  // A result carries the whole glob list of its agent, not just the glob that led to it. The
  // uncurated one has no list at all, which differs from an empty list.
  EXPECT_EQ(found[0].Globs, Globs(Default().Agents[0].MemoryGlobs));
  EXPECT_EQ(found[7].Globs, std::nullopt);
}

TEST_F(DiscoverTest, DepthBoundAndLinkCycles) {
  std::string h = Home("h");
  test::MkdirAll(h + "/.codeium/1/2/3/4/5/6/memories");    // 7 levels below: found
  test::MkdirAll(h + "/.codeium/a/b/c/d/e/f/g/memories");  // 8 levels below: not
  // A cycle back to the agent directory and a fan of links to one directory: each directory is
  // searched once, however many ways lead to it.
  stdfs::create_directory_symlink(h + "/.codeium", h + "/.codeium/1/loop");
  test::MkdirAll(h + "/.codeium/fan");
  // Without the record of searched directories, 30 links that all lead back to fan would multiply
  // the paths by 30 per level, about 21.9 billion at seven levels.
  for (int i = 0; i < 30; ++i)
    stdfs::create_directory_symlink(h + "/.codeium/fan", h + "/.codeium/fan/l" + std::to_string(i));
  auto found = DiscoverIn({h}, Default());
  // Since a memories directory was found, .codeium itself is not reported as uncurated, unlike in
  // the test of the built-in registry.
  EXPECT_EQ(Brief(found, h),
            std::vector<std::string>{"windsurf-codeium /.codeium/1/2/3/4/5/6/memories /.codeium"});
}

// Links are never followed out of the home: neither an agent directory that is a link to another
// place nor a link to "/" inside one; an agent directory linked within the home is found under
// its resolved path.
TEST_F(DiscoverTest, LinksOutOfTheHomeAreNotFollowed) {
  std::string h = Home("h");
  test::MkdirAll(dir_ / "outside/projects/p/memory");
  stdfs::create_directory_symlink(dir_ / "outside", h + "/.claude");
  test::MkdirAll(h + "/.codeium/x");
  stdfs::create_directory_symlink("/", h + "/.codeium/x/root");
  // The link has a name the search looks for, but resolves outside the home. It therefore does not
  // count as a match, and the agent falls back to the uncurated entry for .codeium.
  stdfs::create_directory_symlink(dir_ / "outside/projects", h + "/.codeium/memories");
  test::MkdirAll(h + "/dotfiles/cursor/rules");
  stdfs::create_directory_symlink(h + "/dotfiles/cursor", h + "/.cursor");
  auto found = DiscoverIn({h}, Default());
  EXPECT_EQ(Brief(found, h), (std::vector<std::string>{"cursor /dotfiles/cursor/rules /dotfiles/cursor",
                                                       "cursor /dotfiles/cursor /dotfiles/cursor",
                                                       "windsurf-codeium /.codeium /.codeium u"}));
}

TEST_F(DiscoverTest, AtMostTwoHundredResults) {
  std::string h = Home("h");
  // Starting at 1000 gives every name four digits, so sorting by text equals sorting by number.
  // The first 200 names are then p1000 to p1199, which is why the last result below is p1199.
  for (int i = 0; i < 250; ++i) test::MkdirAll(h + "/.claude/p" + std::to_string(1000 + i) + "/memory");
  auto found = DiscoverIn({h}, Default());
  // This must be an ASSERT, as back() on an empty vector is undefined.
  ASSERT_EQ(found.size(), kMaxFound);
  EXPECT_EQ(found.back().Path, h + "/.claude/p1199/memory");
}

TEST_F(DiscoverTest, RegistryCannotPointOutsideTheHome) {
  std::string h = Home("h");
  test::MkdirAll(dir_ / "outside/x");
  test::MkdirAll(h + "/.tool/inner");
  Registry r;
  Agent escape;
  escape.ID = "escape";
  // The first path would reach the existing directory next to the home if ".." were honoured, so
  // an empty result here comes from the refusal and not from a missing target.
  escape.Paths.Linux = {"../outside", "/../../outside"};
  escape.MemoryGlobs = {"**"};
  Agent up;
  up.ID = "up";
  up.Paths.Linux = {".tool"};
  // The glob that climbs out yields nothing, while the one after it still works: a bad glob does
  // not disable its agent.
  up.MemoryGlobs = {"../outside/**", "inner/**"};
  Agent scoped;
  scoped.ID = "scoped";
  scoped.Paths.Linux = {".tool"};
  // The repeated "inner" gives one result and "missing" gives none.
  scoped.ScopeGlobs = {"inner", "inner", "missing"};
  r.Agents = {escape, up, scoped};
  // up and scoped both lead to .tool/inner. The agent listed first keeps it, so a directory is
  // reported once even across agents.
  auto found = DiscoverIn({h}, r);
  EXPECT_EQ(Brief(found, h), std::vector<std::string>{"up /.tool/inner /.tool"});
  // The scope-glob agent finds the same directory, which is already taken.
  r.Agents = {scoped};
  found = DiscoverIn({h}, r);
  EXPECT_EQ(Brief(found, h), std::vector<std::string>{"scoped /.tool/inner /.tool"});
  // A directory found through a scope glob carries no file globs.
  EXPECT_EQ(found[0].Globs, std::nullopt);
}

TEST_F(DiscoverTest, UserHomes) {
  std::string base = Home("home");
  test::MkdirAll(base + "/bob");
  test::MkdirAll(base + "/alice");
  test::WriteFile(base + "/file", "");
  stdfs::create_directory_symlink(base + "/bob", base + "/link");
  std::vector<std::string> want{"/root", base + "/alice", base + "/bob"};
  // The place of "/root" relative to the temporary directory depends on where that directory lies,
  // so the expected list is sorted here instead of being written in order.
  std::sort(want.begin(), want.end());
  // alice is both below the base and in the extra list but appears once. The empty entry, the
  // plain file and the link to bob are left out.
  EXPECT_EQ(UserHomesFrom(base, {"/root", "", base + "/alice"}), want);
  // A base that does not exist is no error: the extra homes remain, without the empty one.
  EXPECT_EQ(UserHomesFrom(base + "/missing", {"/x", ""}), std::vector<std::string>{"/x"});
}

TEST_F(DiscoverTest, DiscoverWithOverridesUsesHome) {
  std::string h = Home("h");
  test::MkdirAll(h + "/.codex/notes");
  const char* old = getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", h.c_str(), 1);
  auto found = DiscoverWithOverrides(Default(), {{"openai-codex", {"**/notes/**"}}});
  // HOME is restored before any check, and unset again if it was unset, so later tests in the same
  // process see the old environment.
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::vector<Found> mine;
  for (const auto& f : found) {
    // The search may also cover real homes of the machine. Keeping only roots below h makes the
    // result independent of them and meets the precondition of Brief.
    if (f.Root.starts_with(h + "/")) mine.push_back(f);
  }
  EXPECT_EQ(Brief(mine, h),
            (std::vector<std::string>{"openai-codex /.codex /.codex", "openai-codex /.codex/notes /.codex"}));
}

}  // namespace
}  // namespace wm::discovery
