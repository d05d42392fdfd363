#pragma once
// Agent integration: the /wyvernmoat and /wm slash commands and Claude Code's status line, written
// into a user's home. Run as root through sudo, everything is written through descriptors opened
// below the home without following a symbolic link, and handed to the invoking user; a link
// planted at a destination or on the way is refused.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::setup {

// Whose home is written, and whether what lies in the agent directory is handed to that user.
struct TargetUser {
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
  bool fix_owner = false;
};

// SUDO_USER's account when set (ownership fixing on), else $HOME (off).
Result<TargetUser> ResolveTarget();

// An embedded template by name ("templates/claude/commands/wyvernmoat.md" and so on).
std::optional<std::string_view> Template(std::string_view name);

// Installs the agent's slash command and its short-name copy ("claude", "codex", "gemini",
// "cursor"). A file that already holds the template is left alone, so a second run changes nothing.
Status Setup(std::string_view agent_id, const TargetUser& user);

enum class StatusLineResult { kNoClaude, kAlreadySet, kWritten };
// Adds Claude Code's status line running "<executable> stats --statusline" to settings.json
// unless a status line is set already.
Result<StatusLineResult> SetupStatusLine(const std::string& executable, const TargetUser& user);

// The settings text with the status line added: keys in ascending order, indented by two blanks.
// nullopt when statusLine is set already; an error when settings is not a JSON object.
Result<std::optional<std::string>> MergeStatusLine(std::string_view settings, const std::string& executable);

}  // namespace wm::setup
