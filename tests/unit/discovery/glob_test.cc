/*
 * Tests three path questions: whether a name matches one of a list of globs, whether something
 * below a directory still could, and whether a path is an agent's configuration file. Names and
 * globs are compared element by element, where "**" spans any number of elements, including none.
 * Tables hold the rules, and one test uses large inputs to bound the running time.
 */
#include "discovery/glob.h"

#include <gtest/gtest.h>

namespace wm::discovery {
namespace {

TEST(MatchMemoryGlob, Cases) {
  using G = std::vector<std::string>;
  struct {
    const char* name;
    G globs;
    bool match;
  } cases[] = {
      {"memory", {"**/memory/**"}, true},
      {"memory/a.md", {"**/memory/**"}, true},
      {"projects/p/memory/sub/a.md", {"**/memory/**"}, true},
      {"projects/p/memoryx/a.md", {"**/memory/**"}, false},
      {"a.md", {"**/memory/**"}, false},
      {"settings.json", {"settings.json"}, true},
      {"a/settings.json", {"settings.json"}, false},
      {"a/b/c", {"**"}, true},
      {"", {"**"}, false},
      {"///", {"**"}, false},
      {"rules/x.md", {"/rules/**/"}, true},
      {"\\rules\\x.md", {"rules/**"}, true},
      {"rules/x.md", {"\\rules\\**"}, true},
      {"a.md", {"**/*.md"}, true},
      {"x/y/a.md", {"**/*.md"}, true},
      {"x/y/a.txt", {"**/*.md"}, false},
      {"p/x.memory.md", {"**/AGENTS.md", "**/*.memory.md"}, true},
      {"x/a/y/z/b", {"**/a/**/b"}, true},
      {"a/b", {"**/a/**/b"}, true},
      {"b/a", {"**/a/**/b"}, false},
      {"a//b", {"a/*/b"}, true},
      // Shell patterns within one element.
      {"bx.md", {"[a-c]?.md"}, true},
      {"dx.md", {"[a-c]?.md"}, false},
      {"d", {"[^a-c]*"}, true},
      {"a", {"[^a-c]*"}, false},
      // A backslash separates elements in names and globs alike, so it never quotes.
      {"a.md", {"\\*.md"}, true},
      {"]x", {"[\\]]x"}, false},
      {"xaybzc", {"*a*b*c"}, true},
      {"xaybz", {"*a*b*c"}, false},
      {"é.md", {"?.md"}, true},
      {"é.md", {"[à-ü].md"}, true},
      {"e.md", {"[à-ü].md"}, false},
      {"a*b", {"a[*]b"}, true},
      // Malformed patterns match nothing; the other globs of the list still count.
      {"[a", {"[a"}, false},
      {"a", {"[a"}, false},
      {"]a", {"[]a]"}, false},
      {"a", {"[a-]"}, false},
      {"x/[z", {"**/[z"}, false},
      {"a", {"[^]"}, false},
      {"a.md", {"[", "*.md"}, true},
      {"a", {"", "/"}, false},
      {"a", {}, false},
  };
  for (const auto& c : cases) {
    // The check for an empty list comes first because globs[0] must not be read when there is no
    // element.
    EXPECT_EQ(MatchMemoryGlob(c.name, c.globs), c.match)
        << c.name << " against " << (c.globs.empty() ? "(none)" : c.globs[0]);
  }
}

// True means that some path below the directory could still match. For "a" and the glob "a/b" one
// element is left over, so yes; for "a/b" the directory uses up the whole glob, so no.
TEST(GlobSet, MayMatchBelow) {
  struct {
    const char* dir;
    std::vector<std::string> globs;
    bool may;
  } cases[] = {
      {"rules/build", {"**/rules/**"}, true},
      {"build", {"**/*.md"}, true},
      {"rules/build", {"rules/**"}, true},
      {"build", {"rules/**"}, false},
      {"build", {"settings.json"}, false},
      {"a/b", {"a/b"}, false},  // the directory itself, nothing below it
      {"a", {"a/b"}, true},
      {".", {"settings.json"}, true},
      {"x", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobSet(c.globs).MayMatchBelow(c.dir), c.may) << c.dir;
}

// Backtracking through every split would run for hours here; the test's time-out catches that.
TEST(MatchMemoryGlob, HostilePatternsStayLinear) {
  // One element of 4000 characters strains "*" within an element, while the 2000 short elements of
  // deep strain "**" across them.
  std::string name(4000, 'a');
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "a/";
  EXPECT_FALSE(MatchMemoryGlob(name, {"*a*a*a*a*a*a*a*a*a*b"}));
  EXPECT_FALSE(MatchMemoryGlob(deep + "c", {"**/a/**/a/**/a/**/a/**/b"}));
  // The same glob and the same depth as before with only the last element changed, which shows
  // that the mismatch above came from that element and not from a limit on length.
  EXPECT_TRUE(MatchMemoryGlob(deep + "b", {"**/a/**/a/**/a/**/a/**/b"}));
}

TEST(IsAgentConfigPath, Cases) {
  // Case is ignored and backslashes separate elements too. Some names count only in their place:
  // config.toml does under .codex but not directly in /p. "hook" within a name is not enough
  // either, as hook-ideas.md shows, and a name that is not valid UTF-8 simply gives false.
  struct {
    const char* path;
    bool config;
  } cases[] = {
      {"/h/.claude/settings.json", true},
      {"/h/.claude/Settings.Local.JSON", true},
      {"/h/.claude/setup.mjs", true},
      {"/p/.cursor/rules/style.mdc", true},
      {"C:\\Users\\u\\.cursor\\rules\\x", true},
      {"/p/.git/hooks.sample", true},
      {"/p/HOOK.sh", true},
      {"/p/allowlist.txt", true},
      {"/p/permissions.md", true},
      {"/p/.vscode/mcp.json", true},
      {"/h/.claude.json", true},
      {"/h/.codex/config.toml", true},
      {"/h/.codeium/windsurf/mcp_config.json", true},
      {"/p/config.toml", false},
      {"/p/CLAUDE.md", false},
      {"/p/notes/hook-ideas.md", false},
      {"/p/settings.yaml", false},
      {"/p/\xff\xfe.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAgentConfigPath(c.path), c.config) << c.path;
}

}  // namespace
}  // namespace wm::discovery
