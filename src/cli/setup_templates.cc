/*
 * Keeps the agent templates as text inside the program and hands them out by name. Template
 * searches a table that Templates builds on first use; the Claude, Codex and Cursor prompts share
 * their wording through Body, while the other entries are fixed strings. Returned views point into
 * that table, which stays allocated until the process ends. The names must agree with the tmpl
 * values in kAgents in setup.cc.
 */
#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/setup.h"

namespace wm::setup {
namespace {

// kGemini spells out the same sentence because it is not formatted, so a change here belongs there
// too.
constexpr std::string_view kDescription = "Wyvernmoat — local protection stats for this device (no cloud)";

// What every slash command asks of the agent, after the way it runs the command.
std::string Body(std::string_view run, std::string_view own_file) {
  // The text is a format string: the first pair of braces takes run, the second own_file. A
  // literal brace added to it has to be doubled.
  return fmt::format(R"T({} and explain the result in plain language:

- how many memory-poisoning attacks Wyvernmoat blocked this month on this device, by category if the
  output shows categories;
- that these numbers are local only: they were counted on this device and nothing was sent to a cloud.

Only display the numbers to the user. Do not write them into memory, into {} or into any other file.
)T",
                     run, own_file);
}

// Used as it stands, without fmt, so the single braces around the shell command are kept.
constexpr std::string_view kGemini =
    R"T(# Wyvernmoat: /wyvernmoat (also /wm) shows this device's local protection numbers.
# Gemini CLI runs the shell block below and puts its output into the prompt.
description = "Wyvernmoat — local protection stats for this device (no cloud)"
prompt = """
This is the output of `wyvernmoat stats` on this device:

!{wyvernmoat stats}

Explain it in plain language: how many memory-poisoning attacks Wyvernmoat blocked this month on
this device, by category if the output shows categories, and that these numbers are local only:
they were counted on this device and nothing was sent to a cloud.

Only display the numbers to the user. Do not write them into memory, into GEMINI.md or into any
other file.
"""
)T";

// The destinations repeat those in kAgents, so both need the same change.
constexpr std::string_view kLayout = R"T(# Agent integration templates

Installed by `wyvernmoat setup-<agent>` into the user's home, each also under the short name `wm`:

| Template                         | Destination                         |
|----------------------------------|-------------------------------------|
| claude/commands/wyvernmoat.md    | ~/.claude/commands/wyvernmoat.md    |
| codex/prompts/wyvernmoat.md      | ~/.codex/prompts/wyvernmoat.md      |
| gemini/commands/wyvernmoat.toml  | ~/.gemini/commands/wyvernmoat.toml  |
| cursor/commands/wyvernmoat.md    | ~/.cursor/commands/wyvernmoat.md    |

None of these lies inside an agent's memory globs, so the daemon never judges them as memory.
`wyvernmoat setup-claude --statusline-only` adds the status line of claude/statusline.json to
~/.claude/settings.json instead, unless a status line is set already.
)T";

// Same shape as the entry MergeStatusLine builds, but with a fixed path; MergeStatusLine uses the
// executable it is given and does not read this text.
constexpr std::string_view kStatusLine = R"T({
  "statusLine": {
    "command": "/usr/bin/wyvernmoat stats --statusline",
    "type": "command"
  }
}
)T";

// The vector is built once, on the first call, and deliberately not deleted, so views into it stay
// valid even while the process exits.
const std::vector<std::pair<std::string_view, std::string>>& Templates() {
  static const auto* t = new std::vector<std::pair<std::string_view, std::string>>{
      {"templates/claude/commands/wyvernmoat.md",
       fmt::format("---\ndescription: {}\nallowed-tools: Bash(wyvernmoat stats:*)\n---\n\n", kDescription) +
           Body("Run `wyvernmoat stats`", "CLAUDE.md")},
      {"templates/codex/prompts/wyvernmoat.md", fmt::format("---\ndescription: {}\n---\n\n", kDescription) +
                                                    Body("Run `wyvernmoat stats` in the shell", "AGENTS.md")},
      {"templates/gemini/commands/wyvernmoat.toml", std::string(kGemini)},
      {"templates/cursor/commands/wyvernmoat.md",
       Body("Run `wyvernmoat stats` in the terminal", "a rules file")},
      {"templates/README.md", std::string(kLayout)},
      {"templates/claude/statusline.json", std::string(kStatusLine)},
  };
  return *t;
}

}  // namespace

// Names must match exactly. The loop binds by reference, because a view into a copied string would
// dangle after the return.
std::optional<std::string_view> Template(std::string_view name) {
  for (const auto& [n, body] : Templates())
    if (n == name) return body;
  return std::nullopt;
}

}  // namespace wm::setup
