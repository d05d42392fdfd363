#include "discovery/projects.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/fd.h"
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

// Opens the directory name below dir (a descriptor, or AT_FDCWD for a path) without following a
// link in its last element.
Fd OpenDirAt(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entries of the open directory in name order; empty when it cannot be listed.
std::vector<Entry> ListFd(int fd) {
  std::vector<Entry> out;
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Dirent64*>(buf + off);
      off += e->reclen;
      std::string_view name(e->name);
      if (name == "." || name == "..") continue;
      bool is_dir = e->type == DT_DIR;
      if (e->type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(fd, e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back(Entry{std::string(name), is_dir});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::vector<Entry> List(const std::string& dir) {
  Fd fd = OpenDirAt(AT_FDCWD, dir);
  return fd ? ListFd(fd.get()) : std::vector<Entry>{};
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

// Lookups of one discovery pass, each made once: thousands of project names share their leading
// directories.
class Lookups {
 public:
  // lstat of path; null when it fails.
  const struct stat* Lstat(const std::string& path) {
    auto [it, added] = lstat_.try_emplace(path);
    if (added) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) it->second = st;
    }
    return it->second ? &*it->second : nullptr;
  }
  // Whether path is a directory; follow: whether a link to one counts.
  bool Dir(const std::string& path, bool follow) {
    const struct stat* st = Lstat(path);
    if (!st) return false;
    if (S_ISDIR(st->st_mode)) return true;
    if (!follow || !S_ISLNK(st->st_mode)) return false;
    auto [it, added] = stat_.try_emplace(path, false);
    if (added) it->second = StatDir(path);
    return it->second;
  }
  // The path with every link resolved, from the resolved parent where the last element is no link;
  // empty when it cannot be resolved.
  std::string Real(const std::string& path) {
    if (path == "/") return path;
    if (auto it = real_.find(path); it != real_.end()) return it->second;
    std::string r;
    if (!fs::IsClean(path) || path.front() != '/') {
      r = Resolved(path);
    } else if (const struct stat* st = Lstat(path)) {
      if (S_ISLNK(st->st_mode)) {
        r = Resolved(path);
      } else if (std::string parent = Real(fs::Dir(path)); !parent.empty()) {
        r = fs::Join(parent, fs::Base(path));
      }
    }
    real_.emplace(path, r);
    return r;
  }

 private:
  std::unordered_map<std::string, std::optional<struct stat>> lstat_;
  std::unordered_map<std::string, bool> stat_;
  std::unordered_map<std::string, std::string> real_;
};

// Whether a directory (resolved: real) belongs to the user of home: it lies in the home once every
// link is resolved, or it is reached without a link, owned by that user and not writable by anybody
// else.
bool BelongsTo(const Home& h, const std::string& path, const std::string& real) {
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

// subtreeHasInstruction: a directory's own files before its subdirectories, down to
// kInstructionDepth levels below the candidate.
bool SubtreeHasInstruction(int fd, const std::string& dir, int depth) {
  std::vector<std::pair<std::string, std::string>> queued;  // name, path
  for (auto& e : ListFd(fd)) {
    if (e.dir) {
      std::string path = fs::Join(dir, e.name);
      if (depth <= kInstructionDepth && !Skipped(e.name, path))
        queued.emplace_back(std::move(e.name), std::move(path));
    } else if (IsTrigger(e.name)) {
      return true;
    }
  }
  for (const auto& [name, path] : queued) {
    Fd sub = OpenDirAt(fd, name);
    if (sub && SubtreeHasInstruction(sub.get(), path, depth + 1)) return true;
  }
  return false;
}

// hashStat of path, looked up (once per pass) without following a link.
void HashStat(Sha256& h, const std::string& path, Lookups& look) {
  h.Update(path);
  h.Update(std::string_view("\0", 1));
  if (const struct stat* st = look.Lstat(path)) {
    const int64_t ns = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
    h.Update(std::to_string(ns));
  } else {
    h.Update("-");
  }
  h.Update(std::string_view("\0", 1));
}

// One discovery pass over the homes: every name of ".claude/projects", every lookup and every
// listing of a scan root is made once, however many of the three results are asked for.
class Pass {
 public:
  explicit Pass(const std::vector<std::string>& homes) {
    for (const auto& home : homes) {
      auto h = OpenHome(home);
      if (h) homes_.push_back(HomeNames{*h, ProjectEntryNames(*h)});
    }
  }

  std::vector<Found> Cwds(bool all_markdown) {
    std::vector<Found> out;
    std::unordered_set<std::string> seen;
    auto is_dir = [&](const std::string& p) { return look_.Dir(p, true); };
    for (const auto& [h, names] : homes_) {
      for (const auto& name : names) {
        auto cwd = DecodeProjectCwd(name, is_dir);
        if (!cwd || Reserved(*cwd)) continue;
        // The round opens its roots without following links: the result is the resolved path.
        std::string real = look_.Real(*cwd);
        if (!BelongsTo(h, *cwd, real) || Reserved(real) || !seen.insert(real).second) continue;
        out.push_back(ProjectFound(kProjectAgentID, "Claude Code (Projekt-cwd)", real, all_markdown));
      }
    }
    return out;
  }

  // siblingScanRoots: the parents of the link-free project directories, each a valid scan root
  // that belongs to its home's user; distinct, in byte order.
  const std::vector<std::string>& Roots() {
    if (roots_) return *roots_;
    std::set<std::string> roots;
    auto is_dir = [&](const std::string& p) { return look_.Dir(p, false); };
    for (const auto& [h, names] : homes_) {
      std::unordered_map<std::string, bool> judged;  // per home: ownership depends on the home
      for (const auto& name : names) {
        auto cwd = DecodeProjectCwd(name, is_dir);
        if (!cwd) continue;
        std::string root = fs::Dir(*cwd);
        auto [it, added] = judged.try_emplace(root, false);
        if (added)
          it->second = ValidScanRoot(root, h.clean) && ValidScanRoot(root, h.real) &&
                       BelongsTo(h, root, look_.Real(root));
        if (it->second) roots.insert(std::move(root));
      }
    }
    roots_.emplace(roots.begin(), roots.end());
    return *roots_;
  }

  std::vector<Found> Siblings(bool all_markdown) {
    // Every directory below a scan root may be a candidate. In byte order, a candidate below one
    // already kept is dropped as nested, so the kept ones are final as they come, and the search
    // ends with the 200th: what lies beyond is never searched.
    std::vector<std::string> candidates;
    for (const auto& root : Roots()) {
      for (const auto& e : RootEntries(root)) {
        std::string path = fs::Join(root, e.name);
        if (e.dir && !Skipped(e.name, path)) candidates.push_back(std::move(path));
      }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<Found> out;
    std::unordered_set<std::string> kept;
    for (const auto& c : candidates) {
      if (out.size() >= kMaxSiblings) break;
      bool nested = false;
      for (std::string up = c; !nested; up = fs::Dir(up)) {
        nested = kept.contains(up);
        if (up == "/" || up == ".") break;
      }
      if (nested) continue;
      Fd fd = OpenDirAt(AT_FDCWD, c);
      if (!fd || !SubtreeHasInstruction(fd.get(), c, 1)) continue;
      kept.insert(c);
      out.push_back(ProjectFound(kSiblingAgentID, "Projekt (Dateisystem-Scan)", c, all_markdown));
    }
    return out;
  }

  std::string Signature() {
    Sha256 h;
    for (const auto& root : Roots()) {
      HashStat(h, root, look_);
      for (const auto& e : RootEntries(root)) {
        std::string path = fs::Join(root, e.name);
        if (!Skipped(e.name, path)) HashStat(h, path, look_);
      }
    }
    return h.HexDigest();
  }

 private:
  struct HomeNames {
    Home home;
    std::vector<std::string> names;
  };
  const std::vector<Entry>& RootEntries(const std::string& root) {
    auto [it, added] = root_entries_.try_emplace(root);
    if (added) it->second = List(root);
    return it->second;
  }

  Lookups look_;
  std::vector<HomeNames> homes_;
  std::optional<std::vector<std::string>> roots_;
  std::unordered_map<std::string, std::vector<Entry>> root_entries_;
};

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
  return Pass(homes).Cwds(all_markdown);
}

std::vector<Found> DiscoverSiblingProjectsIn(const std::vector<std::string>& homes, bool all_markdown) {
  return Pass(homes).Siblings(all_markdown);
}

std::string SiblingScanSignatureIn(const std::vector<std::string>& homes) { return Pass(homes).Signature(); }

std::string SiblingScanSignature() { return SiblingScanSignatureIn(UserHomes()); }

ProjectScan ScanProjects(const std::vector<std::string>& homes, bool all_markdown, bool siblings) {
  Pass pass(homes);
  ProjectScan scan;
  scan.cwds = pass.Cwds(all_markdown);
  if (siblings) {
    scan.signature = pass.Signature();
    scan.siblings = pass.Siblings(all_markdown);
  }
  return scan;
}

}  // namespace wm::discovery
