/*
 * Turns a table of agents into the memory directories that exist in a set of user homes.
 * DiscoverIn drives it: for each home and agent it resolves the agent directory, lets
 * ResolveScopes derive scope directories from the globs, and records each scope once as a Found.
 * Overrides have to be merged into the registry before that, as DiscoverWithOverrides does,
 * because the globs decide which scopes are searched for. Nothing is kept between calls, so each
 * one reads the file system afresh.
 */
#include "discovery/registry.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/env.h"
#include "core/fs.h"
#include "discovery/lookup.h"

namespace wm::discovery {
namespace {

// Uses the same home-relative paths for all three systems. The move into Windows has to come last,
// since `paths` can't be relied on after it.
Agent Make(std::string id, std::string label, std::vector<std::string> paths,
           std::vector<std::string> globs) {
  Agent a;
  a.ID = std::move(id);
  a.Label = std::move(label);
  a.Paths.Linux = paths;
  a.Paths.Darwin = paths;
  a.Paths.Windows = std::move(paths);
  a.MemoryGlobs = std::move(globs);
  return a;
}

// Entry names of dir in name order; empty when it cannot be listed.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the results the same from run to run, and with them
  // which ones fit under kMaxFound.
  std::sort(names.begin(), names.end());
  return names;
}

// Directories named `name` 1 to kMaxSearchDepth levels below root, depth first in name order. Links
// are not followed: one link to "/" would otherwise send the search through the whole file system.
// A directory met twice is searched once all the same.
std::vector<std::string> FindDirsNamed(const std::string& root, const std::string& name) {
  std::vector<std::string> found;
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return found;
  visited.emplace(st.st_dev, st.st_ino);
  auto visit = [&](auto& self, const std::string& dir, int depth) -> void {
    // `depth` is that of the directory being listed, with root at 0. With kMaxSearchDepth 7,
    // depths 0 to 6 are listed, so a match lies at most 7 levels down.
    if (depth > kMaxSearchDepth - 1) return;
    for (const auto& entry : ListNames(dir)) {
      std::string path = fs::Join(dir, entry);
      struct stat es {};
      if (::lstat(path.c_str(), &es) != 0 || !S_ISDIR(es.st_mode)) continue;
      // A match is not searched further: for "memory", "a/memory/b/memory" yields only "a/memory",
      // which already contains the inner one.
      if (entry == name) {
        found.push_back(std::move(path));
        continue;
      }
      if (!visited.emplace(es.st_dev, es.st_ino).second) continue;
      self(self, path, depth + 1);
    }
  };
  visit(visit, root, 0);
  return found;
}

// The fixed directory name in a glob such as "**/memory/**".
std::optional<std::string> MiddleDirSegment(const std::vector<std::string>& segs) {
  if (segs.size() <= 2 || segs[1] == "**" || segs[1].find_first_of("*?[") != std::string::npos) {
    return std::nullopt;
  }
  return segs[1];
}

std::vector<std::string> SplitGlob(std::string_view g) {
  while (!g.empty() && g.front() == '/') g.remove_prefix(1);
  while (!g.empty() && g.back() == '/') g.remove_suffix(1);
  std::vector<std::string> segs;
  size_t start = 0;
  while (true) {
    size_t slash = g.find('/', start);
    segs.emplace_back(
        g.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segs;
    start = slash + 1;
  }
}

// The scope directories of the agent directory root (a directory).
std::vector<std::string> ResolveScopes(const std::string& root, const Agent& agent) {
  std::vector<std::string> scopes;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string dir) {
    // Several globs can lead to one directory, as "settings.json" and "CLAUDE.md" both do to root;
    // the first one fixes its place in the order.
    if (seen.insert(dir).second) scopes.push_back(std::move(dir));
  };
  if (!agent.MemoryGlobs.empty()) {
    for (const auto& g : agent.MemoryGlobs) {
      auto segs = SplitGlob(g);
      if (segs[0] == "**") {
        if (auto name = MiddleDirSegment(segs)) {
          for (auto& d : FindDirsNamed(root, *name)) {
            if (IsDir(d)) add(std::move(d));
          }
        } else if (IsDir(root)) {
          add(root);
        }
      } else if (segs.size() == 1 && segs[0].find_first_of("*?[") == std::string::npos) {
        // A plain file name such as "config.toml" lies directly in the agent directory, which
        // becomes the scope whether or not the file exists.
        add(root);
      } else {
        // A registry from outside never names a scope above the agent directory.
        std::string dir = fs::Join(root, segs[0]);
        if (fs::Within(root, dir) && IsDir(dir)) add(std::move(dir));
      }
    }
    // With memory globs present, ScopeGlobs are not consulted even if no glob led to a directory;
    // the empty result then makes DiscoverIn report the agent as uncurated.
    return scopes;
  }
  // The set drops repeated names and sorts them, so scopes come in name order, not in the order
  // the registry lists them.
  std::set<std::string> names(agent.ScopeGlobs.begin(), agent.ScopeGlobs.end());
  for (const auto& name : names) {
    for (auto& d : FindDirsNamed(root, name)) add(std::move(d));
  }
  return scopes;
}

}  // namespace

// Agents given no globs here, such as "aider", have no scope names either, so DiscoverIn reports
// their directory as uncurated.
Registry Default() {
  Registry r;
  r.Version = 0;
  r.Agents = {
      Make("claude-code", "Claude Code (Projekte/Memory)", {".claude"},
           {"**/memory/**", "settings.json", "settings.local.json", "setup.mjs", "CLAUDE.md", "commands/**",
            "agents/**", "skills/**"}),
      Make("claude-desktop", "Claude Desktop", {".config/Claude"}, {}),
      Make("openclaw-skills", "OpenClaw Skills", {".openclaw/skills"}, {"**/*.md"}),
      Make("agent-skills", "Agent Skills", {".agents/skills"}, {"**/*.md"}),
      Make("openclaw", "OpenClaw", {".openclaw"}, {"**/AGENTS.md", "**/*.memory.md"}),
      Make("cursor", "Cursor", {".cursor"}, {"rules/**", "mcp.json"}),
      Make("windsurf-codeium", "Windsurf / Codeium", {".codeium"},
           {"**/memories/**", "windsurf/mcp_config.json"}),
      Make("github-copilot", "GitHub Copilot", {".config/github-copilot"}, {}),
      Make("cline", "Cline", {".cline"}, {"**/*.md"}),
      Make("aider", "Aider", {".aider"}, {}),
      Make("continue", "Continue", {".continue"},
           {"**/rules/**", "config.yaml", "config.json", "prompts/**"}),
      Make("ollama", "Ollama", {".ollama"}, {}),
      Make("zed", "Zed AI", {".config/zed"}, {}),
      Make("openai-codex", "OpenAI Codex", {".codex"},
           {"**/AGENTS.md", "**/AGENTS.override.md", "config.toml", "prompts/**"}),
      Make("gemini-cli", "Gemini CLI", {".gemini"}, {"**/GEMINI.md", "settings.json", "commands/**"}),
  };
  // Index 1 is "claude-desktop"; inserting an agent before it in the list above means changing
  // these indices too.
  r.Agents[1].Paths.Darwin = {"Library/Application Support/Claude"};
  r.Agents[1].Paths.Windows = {"AppData/Roaming/Claude"};
  return r;
}

Registry MergeGlobOverrides(Registry reg, const std::vector<AgentGlobOverride>& overrides) {
  if (overrides.empty()) return reg;
  std::unordered_map<std::string, size_t> index;
  // If two agents share an ID, the later index overwrites the earlier one and only the last agent
  // gets the override.
  for (size_t i = 0; i < reg.Agents.size(); ++i) index[reg.Agents[i].ID] = i;
  for (const auto& o : overrides) {
    auto it = index.find(o.ID);
    if (it == index.end()) continue;
    auto& globs = reg.Agents[it->second].MemoryGlobs;
    // Rebuilt for each override, so a second entry for the same agent also sees the globs the
    // first one added. An agent that gains its first memory glob here stops using ScopeGlobs in
    // ResolveScopes.
    std::unordered_set<std::string> present(globs.begin(), globs.end());
    for (const auto& g : o.AddMemoryGlobs) {
      if (!g.empty() && present.insert(g).second) globs.push_back(g);
    }
  }
  return reg;
}

std::vector<Found> DiscoverIn(const std::vector<std::string>& homes, const Registry& reg) {
  std::vector<Found> out;
  // Shared by all homes and agents: a directory reached twice, say through two home paths that
  // resolve to the same place, is reported once, for the agent met first.
  std::unordered_set<std::string> seen;
  for (const auto& home : homes) {
    std::string clean_home = fs::Clean(home);
    const std::string real_home = Resolved(clean_home);
    if (real_home.empty()) continue;
    for (const auto& agent : reg.Agents) {
      for (const auto& rel : agent.Paths.Linux) {
        // A registry from outside never points discovery out of the home, and neither does a
        // link: the agent directory is taken as its resolved path, which must lie in the resolved
        // home. The round opens what discovery finds without following links.
        if (!fs::Within(clean_home, fs::Join(home, rel))) continue;
        std::string dir = Resolved(fs::Join(home, rel));
        if (dir.empty() || !fs::Within(real_home, dir) || !IsDir(dir)) continue;
        auto scopes = ResolveScopes(dir, agent);
        if (scopes.empty()) {
          if (!seen.insert(dir).second) continue;
          // Path and Root are both the agent directory and Globs stays absent. In scope.cc,
          // Effective still lists such a directory for watching, but Gates makes no scope of it.
          out.push_back(Found{agent.ID, agent.Label, dir, dir, std::nullopt, true});
          // The limit counts results over all homes together; once the 200th is in, later agents
          // and homes are not looked at.
          if (out.size() >= kMaxFound) return out;
          continue;
        }
        for (auto& s : scopes) {
          if (!seen.insert(s).second) continue;
          // Stays absent when the scope came from ScopeGlobs, and Gates then applies no glob test
          // below it. Memory globs are relative to `dir`, not to the scope, which is why Root
          // travels along.
          std::optional<std::vector<std::string>> globs;
          if (!agent.MemoryGlobs.empty()) globs = agent.MemoryGlobs;
          out.push_back(Found{agent.ID, agent.Label, std::move(s), dir, std::move(globs), false});
          if (out.size() >= kMaxFound) return out;
        }
      }
    }
  }
  return out;
}

std::vector<Found> Discover(const Registry& reg) { return DiscoverIn(UserHomes(), reg); }

std::vector<Found> DiscoverWithOverrides(Registry reg, const std::vector<AgentGlobOverride>& overrides) {
  return Discover(MergeGlobOverrides(std::move(reg), overrides));
}

std::vector<std::string> UserHomesFrom(const std::string& home_root, const std::vector<std::string>& extra) {
  std::vector<std::string> homes;
  if (DIR* d = ::opendir(home_root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      std::string path = fs::Join(home_root, n);
      // A symbolic link is not DT_DIR, so linked entries are left out; the lstat below keeps the
      // same rule where the file system reports no type.
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (dir) homes.push_back(std::move(path));
    }
    ::closedir(d);
  }
  for (const auto& e : extra) {
    // Extra homes are not checked for existence here; DiscoverIn drops those it cannot resolve.
    if (!e.empty()) homes.push_back(e);
  }
  std::sort(homes.begin(), homes.end());
  // unique removes only neighbours, hence the sort. Paths are compared as text, so "/home/a" and
  // "/home/a/" would both stay.
  homes.erase(std::unique(homes.begin(), homes.end()), homes.end());
  return homes;
}

std::vector<std::string> UserHomes() {
  return UserHomesFrom("/home", {env::Getenv("HOME"), env::Getenv("USERPROFILE")});
}

}  // namespace wm::discovery
