#pragma once
// The users' own projects: the working directories Claude Code has been used in (read back from the
// entry names below each home's ".claude/projects") and the sibling projects next to them that hold
// an instruction file. Each becomes a discovery result whose globs name the instruction files.
// File-system failures never surface: what cannot be looked up or listed contributes nothing.
//
// A directory becomes a result only when it belongs to the user whose home named it: it lies in
// that home, or it is reached without a symbolic link, is owned by that user and nobody else may
// write to it. An entry name alone must never make the root daemon guard (and rename files in) a
// directory that others share, such as "/tmp".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/registry.h"

namespace wm::discovery {

inline constexpr char kProjectAgentID[] = "claude-code-project";
inline constexpr char kSiblingAgentID[] = "claude-code-sibling";
inline constexpr size_t kMaxSiblings = 200;
// Files are looked for in a sibling candidate and down to this many levels below it.
inline constexpr int kInstructionDepth = 5;

// The instruction globs, the MCP and task files, and "**/*.md" when all_markdown is on.
std::vector<std::string> ProjectGlobs(bool all_markdown);

// The working directory an entry name of ".claude/projects" stands for: the first reading of its
// dashes (each "/" or "-", "/" first, depth first from the left) that is_dir accepts; nullopt when
// none is. Readings whose directory prefix is_dir rejects are never tried, so the work grows with
// the directories that exist, not with the number of dashes; at most max_tests calls are made.
std::optional<std::string> DecodeProjectCwd(std::string_view name,
                                            const std::function<bool(const std::string&)>& is_dir,
                                            size_t max_tests = 4096);

// Project working directories of every home, each once; no limit.
std::vector<Found> DiscoverAllProjectCwdsIn(const std::vector<std::string>& homes, bool all_markdown);

// Sibling projects below the parents of the homes' project directories: at most kMaxSiblings, in
// byte order, none nested in another.
std::vector<Found> DiscoverSiblingProjectsIn(const std::vector<std::string>& homes, bool all_markdown);

// 64 hex digits that change when a scan root comes or goes, or when a root's or a directly
// contained entry's modification time changes.
std::string SiblingScanSignature();
std::string SiblingScanSignatureIn(const std::vector<std::string>& homes);

// What a round needs, from one pass over the homes: the working directories and, when siblings is
// set, the sibling projects and the signature their watch starts from (taken before the search).
struct ProjectScan {
  std::vector<Found> cwds, siblings;
  std::string signature;
};
ProjectScan ScanProjects(const std::vector<std::string>& homes, bool all_markdown, bool siblings);

}  // namespace wm::discovery
