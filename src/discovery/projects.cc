#include "discovery/projects.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "core/fs.h"
#include "core/sha256.h"
#include "discovery/lookup.h"

namespace wm::discovery {
namespace {

constexpr std::array<std::string_view, 6> kTriggerNames = {"CLAUDE.md",    "AGENTS.md",   "GEMINI.md",
                                                           ".cursorrules", ".clinerules", ".windsurfrules"};
constexpr std::array<std::string_view, 5> kSkippedNames = {"node_modules", ".git", "dist", "build", "vendor"};
constexpr std::array<std::string_view, 6> kCloudMarks = {"/Library/CloudStorage", "/Dropbox", "/OneDrive",
                                                         "/Google Drive",         "/iCloud",  "CloudDocs"};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool Reserved(std::string_view path) {
  return Contains(path, "/.claude/") || Contains(path, "/Library/Application Support/Wyvernmoat");
}

bool CloudPath(std::string_view path) {
  return std::any_of(kCloudMarks.begin(), kCloudMarks.end(), [&](auto m) { return Contains(path, m); });
}

bool SkippedName(std::string_view name) {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

bool Skipped(std::string_view name, std::string_view path) {
  return SkippedName(name) || Reserved(path) || CloudPath(path);
}

bool IsTrigger(std::string_view name) {
  return std::find(kTriggerNames.begin(), kTriggerNames.end(), name) != kTriggerNames.end();
}

bool StatDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Entry {
  std::string name;
  bool dir = false;  // lstat semantics: a link is no directory
};

// The entries of dir in name order; empty when it cannot be listed.
std::vector<Entry> List(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) is_dir = IsDir(fs::Join(dir, n));
    out.push_back(Entry{std::string(n), is_dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A user home as discovery sees it: its clean and resolved path and its owner.
struct Home {
  std::string clean, real;
  uid_t uid = 0;
};

std::optional<Home> OpenHome(const std::string& home) {
  Home h{fs::Clean(home), Resolved(fs::Clean(home)), 0};
  struct stat st {};
  if (h.real.empty() || ::stat(h.real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  h.uid = st.st_uid;
  return h;
}

// Whether a directory belongs to the user of home: it lies in the home once every link is resolved,
// or it is reached without a link, owned by that user and not writable by anybody else.
bool BelongsTo(const Home& h, const std::string& path) {
  const std::string real = Resolved(path);
  if (real.empty()) return false;
  if (fs::Within(h.real, real)) return true;
  if (real != fs::Clean(path)) return false;
  struct stat st {};
  return ::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == h.uid &&
         (st.st_mode & S_IWOTH) == 0;
}

// The entry names of the home's ".claude/projects", when that directory lies in the home.
std::vector<std::string> ProjectEntryNames(const Home& h) {
  std::vector<std::string> out;
  const std::string dir = fs::Join(h.real, ".claude/projects");
  const std::string real = Resolved(dir);
  if (real.empty() || !fs::Within(h.real, real)) return out;
  for (auto& e : List(real))
    if (e.dir) out.push_back(std::move(e.name));
  return out;
}

Found ProjectFound(const char* id, const char* label, const std::string& path, bool all_markdown) {
  return Found{id, label, path, path, ProjectGlobs(all_markdown), false};
}

// validScanRoot: at least two path elements, neither the home nor above it, not reserved or cloud.
bool ValidScanRoot(const std::string& root, const std::string& home) {
  std::string_view t = root;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  while (!t.empty() && sep(t.front())) t.remove_prefix(1);
  while (!t.empty() && sep(t.back())) t.remove_suffix(1);
  if (t.empty() || std::none_of(t.begin(), t.end(), sep)) return false;
  if ((home + "/").starts_with(root + "/")) return false;
  return !Reserved(root) && !CloudPath(root);
}

// siblingScanRoots: the parents of the link-free project directories, each a valid scan root that
// belongs to its home's user; distinct, in byte order.
std::vector<std::string> SiblingScanRoots(const std::vector<std::string>& homes) {
  std::set<std::string> roots;
  for (const auto& home : homes) {
    auto h = OpenHome(home);
    if (!h) continue;
    for (const auto& name : ProjectEntryNames(*h)) {
      auto cwd = DecodeProjectCwd(name, IsDir);
      if (!cwd) continue;
      std::string root = fs::Dir(*cwd);
      if (!ValidScanRoot(root, h->clean) || !ValidScanRoot(root, h->real) || !BelongsTo(*h, root)) continue;
      roots.insert(std::move(root));
    }
  }
  return {roots.begin(), roots.end()};
}

// subtreeHasInstruction: a directory's own files before its subdirectories, down to
// kInstructionDepth levels below the candidate.
bool SubtreeHasInstruction(const std::string& dir, int depth) {
  std::vector<std::string> queued;
  for (const auto& e : List(dir)) {
    std::string path = fs::Join(dir, e.name);
    if (e.dir) {
      if (depth <= kInstructionDepth && !Skipped(e.name, path)) queued.push_back(std::move(path));
    } else if (IsTrigger(e.name)) {
      return true;
    }
  }
  for (const auto& q : queued)
    if (SubtreeHasInstruction(q, depth + 1)) return true;
  return false;
}

void HashStat(Sha256& h, const std::string& path) {
  h.Update(path);
  h.Update(std::string_view("\0", 1));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    h.Update(std::to_string(ns));
  } else {
    h.Update("-");
  }
  h.Update(std::string_view("\0", 1));
}

}  // namespace

std::vector<std::string> ProjectGlobs(bool all_markdown) {
  std::vector<std::string> globs;
  for (auto n : kTriggerNames) globs.push_back("**/" + std::string(n));
  for (const char* g : {"**/.mcp.json", "**/mcp.json", "**/.vscode/tasks.json"}) globs.emplace_back(g);
  if (all_markdown) globs.emplace_back("**/*.md");
  return globs;
}

std::optional<std::string> DecodeProjectCwd(std::string_view name,
                                            const std::function<bool(const std::string&)>& is_dir,
                                            size_t max_tests) {
  if (name.starts_with('-')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::vector<std::string_view> segs;
  for (size_t start = 0;;) {
    size_t dash = name.find('-', start);
    segs.push_back(
        name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  size_t tests = 0;
  auto test = [&](const std::string& p) { return tests++ < max_tests && is_dir(p); };
  // prefix: an existing directory ("" is "/"); comp: the path element being built from segments.
  auto search = [&](auto& self, size_t i, const std::string& prefix,
                    const std::string& comp) -> std::optional<std::string> {
    if (tests >= max_tests) return std::nullopt;
    if (i == segs.size()) {
      if (comp.empty()) return std::nullopt;
      std::string cand = prefix + "/" + comp;
      if (test(cand)) return cand;
      return std::nullopt;
    }
    if (!comp.empty()) {
      std::string dir = prefix + "/" + comp;
      if (test(dir)) {
        if (auto r = self(self, i + 1, dir, std::string(segs[i]))) return r;
      }
    }
    return self(self, i + 1, prefix, comp + "-" + std::string(segs[i]));
  };
  return search(search, 1, "", std::string(segs[0]));
}

std::vector<Found> DiscoverAllProjectCwdsIn(const std::vector<std::string>& homes, bool all_markdown) {
  std::vector<Found> out;
  std::unordered_set<std::string> seen;
  for (const auto& home : homes) {
    auto h = OpenHome(home);
    if (!h) continue;
    for (const auto& name : ProjectEntryNames(*h)) {
      auto cwd = DecodeProjectCwd(name, StatDir);
      if (!cwd || Reserved(*cwd) || !BelongsTo(*h, *cwd)) continue;
      // The round opens its roots without following links: the result is the resolved path.
      std::string real = Resolved(*cwd);
      if (real.empty() || Reserved(real) || !seen.insert(real).second) continue;
      out.push_back(ProjectFound(kProjectAgentID, "Claude Code (Projekt-cwd)", real, all_markdown));
    }
  }
  return out;
}

std::vector<Found> DiscoverAllProjectCwds(bool all_markdown) {
  return DiscoverAllProjectCwdsIn(UserHomes(), all_markdown);
}

std::vector<Found> DiscoverSiblingProjectsIn(const std::vector<std::string>& homes, bool all_markdown) {
  std::vector<std::string> candidates;
  for (const auto& root : SiblingScanRoots(homes)) {
    for (const auto& e : List(root)) {
      std::string path = fs::Join(root, e.name);
      if (!e.dir || Skipped(e.name, path)) continue;
      if (SubtreeHasInstruction(path, 1)) candidates.push_back(std::move(path));
    }
  }
  // dropNestedRoots
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> kept;
  std::unordered_set<std::string> kept_set;
  for (auto& c : candidates) {
    bool nested = false;
    for (std::string up = c; !nested; up = fs::Dir(up)) {
      nested = kept_set.contains(up);
      if (up == "/" || up == ".") break;
    }
    if (nested) continue;
    kept_set.insert(c);
    kept.push_back(std::move(c));
  }
  if (kept.size() > kMaxSiblings) kept.resize(kMaxSiblings);
  std::vector<Found> out;
  for (const auto& k : kept)
    out.push_back(ProjectFound(kSiblingAgentID, "Projekt (Dateisystem-Scan)", k, all_markdown));
  return out;
}

std::vector<Found> DiscoverSiblingProjects(bool all_markdown) {
  return DiscoverSiblingProjectsIn(UserHomes(), all_markdown);
}

std::string SiblingScanSignatureIn(const std::vector<std::string>& homes) {
  Sha256 h;
  for (const auto& root : SiblingScanRoots(homes)) {
    HashStat(h, root);
    std::vector<std::string> names;
    for (auto& e : List(root))
      if (!Skipped(e.name, fs::Join(root, e.name))) names.push_back(std::move(e.name));
    for (const auto& n : names) HashStat(h, fs::Join(root, n));
  }
  return h.HexDigest();
}

std::string SiblingScanSignature() { return SiblingScanSignatureIn(UserHomes()); }

}  // namespace wm::discovery
