#include "discovery/scope.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/fs.h"
#include "discovery/glob.h"
#include "discovery/runtime.h"

namespace wm::discovery {
namespace {

// p relative to root when p lies at or below it (both clean); a path outside root has ".." in its
// relative form and is refused anyway.
std::optional<std::string_view> RelBelow(std::string_view root, std::string_view p) {
  if (!fs::WithinClean(root, p)) return std::nullopt;
  if (p == root) return ".";
  if (root == ".") return p;
  return p.substr(root == "/" ? 1 : root.size() + 1);
}

struct Scope {
  std::string path;
  std::string root;
  std::optional<GlobSet> globs;  // absent: every file below path
};

class Scopes {
 public:
  explicit Scopes(std::vector<Scope> s) : scopes_(std::move(s)) {}

  bool Admits(const std::string& raw) const { return Check(raw, false); }
  // Admits, asked for every name a file directly in the directory could have: the names are not
  // known, so a glob that may match anything below it counts.
  bool Holds(const std::string& raw) const { return Check(raw, true); }

  bool Enters(const std::string& raw) const {
    std::string cleaned;
    std::string_view p = Cleaned(raw, &cleaned);
    if (!SkipWatchDir(fs::Base(p))) return true;
    if (!IsBuildOutputDir(fs::Base(p))) return false;
    const Scope* best = Best(p);
    if (!best || !best->globs) return false;
    auto rel = RelBelow(best->root, p);
    return rel && best->globs->MayMatchBelow(*rel);
  }

 private:
  // The runtime and skipped-directory tests look only below the scope: the directories above it
  // were chosen as protected, whatever their names ("/srv/models/project"). dir: raw is a
  // directory, whose files are tested as any name below it would be.
  bool Check(const std::string& raw, bool dir) const {
    std::string cleaned;
    std::string_view p = Cleaned(raw, &cleaned);
    const Scope* best = Best(p);
    if (!best) return false;
    auto below = RelBelow(best->path, p);
    if (!below) return false;
    if (dir) {
      if (*below != "." && IsRuntimeFile(std::string(*below) + "/x")) return false;
    } else if (*below == "." ? IsRuntimeFile(fs::Base(p)) : IsRuntimeFile(*below)) {
      return false;
    }
    auto rel = RelBelow(best->root, p);
    if (!rel) return false;
    bool build_output = false;
    bool dotdot = false;
    EachElement(*rel, [&](std::string_view el) { dotdot = dotdot || el == ".."; });
    if (dotdot) return false;
    bool skipped = false;
    EachElement(*below, [&](std::string_view el) {
      if (!SkipWatchDir(el)) return;
      if (!IsBuildOutputDir(el)) skipped = true;
      build_output = true;
    });
    if (skipped) return false;
    // Build output holds memory only where a glob says so.
    if (build_output && !best->globs) return false;
    if (!best->globs) return true;
    return dir ? best->globs->MayMatchBelow(*rel) : best->globs->Match(*rel);
  }

  static std::string_view Cleaned(const std::string& raw, std::string* buf) {
    if (fs::IsClean(raw)) return raw;
    *buf = fs::Clean(raw);
    return *buf;
  }

  template <class F>
  static void EachElement(std::string_view rel, F f) {
    for (size_t start = 0; start <= rel.size();) {
      size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      f(rel.substr(start, end - start));
      start = end + 1;
    }
  }

  // The scope with the longest path at or above p; the earlier one among equals.
  const Scope* Best(std::string_view p) const {
    const Scope* best = nullptr;
    for (const auto& s : scopes_) {
      if (best && s.path.size() <= best->path.size()) continue;
      if (fs::WithinClean(s.path, p)) best = &s;
    }
    return best;
  }

 private:
  const std::vector<Scope> scopes_;
};

std::unordered_set<std::string> CleanSet(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> out;
  for (const auto& p : paths) out.insert(fs::Clean(p));
  return out;
}

// The cleaned form of dir when it may be a scope.
std::optional<std::string> Usable(const std::string& dir, const std::unordered_set<std::string>& excluded) {
  if (dir.empty()) return std::nullopt;
  std::string c = fs::Clean(dir);
  if (c == "." || excluded.contains(c)) return std::nullopt;
  return c;
}

}  // namespace

std::vector<std::string> Effective(const std::vector<std::string>& protected_dirs,
                                   const std::vector<Found>& found, bool auto_protect,
                                   const std::vector<std::string>& excludes) {
  auto excluded = CleanSet(excludes);
  std::vector<std::string> out;
  for (const auto& d : protected_dirs) {
    if (auto c = Usable(d, excluded)) out.push_back(std::move(*c));
  }
  if (auto_protect) {
    for (const auto& f : found) {
      if (auto c = Usable(f.Path, excluded)) out.push_back(std::move(*c));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PathGate Gate(const std::vector<std::string>& protected_dirs, const std::vector<Found>& found,
              bool auto_protect, const std::vector<std::string>& excludes) {
  return Gates(protected_dirs, found, auto_protect, excludes).admits;
}

ScopeGates Gates(const std::vector<std::string>& protected_dirs, const std::vector<Found>& found,
                 bool auto_protect, const std::vector<std::string>& excludes) {
  auto excluded = CleanSet(excludes);
  std::vector<Scope> scopes;
  for (const auto& d : protected_dirs) {
    if (auto c = Usable(d, excluded)) scopes.push_back(Scope{*c, *c, std::nullopt});
  }
  if (auto_protect) {
    for (const auto& f : found) {
      if (f.Uncurated) continue;
      auto c = Usable(f.Path, excluded);
      if (!c) continue;
      std::optional<GlobSet> globs;
      if (f.Globs) globs.emplace(*f.Globs);
      scopes.push_back(Scope{std::move(*c), fs::Clean(f.Root), std::move(globs)});
    }
  }
  auto shared = std::make_shared<const Scopes>(std::move(scopes));
  return ScopeGates{[shared](const std::string& path) { return shared->Admits(path); },
                    [shared](const std::string& path) { return shared->Enters(path); },
                    [shared](const std::string& dir) { return shared->Holds(dir); }};
}

}  // namespace wm::discovery
