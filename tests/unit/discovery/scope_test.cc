#include "discovery/scope.h"

#include <gtest/gtest.h>

namespace wm::discovery {
namespace {

using Strings = std::vector<std::string>;

Found Scope(std::string path, std::string root, std::optional<Strings> globs, bool uncurated = false) {
  return Found{"agent", "Agent", std::move(path), std::move(root), std::move(globs), uncurated};
}

TEST(Effective, CombinesCleansAndExcludes) {
  std::vector<Found> found = {Scope("/h/.claude/projects/p/memory/", "/h/.claude", Strings{"**/memory/**"}),
                              Scope("/h/.codeium", "/h/.codeium", std::nullopt, true),
                              Scope("/h/.cursor/rules", "/h/.cursor", Strings{"rules/**"}),
                              Scope("", "/h", std::nullopt)};
  Strings dirs = {"/p/b/", "", ".", "/p/b", "/p/a/../c", "/h/.claude"};
  Strings excludes = {"/h/.cursor/rules/", "/h"};  // a parent never removes its children
  EXPECT_EQ(Effective(dirs, found, true, excludes),
            (Strings{"/h/.claude", "/h/.claude/projects/p/memory", "/h/.codeium", "/p/b", "/p/c"}));
  EXPECT_EQ(Effective(dirs, found, false, excludes), (Strings{"/h/.claude", "/p/b", "/p/c"}));
}

TEST(Gate, Cases) {
  std::vector<Found> found = {
      Scope("/h/.claude/projects/p/memory", "/h/.claude", Strings{"**/memory/**"}),
      Scope("/h/.claude", "/h/.claude", Strings{"**/memory/**", "settings.json"}),
      Scope("/h/.codeium", "/h/.codeium", std::nullopt, true),
      Scope("/h/.openclaw/skills", "/h/.openclaw/skills", Strings{"**"}),
      Scope("/h/.tool/inner", "/h/.tool", std::nullopt),
      Scope("/h/.none", "/h/.none", Strings{}),
      Scope("/h/.gone", "/h/.gone", Strings{"**"}),
  };
  auto gate = Gate({"/p/proj", "/h/.claude/projects/other"}, found, true, {"/h/.gone/"});
  struct {
    const char* path;
    bool admitted;
  } cases[] = {
      {"/h/.claude/projects/p/memory/a.md", true},
      {"/h/.claude/projects/p/memory/../memory/a.md", true},
      {"/h/.claude/settings.json", true},
      {"/h/.claude/CLAUDE.md", false},
      {"/h/.claude/projects/p/notes.md", false},
      // The configured directory has no globs and wins as the longer scope.
      {"/h/.claude/projects/other/anything.txt", true},
      {"/h/.claude/projects/other/logs/x.md", false},
      {"/h/.claude/projects/p/memory/transcript.jsonl", false},
      {"/h/.claude/projects/p/memory/node_modules/a.md", false},
      {"/h/.openclaw/skills/s/SKILL.md", true},
      {"/h/.openclaw/skills/s/.git/HEAD", false},
      {"/h/.codeium/notes.md", false},
      {"/h/.tool/inner/x.md", true},
      {"/h/.none/x.md", false},
      {"/h/.gone/x.md", false},
      {"/p/proj/CLAUDE.md", true},
      {"/p/proj/vendor/x/CLAUDE.md", false},
      {"/p/proj2/CLAUDE.md", false},
      {"/p/proj/../secret.md", false},
      {"relative/CLAUDE.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(c.path), c.admitted) << c.path;

  auto manual = Gate({"/p/proj"}, found, false, {});
  EXPECT_FALSE(manual("/h/.claude/settings.json"));
  EXPECT_TRUE(manual("/p/proj/CLAUDE.md"));
}

TEST(Gate, ConfiguredParentWithDiscoveredChild) {
  std::vector<Found> found = {Scope("/h/.claude/projects/p/memory", "/h/.claude", Strings{"**/memory/**"})};
  auto gate = Gate({"/h/.claude"}, found, true, {});
  EXPECT_TRUE(gate("/h/.claude/projects/p/memory/x.md"));
  EXPECT_TRUE(gate("/h/.claude/projects/p/anything.md"));
  // Equal scopes: the earlier one (the configured directory) decides.
  auto twice = Gate({"/h/.claude"}, {Scope("/h/.claude", "/h/.claude", Strings{"settings.json"})}, true, {});
  EXPECT_TRUE(twice("/h/.claude/CLAUDE.md"));
}

// Only what lies below a scope is tested for runtime and skipped names: the directories above it
// were chosen as protected. Build output ("build", "dist") holds memory where a glob reaches into
// it; dependency directories never do.
TEST(Gate, ExclusionsApplyBelowTheScope) {
  std::vector<Found> found = {
      Scope("/h/.continue/rules", "/h/.continue", Strings{"**/rules/**"}),
      Scope("/srv/logs/h/.cursor/rules", "/srv/logs/h/.cursor", Strings{"rules/**"}),
      Scope("/h/.gemini", "/h/.gemini", Strings{"**/GEMINI.md", "settings.json"}),
  };
  auto gates = Gates({"/x/models/proj", "/x/db/build"}, found, true, {});
  struct {
    const char* path;
    bool admitted;
  } cases[] = {
      {"/x/models/proj/CLAUDE.md", true},
      {"/x/models/proj/sessions/a.md", false},
      {"/x/models/proj/app.log", false},
      {"/x/db/build/AGENTS.md", true},  // a root named "build" is the user's choice
      {"/x/models/proj/build/AGENTS.md", false},
      {"/srv/logs/h/.cursor/rules/a.mdc", true},
      {"/h/.continue/rules/build/style.md", true},
      {"/h/.continue/rules/dist/x/style.md", true},
      {"/h/.continue/rules/node_modules/style.md", false},
      {"/h/.continue/rules/build/logs/x.md", false},
      {"/h/.gemini/build/GEMINI.md", true},
      {"/h/.gemini/build/settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gates.admits(c.path), c.admitted) << c.path;

  struct {
    const char* dir;
    bool entered;
  } dirs[] = {
      {"/h/.continue/rules/build", true},   {"/h/.continue/rules/x/dist", true},
      {"/h/.continue/rules/vendor", false}, {"/h/.gemini/build", true},  // "**/GEMINI.md" may match below it
      {"/x/models/proj/build", false},      {"/x/models/proj/src", true},
      {"/elsewhere/build", false},
  };
  for (const auto& d : dirs) EXPECT_EQ(gates.enters(d.dir), d.entered) << d.dir;
}

// A directory holds protected files when the gate may admit a file created directly in it: every
// directory of a protected path, and those of a scope where a glob may still match.
TEST(Gate, HoldsTheDirectoriesWhereAdmittedFilesMayAppear) {
  std::vector<Found> found = {
      Scope("/h/.claude", "/h/.claude", Strings{"CLAUDE.md", "rules/*.md", "settings.json"}),
      Scope("/h/.gemini", "/h/.gemini", Strings{"**/GEMINI.md"}),
  };
  auto gates = Gates({"/p"}, found, true, {});
  struct {
    const char* dir;
    bool holds;
  } cases[] = {
      {"/p", true},
      {"/p/docs/deep", true},
      {"/p/node_modules", false},
      {"/p/sessions", false},  // every file below it is a runtime file
      {"/p/build", false},
      {"/h/.claude", true},
      {"/h/.claude/rules", true},
      {"/h/.claude/projects", false},
      {"/h/.gemini/any/depth", true},
      {"/h", false},
      {"/elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gates.holds(c.dir), c.holds) << c.dir;
}

}  // namespace
}  // namespace wm::discovery
