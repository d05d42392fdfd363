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
  if (!fs::Within(root, p)) return std::nullopt;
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

  bool Admits(const std::string& raw) const {
    std::string cleaned;
    std::string_view p = raw;
    if (!fs::IsClean(p)) {
      cleaned = fs::Clean(p);
      p = cleaned;
    }
    if (IsRuntimeFile(p)) return false;
    const Scope* best = nullptr;
    for (const auto& s : scopes_) {
      if (best && s.path.size() <= best->path.size()) continue;
      if (fs::Within(s.path, p)) best = &s;
    }
    if (!best) return false;
    auto rel = RelBelow(best->root, p);
    if (!rel) return false;
    for (size_t start = 0; start <= rel->size();) {
      size_t end = rel->find('/', start);
      if (end == std::string_view::npos) end = rel->size();
      std::string_view el = rel->substr(start, end - start);
      if (el == ".." || SkipWatchDir(el)) return false;
      start = end + 1;
    }
    return !best->globs || best->globs->Match(*rel);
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
  return [shared](const std::string& path) { return shared->Admits(path); };
}

}  // namespace wm::discovery
