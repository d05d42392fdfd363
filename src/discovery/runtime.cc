/*
 * Classifies paths by name alone, without touching the file system. IsRuntimeFile tries the last
 * path element against suffixes, extensions, names and prefixes, then every element against a list
 * of directory names; one hit is enough. The comparisons are case-sensitive except for extensions.
 */
#include "discovery/runtime.h"

#include <algorithm>
#include <array>
#include <string>

namespace wm::discovery {
namespace {

// These need a suffix test because the extension test sees only what follows the last dot: for
// "a.meta.json" that is ".json".
constexpr std::array<std::string_view, 2> kRuntimeSuffixes = {".meta.json", ".infection.wm"};
constexpr std::array<std::string_view, 7> kRuntimeExtensions = {".jsonl", ".log", ".db",  ".sqlite",
                                                                ".vscdb", ".bin", ".gguf"};
constexpr std::array<std::string_view, 5> kRuntimeNames = {
    "WYVERNMOAT-NOTICE.md", "standdown.token", "standdown.state", "stats.json", ".aider.input.history"};
constexpr std::array<std::string_view, 1> kRuntimePrefixes = {".aider.chat.history"};
constexpr std::array<std::string_view, 11> kRuntimeElements = {
    "subagents", "tool-results",  "shell-snapshots", "todos", "logs", "sessions",
    "index",     "conversations", "models",          "Cache", "db"};
constexpr std::array<std::string_view, 5> kSkippedDirs = {"node_modules", ".git", "dist", "build", "vendor"};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; "/" alone gives an empty name.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool ExtensionListed(std::string_view base) {
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = base.substr(dot);
  // The longest listed extension, ".sqlite", takes 7 of the 8 bytes; listing one longer than 8
  // means enlarging this buffer.
  char lower[8];
  if (ext.size() > sizeof lower) return false;  // longer than any listed extension
  // ASCII only: every listed extension is, and this runs for each file of every sweep.
  for (size_t i = 0; i < ext.size(); ++i)
    lower[i] = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
  return Listed(kRuntimeExtensions, std::string_view(lower, ext.size()));
}

bool AnyElementListed(std::string_view path) {
  size_t start = 0;
  // `<=` lets an empty last element through, which matches nothing, and the next start then lies
  // past the end.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (Listed(kRuntimeElements, path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool IsRuntimeFile(std::string_view path) {
  std::string_view base = LastElement(path);
  for (auto suffix : kRuntimeSuffixes) {
    if (base.ends_with(suffix)) return true;
  }
  if (ExtensionListed(base)) return true;
  if (Listed(kRuntimeNames, base)) return true;
  for (auto prefix : kRuntimePrefixes) {
    if (base.starts_with(prefix)) return true;
  }
  // Looks at the directories too, so "logs/a.md" counts. An absolute path would also be judged by
  // the directories above the scope, which is why scope.cc passes the part below it.
  return AnyElementListed(path);
}

bool SkipWatchDir(std::string_view name) { return Listed(kSkippedDirs, name); }

// Both names must also stay in kSkippedDirs: scope.cc asks this only after SkipWatchDir has said
// yes.
bool IsBuildOutputDir(std::string_view name) { return name == "build" || name == "dist"; }

}  // namespace wm::discovery
