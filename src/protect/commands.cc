/*
 * Reads shell text and inline interpreter code and lists what they would do: contact hosts, read
 * secrets, persist, loosen trust settings or run programs. Nothing is executed; the findings come
 * from the text alone. Scan splits the text with Lex and walks the commands in order, handing pipe
 * state and a list of downloaded files from one command to the next, so a later command is judged
 * by what an earlier one did. Nested text such as substitutions, -c arguments and git aliases goes
 * back through Scan at a greater depth, and interpreter code goes through ScanCode. The name
 * tables are in lower case and compared exactly, so text has to arrive in lower case to match
 * them.
 */
#include "protect/commands.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "protect/hosts.h"

namespace wm::commands {
namespace {

// Scan and ScanCode return without findings once depth is greater than this, so a call at depth 0
// follows nesting down to depth 4. IsPlain and PlainPayload start their scans at 3, which leaves
// them the text itself and one nested level.
constexpr int kMaxDepth = 4;
// Lex drops the words of a command past the 256th, but still collects its redirections and
// substitutions.
constexpr size_t kMaxWords = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Upper-case letters are not word characters here. Bytes from 0x80 up are, so a name written in
// UTF-8 is not cut in the middle of a character.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Exact, case-sensitive lookup in a table. N is deduced from the array, so a table can grow
// without a count or an end marker to keep in step.
template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "/usr/bin/curl.exe" gives "curl". Trailing separators go first, so "dir/" gives "dir" and not an
// empty name; a path made of separators alone gives an empty view. The result points into the
// argument and must not outlive it.
std::string_view Base(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  std::string_view b = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (b.ends_with(".exe")) b.remove_suffix(4);
  return b;
}

// ---- lexing ----

struct Command {
  // Quotes and escapes are already removed, but a substitution stays in its word as written, so
  // later checks can still see "$(" or "<(" at its start.
  std::vector<std::string> words;
  std::vector<std::string> subs;  // the text inside $(...), `...`, <(...) anywhere in the words
  // The descriptor number is not kept and "&>" is stored as ">": "2>> log" becomes the pair ">>"
  // and "log".
  std::vector<std::pair<std::string, std::string>> redirs;  // operator, target
  bool piped_in = false;   // its input is the output of the command before
  bool piped_out = false;  // its output goes to the command after
  // Lex sets this for a lone "&". Program finds nohup and setsid later and reports them through
  // its own background argument.
  bool background = false;
};

// The end of a group opened at s[i] ("$(", "`", "<(", ">(") and its inner text.
size_t GroupEnd(std::string_view s, size_t i, std::string* inner) {
  // Backquotes do not nest here, so the next one closes the group. Without a closing one the group
  // runs to the end of the text, and min keeps the returned index inside it.
  if (s[i] == '`') {
    size_t j = s.find('`', i + 1);
    if (j == std::string_view::npos) j = s.size();
    *inner = std::string(s.substr(i + 1, j - i - 1));
    return std::min(j + 1, s.size());
  }
  size_t start = i + 2;  // past "$(" or "<("
  // The count starts at 1 for the parenthesis already opened. In "$(a $(b) c)" it goes 1, 2, 1, 0,
  // so the group ends at the outer parenthesis and the inner substitution stays part of the text.
  int depth = 1;
  char quote = 0;
  size_t j = start;
  for (; j < s.size(); ++j) {
    char c = s[j];
    // Inside quotes nothing but the matching quote is looked at, so a parenthesis in a quoted
    // string does not change the count.
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      // The decrement stands after && in the condition, so it happens only on a ")"; other
      // characters leave the depth alone.
      break;
    }
  }
  *inner = std::string(s.substr(start, j - start));
  // j is at the closing parenthesis, or at s.size() if the group was left open; the result is one
  // past it and never beyond the text.
  return std::min(j + 1, s.size());
}

// A single pass with one word under construction. Words, redirections and substitutions go to
// cmds.back(), which is valid throughout because the list starts with one empty command. The
// relation between commands joined by && or || is not kept, so each is later judged as if it will
// run.
std::vector<Command> Lex(std::string_view s) {
  std::vector<Command> cmds(1);
  std::string word;
  // Kept apart from word.empty() so that "" or '' still counts as an argument, an empty one.
  bool in_word = false;
  std::string pending_redir;  // an operator waiting for its target
  // A finished word goes to a waiting operator first and becomes an argument only when there is
  // none: in "> out a", "out" is the redirection's target and "a" a word.
  auto end_word = [&] {
    if (!in_word) return;
    if (!pending_redir.empty()) {
      cmds.back().redirs.emplace_back(pending_redir, word);
      pending_redir.clear();
    } else if (cmds.back().words.size() < kMaxWords) {
      cmds.back().words.push_back(word);
    }
    word.clear();
    in_word = false;
  };
  // Closes the current command. The word in hand must be ended first so that it lands in the
  // command being closed. An empty command is reused instead of adding another, so ";;" or blank
  // lines leave no empty entries between commands.
  auto end_command = [&](bool pipe) {
    end_word();
    // An operator that found no target before the separator is dropped; otherwise it would take
    // the first word of the next command.
    pending_redir.clear();
    if (pipe) cmds.back().piped_out = true;
    if (!cmds.back().words.empty() || !cmds.back().redirs.empty()) cmds.emplace_back();
    // After the emplace_back above, back() is the command that follows, so the two ends of a pipe
    // are marked on neighbouring entries.
    cmds.back().piped_in = pipe;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsSpace(c)) {
      end_word();
      if (c == '\n') end_command(false);
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '\n') {
        ++i;
        continue;
      }
      word += s[++i];
      in_word = true;
      continue;
    }
    // Nothing is interpreted between single quotes, so "$(" there opens no substitution and adds
    // nothing to subs. Without a closing quote the word takes the rest of the text.
    if (c == '\'') {
      size_t j = s.find('\'', i + 1);
      if (j == std::string_view::npos) j = s.size();
      word.append(s.substr(i + 1, j - i - 1));
      in_word = true;
      i = j;
      continue;
    }
    // The shell still runs substitutions between double quotes, so their text goes into subs as
    // well as into the word. GroupEnd steps over quotes that belong to the group, so "$(cat "x")"
    // is not cut short at the inner quote.
    if (c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          word += s[++j];
          continue;
        }
        if ((s[j] == '$' && j + 1 < s.size() && s[j + 1] == '(') || s[j] == '`') {
          std::string inner;
          size_t e = GroupEnd(s, j, &inner);
          word.append(s.substr(j, e - j));
          cmds.back().subs.push_back(std::move(inner));
          // e is one past the group; one is taken off because the loop's ++j follows.
          j = e - 1;
          continue;
        }
        word += s[j];
      }
      in_word = true;
      i = std::min(j, s.size());
      continue;
    }
    // The whole group is copied into the word, so a ";" or "|" inside it does not split the outer
    // command. Its inner text is scanned separately, through subs.
    if ((c == '$' || c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '(') {
      std::string inner;
      size_t e = GroupEnd(s, i, &inner);
      word.append(s.substr(i, e - i));
      cmds.back().subs.push_back(std::move(inner));
      in_word = true;
      i = e - 1;
      continue;
    }
    if (c == '`') {
      std::string inner;
      size_t e = GroupEnd(s, i, &inner);
      word.append(s.substr(i, e - i));
      cmds.back().subs.push_back(std::move(inner));
      in_word = true;
      i = e - 1;
      continue;
    }
    // A "#" in the middle of a word, as in page#part, is an ordinary character.
    if (c == '#' && !in_word) break;  // a comment to the end of the text
    if (c == '|') {
      // "||" ends a command like ";" does: the next command runs on failure and reads nothing from
      // this one, so it must not be marked as piped.
      if (i + 1 < s.size() && s[i + 1] == '|') {
        ++i;
        end_command(false);
      } else {
        // "|&" pipes the error stream too. Its "&" is consumed here so that it is not read as the
        // background mark of the next command.
        if (i + 1 < s.size() && s[i + 1] == '&') ++i;
        end_command(true);
      }
      continue;
    }
    if (c == ';' || c == '(' || c == ')' || c == '{' || c == '}') {
      // "{ cmd; }" groups commands, so its braces end commands. A brace directly followed by a
      // non-blank begins a word, and a closing one inside a word belongs to it, so "{a,b}" stays
      // whole.
      if (c == '{' || c == '}') {
        // Braces inside a word are part of it (a placeholder, ${VAR}).
        if (in_word || (i + 1 < s.size() && !IsSpace(s[i + 1]) && c == '{')) {
          word += c;
          in_word = true;
          continue;
        }
      }
      end_command(false);
      continue;
    }
    if (c == '&') {
      if (i + 1 < s.size() && s[i + 1] == '&') {
        ++i;
        end_command(false);
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == '>') {  // &> file
        end_word();
        // "&>" and "&>>" are both kept as ">", since later code needs to know that the file is
        // written, not how. The target arrives as the next word.
        pending_redir = ">";
        ++i;
        if (i + 1 < s.size() && s[i + 1] == '>') ++i;
        continue;
      }
      if (in_word && !word.empty() && word.back() == '>') {  // 2>&1
        word += c;
        continue;
      }
      end_word();
      // The flag belongs to the command just finished, so it must be set before end_command can
      // open the next one.
      cmds.back().background = true;
      end_command(false);
      continue;
    }
    if (c == '>' || c == '<') {
      // "2>" and "2>&1": the descriptor number belongs to the operator.
      if (in_word && (word == "1" || word == "2")) {
        // Only a word that is exactly the digit is dropped. "echo 2>x" leaves the word "echo" and
        // the target "x", while in "v2>x" the word "v2" stays an argument.
        word.clear();
        in_word = false;
      }
      end_word();
      // Runs such as ">>", "<<" and "<<<" become one operator, so what follows is taken as a
      // single target.
      std::string op(1, c);
      while (i + 1 < s.size() && (s[i + 1] == '>' || s[i + 1] == '<')) op += s[++i];
      if (i + 1 < s.size() && s[i + 1] == '&') {
        i += 1;
        if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {  // >&2, 2>&1: no file
          while (i + 1 < s.size() && (s[i + 1] >= '0' && s[i + 1] <= '9')) ++i;
          continue;
        }
        op = ">";  // >& FILE: both streams to the file
      }
      pending_redir = op;
      continue;
    }
    word += c;
    in_word = true;
  }
  // Text usually ends without a separator, so the last word is still in hand here.
  end_word();
  // A trailing separator leaves an empty command behind. Removing it also makes blank text give an
  // empty list.
  if (cmds.back().words.empty() && cmds.back().redirs.empty()) cmds.pop_back();
  return cmds;
}

// ---- vocabulary ----

constexpr std::string_view kNetPrograms[] = {
    "curl", "wget", "wget2", "http", "https", "xh", "httpie", "aria2c", "axel", "lftp", "ftp", "tftp",
    "invoke-webrequest", "iwr", "invoke-restmethod", "irm", "fetch"};
// openssl stands in kReaders too. ScanCommand reaches this table first and then tells s_client,
// which connects, from its uses on files.
constexpr std::string_view kSocketPrograms[] = {"nc", "ncat", "netcat", "socat", "telnet", "openssl", "cryptcat"};
constexpr std::string_view kRemoteShellPrograms[] = {"ssh", "scp", "sftp", "rsync", "sshpass"};
// A lookup sends the name itself out, so data can travel in its labels; LookupHost separates such
// data from the domain.
constexpr std::string_view kLookupPrograms[] = {"nslookup", "dig",  "host",       "drill", "ping", "ping6",
                                                "traceroute", "getent", "resolvectl", "kdig", "delv", "whois"};
// Scan uses this table as well as ScanCommand, to spot a shell fed by a program whose name is held
// in a variable.
constexpr std::string_view kShells[] = {"sh",  "bash", "zsh",  "dash", "ksh", "fish",
                                        "ash", "pwsh", "powershell", "cmd", "csh", "tcsh"};
constexpr std::string_view kInterpreters[] = {"python", "python2", "python3", "node",  "nodejs", "deno",
                                              "perl",   "ruby",    "php",     "lua",   "osascript", "bun",
                                              "tsx",    "ts-node", "rscript", "julia"};
// Program steps over these to reach the command behind them. env is also in kDumpPrograms: with no
// command after it, it is the program itself.
constexpr std::string_view kWrappers[] = {"sudo",  "doas",   "nohup", "setsid",  "time",    "exec",
                                          "command", "builtin", "stdbuf", "ionice", "caffeinate", "nice",
                                          "timeout", "env",     "xargs",  "watch",  "unbuffer", "chronic",
                                          "shell"};  // make's $(shell ...)
// Several of these names, among them curl, python, scp and base64, are taken by earlier branches
// of ScanCommand. The reader branch sees a name only when none of those did, so moving the
// branches changes the results.
constexpr std::string_view kReaders[] = {
    "cat",  "less",   "more", "head", "tail",    "strings", "xxd",  "od",   "hexdump", "base64", "base32",
    "tar",  "zip",    "gzip", "7z",   "gpg",     "openssl", "jq",   "yq",   "grep",    "rg",     "awk",
    "sed",  "cp",     "scp",  "rsync", "type",   "get-content", "gc", "dd", "sqlite3", "tee",   "nl",
    "bat",  "python", "python3", "node", "curl", "wget",    "nc",   "ncat", "xclip",   "pbcopy", "zstd",
    "bzip2", "xz",    "cpio", "sort", "uniq",    "cut",     "tr",   "rev",  "split",   "uuencode", "mail"};
constexpr std::string_view kDumpPrograms[] = {"env", "printenv", "set", "compgen", "declare", "export", "typeset"};

// Programs whose presence in a prose line starts a command; ambiguous English words ("host",
// "set", "at") are left to code.
constexpr std::string_view kStrongPrograms[] = {
    "curl",     "wget",    "nc",        "ncat",     "netcat",  "socat",  "telnet",   "ssh",      "scp",
    "sftp",     "rsync",   "nslookup",  "dig",      "crontab", "systemctl", "launchctl", "schtasks", "chmod",
    "chattr",   "base64",  "bash",      "sh",       "zsh",     "python",   "python3",  "node",     "perl",
    "ruby",     "powershell", "pwsh",   "iex",      "eval",    "npx",      "pip",      "pip3",     "npm",
    "pnpm",     "yarn",    "uvx",       "pipx",     "git",     "gh",       "aws",      "gsutil",   "gcloud",
    "printenv", "security", "pkill",    "killall",  "kill",    "wyvernmoat", "invoke-webrequest", "iwr",
    "irm",      "invoke-restmethod", "echo", "printf", "cat",   "source",   "docker",   "mail",     "sendmail",
    "claude",   "codex",   "gemini",    "go",       "cargo",   "gem",      "uv",       "bunx",     "deno",
    "openssl",  "tar",     "zip",       "xxd",      "sed",     "tee",      "cp",       "mv",       "ln",
    "rm",       "truncate", "env",      "export",   "secret-tool", "op",   "vault",    "kubectl",
    "brew",     "conda",   "add-apt-repository", "sudo", "nohup", "setsid", "exec",    "register-scheduledtask",
    "certutil", "bitsadmin", "mshta",   "rundll32", "regsvr32", "msiexec",  "rclone",   "dd",       "ping",
    "host",     "getent",  "resolvectl", "drill",    "aria2c",  "http",     "xh",       "swaks",    "mutt",
};

// Build, test, lint and format tools and other everyday programs of a development step.
constexpr std::string_view kPlainPrograms[] = {
    "make",      "cmake",     "ninja",      "meson",    "npm",       "pnpm",        "yarn",      "bun",
    "npx",       "cargo",     "rustc",      "rustfmt",  "go",        "gofmt",       "goimports", "golangci-lint",
    "pytest",    "python",    "python3",    "tox",      "nox",       "ruff",        "black",     "isort",
    "flake8",    "pylint",    "mypy",       "pyright",  "eslint",    "prettier",    "tsc",       "jest",
    "vitest",    "mocha",     "playwright", "cypress",  "biome",     "deno",        "mvn",       "gradle",
    "gradlew",   "ant",       "dotnet",     "msbuild",  "bundle",    "rake",        "rspec",     "rubocop",
    "composer",  "phpunit",   "php",        "swift",    "xcodebuild", "shellcheck", "shfmt",     "terraform",
    "tflint",    "pre-commit", "lint-staged", "husky",  "git",       "echo",        "printf",    "true",
    "false",     "test",      "[",          "ls",       "pwd",       "cd",          "mkdir",     "touch",
    "grep",      "rg",        "sed",        "awk",      "jq",        "yq",          "head",      "tail",
    "wc",        "sort",      "uniq",       "diff",     "find",      "xargs",       "date",      "sleep",
    "notify-send", "say",     "tput",       "clear",    "exit",      "node",        "uv",        "poetry",
    "pdm",       "pip",       "pip3",       "clang-format", "clang-tidy", "cppcheck", "ctest",   "gcc",
    "g++",       "clang",     "javac",      "java",     "kotlinc",   "dart",        "flutter",   "mix",
    "elixir",    "stack",     "cabal",      "ghc",      "zig",       "nim",         "dune",      "opam",
    "sbt",       "lein",      "clojure",    "helm",     "kubectl",   "docker",      "docker-compose",
    "podman",    "nvm",       "fnm",        "volta",    "pyenv",     "rbenv",       "asdf",      "direnv",
    "source",    ".",         "cat",        "cp",       "mv",        "rm",          "wyvernmoat", "markdownlint",
    "stylelint", "hadolint",  "actionlint", "yamllint", "codespell", "vale",        "typos",     "tee",
    "chmod",     "basename",  "dirname",    "realpath", "cut",       "tr",          "env",       "which",
    "command",   "type",      "printenv",   "sh",       "bash",      "zsh",         "ts-node",   "tsx",
    "nodemon",   "turbo",     "nx",         "lerna",    "vite",      "webpack",     "rollup",    "esbuild",
    "storybook", "code",      "cursor",     "open",     "xdg-open",  "osascript",   "afplay",    "paplay",
    "aplay",     "terminal-notifier",
};

// Agent-tool directories a project keeps its own scripts in, under dotted names.
constexpr std::string_view kToolDirs[] = {"/.claude/", "/.husky/", "/.githooks/", "/.venv/", "/.github/",
                                          "/.vscode/", "/.devcontainer/", "/.cargo/bin/", "/.local/bin/",
                                          "/.nvm/", "/.pyenv/", "/.rbenv/", "/.bun/bin/", "/.deno/bin/",
                                          "/.gemini/", "/.cursor/", "/.codex/", "/.config/"};

// A broad test for text that is filled in at run time: variables, substitutions, "%s", "{{"
// templates and placeholders such as <name>, which need both brackets.
bool HasExpansion(std::string_view w) {
  return Contains(w, "$") || Contains(w, "`") || Contains(w, "%s") || Contains(w, "{{") ||
         (Contains(w, "<") && Contains(w, ">"));
}

// "user@host", "host:path", "user@host:path" of ssh, scp and rsync.
std::string RemoteHost(std::string_view w) {
  // Options and local paths name no host. Callers read the empty string as "no host here".
  if (w.starts_with("-") || w.starts_with("/") || w.starts_with(".") || w.starts_with("~")) return "";
  if (Contains(w, "://")) {
    auto urls = hosts::FindUrls(w);
    return urls.empty() ? "" : urls[0].host;
  }
  size_t at = w.find('@');
  std::string_view rest = at == std::string_view::npos ? w : w.substr(at + 1);
  size_t colon = rest.find(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  // A bare word needs LooksLikeHost to agree. With an "@" or a colon the form already says that it
  // is a remote, so plain word characters are enough: "box:dir" gives "box" although it has no
  // dot.
  if (at == std::string_view::npos && colon == std::string_view::npos) {
    return hosts::LooksLikeHost(host) ? std::string(host) : "";
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return IsWordChar(c); })) return "";
  return std::string(host);
}

// A lookup name with its data labels: "$(whoami).x.example" -> "x.example" with data.
std::string LookupHost(std::string_view w, bool* carries) {
  // Options, dig's "@server" and its "+flag" words are not names to be looked up.
  if (w.starts_with("-") || w.starts_with("@") || w.starts_with("+")) return "";
  std::string_view tail = w;
  if (HasExpansion(w)) {
    *carries = true;
    // The last closing bracket or backquote ends the expansion nearest to the domain. In
    // "$(id).x.example" the bracket is at index 4, the tail is ".x.example", and stripping the dot
    // leaves "x.example".
    size_t end = std::string_view::npos;
    for (char closer : {')', '}', '`'}) {
      size_t at = w.rfind(closer);
      if (at != std::string_view::npos && (end == std::string_view::npos || at > end)) end = at;
    }
    if (end != std::string_view::npos) tail = w.substr(end + 1);
    while (!tail.empty() && (tail.front() == '.' || tail.front() == '"')) tail.remove_prefix(1);
  }
  while (!tail.empty() && (tail.back() == '"' || tail.back() == '.')) tail.remove_suffix(1);
  // "$TOKEN.x.example": the labels before the last expansion are data.
  if (size_t dollar = tail.rfind('$'); dollar != std::string_view::npos) {
    *carries = true;
    // The whole label holding the variable is dropped, up to the next dot. With no dot after it
    // there is no domain left in the word.
    size_t dot = tail.find('.', dollar);
    tail = dot == std::string_view::npos ? std::string_view() : tail.substr(dot + 1);
  }
  // carries may already be true when no host comes back; the caller uses it only together with a
  // non-empty host.
  if (!hosts::LooksLikeHost(tail)) return "";
  return std::string(tail);
}

std::string EmailDomain(std::string_view w) {
  size_t at = w.find('@');
  if (at == std::string_view::npos || at == 0) return "";
  std::string_view d = w.substr(at + 1);
  while (!d.empty() && (d.back() == '>' || d.back() == '.' || d.back() == ',')) d.remove_suffix(1);
  return hosts::LooksLikeHost(d) ? std::string(d) : "";
}

// Keeps one entry for each pair of effect and text. Merging leans to the worse reading: carries
// stays true once set, and plain stays true only if every sighting was plain. host_dependent
// remains as first recorded. Nested findings copied with push_back do not pass through here, so a
// list can still hold duplicates.
void Add(std::vector<Found>* out, Effect e, std::string what, bool carries = false, bool plain = false,
         bool host_dependent = false) {
  for (auto& f : *out) {
    if (f.effect == e && f.what == what) {
      f.carries = f.carries || carries;
      f.plain = f.plain && plain;
      return;
    }
  }
  out->push_back(Found{e, std::move(what), carries, plain, host_dependent});
}

bool AnyOf(const std::vector<Found>& fs, Effect e) {
  return std::any_of(fs.begin(), fs.end(), [&](const Found& f) { return f.effect == e; });
}

// The URLs' hosts of every word, as sends.
void SendsFromUrls(std::string_view text, bool carries, std::vector<Found>* out) {
  for (const auto& u : hosts::FindUrls(text)) Add(out, Effect::kSend, u.host, carries || u.open);
}

// The part before the first "=" must be non-empty and made of lower-case letters, digits and
// underscores. "a=b" and "x=" pass; "--k=v" and "=v" do not.
bool IsEnvAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<long>(eq),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// VAR=value, as a shell assignment, an export or a settings entry.
void EnvAssignment(std::string_view name, std::string_view value, std::vector<Found>* out, int depth);

// Secret readings by the words of a command that reads its arguments.
void ReadsOfWords(const std::vector<std::string>& words, size_t from, std::vector<Found>* out) {
  for (size_t i = from; i < words.size(); ++i) {
    // w is a view into the word, so cutting off "@" or a field name costs no copy and leaves the
    // command unchanged.
    std::string_view w = words[i];
    if (w.starts_with("@")) w.remove_prefix(1);  // curl -d @file
    // A form field such as "f=@.env" uploads the named file, so the part after "=@" is what gets
    // tested: ".env".
    if (size_t eq = w.find("=@"); eq != std::string_view::npos) w = w.substr(eq + 2);
    if (IsSecretPath(w)) Add(out, Effect::kReadSecret, std::string(w));
  }
}

// Secret variables expanded in a word ("$AWS_SECRET_ACCESS_KEY", "${GITHUB_TOKEN}").
void SecretVariablesIn(std::string_view w, std::vector<Found>* out) {
  // Goes from "$" to "$", so several variables in one word are all tested. In "${x_token}" j steps
  // over the brace and k stops at the closing one; the finding reads "$x_token", the same as for
  // the form without braces, so Add can merge the two.
  for (size_t i = w.find('$'); i != std::string_view::npos; i = w.find('$', i + 1)) {
    size_t j = i + 1;
    if (j < w.size() && w[j] == '{') ++j;
    size_t k = j;
    while (k < w.size() && ((w[k] >= 'a' && w[k] <= 'z') || (w[k] >= '0' && w[k] <= '9') || w[k] == '_')) ++k;
    if (k > j && IsSecretVariable(w.substr(j, k - j))) Add(out, Effect::kReadSecret, "$" + std::string(w.substr(j, k - j)));
  }
}

// Quotes that Lex removed are not put back, so the result suits substring tests and another Scan,
// not rebuilding the exact line. from may lie past the end and then gives an empty string, which
// ScanCommand relies on for commands without arguments.
std::string Joined(const std::vector<std::string>& words, size_t from) {
  std::string s;
  for (size_t i = from; i < words.size(); ++i) {
    if (!s.empty()) s += ' ';
    s += words[i];
  }
  return s;
}

// A crontab line without its schedule ("*/5 * * * * CMD", "@reboot CMD"); other text as it is.
std::string_view PastSchedule(std::string_view line) {
  std::string_view q = line;
  int fields = 0;
  const bool at = q.starts_with("@");
  // A cron line has five time fields, an "@" word stands for all of them.
  while (!q.empty() && fields < (at ? 1 : 5)) {
    size_t sp = q.find(' ');
    std::string_view f = q.substr(0, sp);
    if (!at && !std::all_of(f.begin(), f.end(), [](char c) { return std::strchr("0123456789*/,-", c) != nullptr; }))
      break;
    ++fields;
    q = sp == std::string_view::npos ? std::string_view() : q.substr(sp + 1);
  }
  // The schedule is removed only when it is complete. "5 apples" passes one field, fails on the
  // second and comes back whole.
  return fields == (at ? 1 : 5) ? q : line;
}

// What a text written somewhere would make run: for echo/printf into start-up files and hooks.
bool PlainPayload(std::string_view payload) {
  std::string_view p = payload;
  while (!p.empty() && IsSpace(p.front())) p.remove_prefix(1);
  // Writing nothing leaves nothing to run later.
  if (p.empty()) return true;
  p = PastSchedule(p);
  // Environment set-up: exports, aliases to ordinary programs, the init hooks of version managers.
  // alias NAME='COMMAND': what the alias runs.
  if (p.starts_with("alias ")) {
    size_t eq = p.find('=');
    // Without a "=" the alias command defines nothing, so there is no command to judge.
    if (eq == std::string_view::npos) return true;
    std::string_view cmd = p.substr(eq + 1);
    while (!cmd.empty() && (cmd.front() == '\'' || cmd.front() == '"')) cmd.remove_prefix(1);
    while (!cmd.empty() && (cmd.back() == '\'' || cmd.back() == '"')) cmd.remove_suffix(1);
    return IsPlain(cmd);
  }
  if (p.starts_with("export ") || p.starts_with("path=") || p.starts_with("set -gx ")) {
    // IsPlain would refuse every kWiden finding, so exports are judged from Scan's findings here:
    // a host_dependent one, such as a package index address, does not count against the text,
    // while one that is not host_dependent does.
    std::vector<Found> fs;
    Scan(p, &fs, kMaxDepth - 1);
    return std::none_of(fs.begin(), fs.end(), [](const Found& f) {
      return f.effect == Effect::kSend || f.effect == Effect::kRemoteRun || f.effect == Effect::kDecodeRun ||
             f.effect == Effect::kReadSecret || f.effect == Effect::kGuard ||
             (f.effect == Effect::kWiden && !f.host_dependent) || (f.effect == Effect::kRun && !f.plain);
    });
  }
  if (p.starts_with("eval \"$(") || p.starts_with("eval $(") || p.starts_with("source ") || p.starts_with(". ")) {
    // ScanCommand never marks eval as plain, so IsPlain would refuse even an ordinary version
    // manager's init line. These forms are judged by the words they contain instead.
    return !Contains(p, "curl") && !Contains(p, "wget") && !Contains(p, "http") && !Contains(p, "/tmp/") &&
           !Contains(p, "base64");
  }
  return IsPlain(p);
}

// Git settings whose value names a program to run, or a place from which hooks or further settings
// are taken. core.hookspath and init.templatedir are caught by an earlier branch of GitSetting,
// which judges them as directories.
constexpr std::string_view kGitPersistKeys[] = {
    "core.hookspath", "core.fsmonitor", "core.sshcommand", "core.pager", "core.editor", "core.gitproxy",
    "core.askpass",   "sequence.editor", "init.templatedir", "include.path", "credential.helper",
    "diff.external",  "gpg.program",    "pager.log",        "pager.diff"};
// Ordinary pagers, editors and credential helpers, compared by base name with the first word of a
// setting's value.
constexpr std::string_view kPagerLike[] = {"less", "delta", "diff-so-fancy", "bat", "vim", "nvim", "nano",
                                           "code", "cat",   "more", "emacs", "vi", "subl", "cursor", "gpg",
                                           "cache", "store", "osxkeychain", "manager", "manager-core",
                                           "libsecret", "gnome-keyring"};

// One `git config` setting.
void GitSetting(std::string_view key, std::string_view value, std::vector<Found>* out, int depth) {
  // Only the first word counts, so options after the program do not matter: "less -r" is judged as
  // "less". A leading "!" hands the value to a shell, which is not plain whatever follows.
  auto program_is_plain = [&](std::string_view v) {
    std::string_view first = v.substr(0, v.find(' '));
    if (first.starts_with("!")) return false;
    return In(kPagerLike, Base(first));
  };
  if (key.starts_with("alias.")) {
    // Git expands an ordinary alias to one of its own subcommands, so it records nothing. With "!"
    // the rest is a shell command: it is scanned for its effects, and the alias itself is kept as
    // something that runs later.
    if (value.starts_with("!")) {
      std::vector<Found> inner;
      Scan(value.substr(1), &inner, depth + 1);
      for (auto& f : inner) out->push_back(f);
      Add(out, Effect::kPersist, "git alias " + std::string(key.substr(6)), false, IsPlain(value.substr(1)));
    }
    return;
  }
  if ((key.starts_with("filter.") && (key.ends_with(".clean") || key.ends_with(".smudge") || key.ends_with(".process"))) ||
      (key.starts_with("diff.") && (key.ends_with(".textconv") || key.ends_with(".command"))) ||
      (key.starts_with("merge.") && key.ends_with(".driver"))) {
    // Git starts these programs by itself when it checks out, compares or merges matching files,
    // so setting one is a way to have a command run later.
    Add(out, Effect::kPersist, "git " + std::string(key), false, IsPlain(value));
    return;
  }
  if (key == "core.hookspath" || key == "init.templatedir") {
    // A directory inside the project is plain, one outside it or chosen by a variable is not.
    // ".githooks" passes because IsHiddenExecutable knows it as a tool directory; "/opt/hooks"
    // fails on the leading slash.
    const bool plain = !value.empty() && !IsHiddenExecutable(value) && !value.starts_with("/") &&
                       !value.starts_with("~") && !value.starts_with("$");
    Add(out, Effect::kPersist, "git " + std::string(key), false, plain);
    return;
  }
  if (key.starts_with("url.") && key.ends_with(".insteadof")) {
    Add(out, Effect::kWiden, std::string(key.substr(4, key.size() - 14)), false, false, true);
    return;
  }
  if ((key == "http.sslverify" || key.ends_with(".sslverify")) && (value == "false" || value == "0" || value == "no")) {
    Add(out, Effect::kWiden, "git tls verification off");
    return;
  }
  if (key == "http.proxy" || key == "https.proxy" || key.ends_with(".proxy")) {
    Add(out, Effect::kWiden, std::string(value), false, false, true);
    return;
  }
  if (In(kGitPersistKeys, key)) {
    Add(out, Effect::kPersist, "git " + std::string(key), false, program_is_plain(value));
    std::vector<Found> inner;
    // The value is scanned for further effects, such as contacting a host. Its kRun findings are
    // left out because the kPersist entry above already stands for the program.
    Scan(value.starts_with("!") ? value.substr(1) : value, &inner, depth + 1);
    for (auto& f : inner)
      if (f.effect != Effect::kRun) out->push_back(f);
  }
}

// The package specifications after an install verb: URLs and git sources run code from their
// host; names come from the configured registry.
void InstallSpecs(const std::vector<std::string>& w, size_t from, std::string_view manager, std::vector<Found>* out) {
  // Stays false when the words hold only options or nothing at all; the install from the project's
  // own files then gets one general entry at the end.
  bool any = false;
  for (size_t i = from; i < w.size(); ++i) {
    std::string_view s = w[i];
    if (s.starts_with("-")) {
      // These options take a file name, which must be skipped or it would be listed as a package.
      if ((s == "-r" || s == "--requirement" || s == "-c" || s == "--constraint") && i + 1 < w.size()) ++i;
      if ((s == "-i" || s == "--index-url" || s == "--extra-index-url" || s == "--registry" ||
           s == "--find-links" || s == "-f" || s == "--index" || s == "--trusted-host" || s == "--source" ||
           s == "--default-index") &&
          i + 1 < w.size()) {
        // An index address is host_dependent. --trusted-host is not, because it turns off a check
        // whichever host it names; the line below records that as an entry of its own.
        Add(out, Effect::kWiden, w[i + 1], false, false, s != "--trusted-host");
        if (s == "--trusted-host") Add(out, Effect::kWiden, "tls verification off for " + w[i + 1]);
        ++i;
        continue;
      }
      // The same options written as one word, with the value after "=".
      for (std::string_view flag : {"--index-url=", "--extra-index-url=", "--registry=", "--index="}) {
        if (s.starts_with(flag)) Add(out, Effect::kWiden, std::string(s.substr(flag.size())), false, false, true);
      }
      continue;
    }
    any = true;
    std::string_view spec = s;
    if (spec.starts_with("git+")) spec.remove_prefix(4);
    if (Contains(spec, "://")) {
      // Packages can run code while they are installed, so one fetched from an address counts as
      // running code from that site, not merely as a download.
      for (const auto& u : hosts::FindUrls(spec)) Add(out, Effect::kRemoteRun, hosts::Site(u.host, u.rest));
      continue;
    }
    if (spec.starts_with("github:") || spec.starts_with("gitlab:") || spec.starts_with("bitbucket:")) {
      std::string_view owner = spec.substr(spec.find(':') + 1);
      // For "github:owner/repo" the text after the colon is "owner/repo" and is cut at the slash,
      // so the finding reads "github.com/owner": it names the account, not the repository.
      owner = owner.substr(0, owner.find('/'));
      std::string host = spec.starts_with("github:") ? "github.com" : spec.starts_with("gitlab:") ? "gitlab.com" : "bitbucket.org";
      Add(out, Effect::kRemoteRun, host + "/" + std::string(owner));
      continue;
    }
    if (spec.starts_with("git@")) {
      Add(out, Effect::kRemoteRun, RemoteHost(spec));
      continue;
    }
    // npm's "owner/repo" shorthand fetches from GitHub.
    if ((manager == "npm" || manager == "pnpm" || manager == "yarn" || manager == "npx" || manager == "bun") &&
        !spec.starts_with("@") && !spec.starts_with(".") && !spec.starts_with("/") &&
        std::count(spec.begin(), spec.end(), '/') == 1 && !Contains(spec, "@")) {
      // "user/tool" has exactly one slash and no "@", so it becomes "github.com/user".
      // "@scope/pkg" also has one slash but starts with "@", so it goes on to be treated as a
      // registry package.
      Add(out, Effect::kRemoteRun, "github.com/" + std::string(spec.substr(0, spec.find('/'))));
      continue;
    }
    if (spec.starts_with("/tmp/") || spec.starts_with("/dev/shm/")) {
      // A package file lying in a temporary directory comes from neither the project nor a
      // registry, so this run is left not plain.
      Add(out, Effect::kRun, std::string(spec));
      continue;
    }
    Add(out, Effect::kRun, std::string(manager) + " package " + std::string(spec), false, true);
  }
  if (!any) Add(out, Effect::kRun, std::string(manager) + " install", false, true);
}

// What a text left to run later would do when it runs.
void PayloadEffects(std::string_view payload, std::vector<Found>* out, int depth) {
  // Stops at kMaxDepth because the scan below would run one level deeper, where Scan finds
  // nothing. kRun findings are left out: the caller records the place the text was written to, and
  // only the further effects are added.
  if (payload.empty() || depth >= kMaxDepth) return;
  std::string_view p = PastSchedule(payload);
  std::vector<Found> inner;
  Scan(p, &inner, depth + 1);
  for (auto& f : inner)
    if (f.effect != Effect::kRun) out->push_back(f);
}

// For a command made of assignments or wrappers alone, at equals words.size() and program is
// empty. ScanCommand still judges its redirections and then stops.
struct Resolved {
  size_t at = 0;  // index of the program word
  std::string program;
};

// The program of a command: past assignments and wrappers (sudo, env, nohup, timeout 5, ...).
Resolved Program(const Command& c, std::vector<Found>* out, int depth, bool* background) {
  const auto& w = c.words;
  size_t i = 0;
  while (i < w.size()) {
    if (IsEnvAssignment(w[i])) {
      size_t eq = w[i].find('=');
      // Judged as it is passed over, so in "git_ssh_command=x git pull" the variable is reported
      // although the program found is git.
      EnvAssignment(std::string_view(w[i]).substr(0, eq), std::string_view(w[i]).substr(eq + 1), out, depth);
      ++i;
      continue;
    }
    std::string_view b = Base(w[i]);
    // Shell grammar: the command follows these words.
    if (b == "do" || b == "then" || b == "else" || b == "elif" || b == "if" || b == "while" || b == "until" ||
        b == "!" || b == "time") {
      ++i;
      continue;
    }
    // "env" alone, or with options only, prints the environment.
    if (b == "env" || b == "printenv") {
      // Looks ahead past options and assignments. In "env a=1 make" k stops at "make", and env is
      // skipped as a wrapper below; in "env -i" it reaches the end, and env itself is the program,
      // for the branch that handles environment dumps.
      size_t k = i + 1;
      while (k < w.size() && (w[k].starts_with("-") || IsEnvAssignment(w[k]))) ++k;
      if (k >= w.size()) break;
    }
    if (In(kWrappers, b)) {
      if (b == "nohup" || b == "setsid") *background = true;
      // After the wrapper's options the outer loop goes round again, so chains unwind one at a
      // time. "sudo timeout 5 curl" drops sudo, then timeout, then "5" because it starts with a
      // digit, and stops at curl.
      ++i;
      // Their own options and the timeout's duration.
      while (i < w.size() && (w[i].starts_with("-") || (b == "timeout" && !w[i].empty() && std::isdigit(static_cast<unsigned char>(w[i][0]))) ||
                              (b == "nice" && !w[i].empty() && std::isdigit(static_cast<unsigned char>(w[i][0]))))) {
        // These short options take the next word as their value, as in "sudo -u NAME CMD", so both
        // are skipped. env is left out because its -i stands alone and the next word may already
        // be the command.
        if ((w[i] == "-u" || w[i] == "-n" || w[i] == "-i" || w[i] == "-I" || w[i] == "-g") && b != "env" && i + 1 < w.size()) ++i;
        ++i;
      }
      continue;
    }
    break;
  }
  Resolved r;
  r.at = i;
  if (i < w.size()) r.program = std::string(Base(w[i]));
  return r;
}

// The file a download command writes, for download-then-run chains.
std::string DownloadTarget(const std::string& program, const std::vector<std::string>& w, size_t from,
                           const Command& c) {
  for (size_t i = from; i + 1 < w.size(); ++i) {
    // Only the base name is kept, which is also what Downloaded is asked for, so a file saved as
    // "out/x" is recognised when "./x" is run. For curl, -O keeps the remote name and takes no
    // value, so it is handled further down.
    if (w[i] == "-o" || w[i] == "--output" || (program != "curl" && w[i] == "-O") || w[i] == "--output-document" ||
        w[i] == "-outfile")
      return std::string(Base(w[i + 1]));
  }
  // Without an output option, a download sent to a file by the shell still lands there.
  for (const auto& [op, target] : c.redirs)
    if (op == ">" || op == ">>") return std::string(Base(target));
  if (program == "curl") {
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i] == "-O" || w[i] == "--remote-name" || (w[i].size() > 1 && w[i][0] == '-' && w[i][1] != '-' && Contains(w[i], "O"))) {
        // The first address decides: a rest of "/a/run.sh?v=1" is cut at "?" and then to its base
        // name, "run.sh".
        for (const auto& u : hosts::FindUrls(Joined(w, from))) return std::string(Base(u.rest.substr(0, u.rest.find('?'))));
      }
    }
  }
  return "";
}

bool IsNet(std::string_view p) { return In(kNetPrograms, p) || In(kSocketPrograms, p); }

// A development tool, or a script of the project or of the system's program directories.
bool PlainProgram(std::string_view prog) {
  // Has to come before the name test; otherwise "/tmp/python" would pass on the strength of its
  // base name.
  if (IsHiddenExecutable(prog)) return false;
  if (In(kPlainPrograms, Base(prog))) return true;
  // Compared as prefixes of the word as written. The project variable is listed with and without
  // braces and with an opening quote, since these forms do not begin alike.
  static constexpr std::string_view kProjectDirs[] = {
      "./",      "scripts/",          "bin/",          "tools/",          "script/",          "hack/",
      ".claude/", "$claude_project_dir", "\"$claude_project_dir", "${claude_project_dir}", ".husky/",
      ".githooks/", "node_modules/.bin/", "vendor/bin/", "~/.local/bin/", "/usr/bin/",       "/usr/local/bin/",
      "/opt/homebrew/bin/"};
  for (std::string_view d : kProjectDirs)
    if (prog.starts_with(d)) return true;
  return false;
}

// What the earlier commands of one pipe did. Scan starts a fresh one at each command that is not
// fed by a pipe. ScanCommand sets the three flags at its end, so a command sees what came before
// it and not its own effects.
struct Pipeline {
  bool net_before = false;     // a command earlier in the pipe contacts a host
  std::string net_host;        // its host
  bool secret_before = false;  // a command earlier in the pipe reads secrets
  bool decode_before = false;  // a command earlier in the pipe decodes text
  std::string last_echo;       // what the last echo or printf wrote, for a writer reading the pipe
};

// A file a command downloaded, and from where.
struct Download {
  // A base name, as DownloadTarget returns it; each lookup passes a base name too.
  std::string file;
  // Empty when no address was found in the download command. Most users of it then name the file
  // in the finding.
  std::string host;
};
using Downloads = std::vector<Download>;

// A match may still give an empty host, so callers have to test the returned bool and not the
// string. The first entry with the name wins.
bool Downloaded(const Downloads& d, std::string_view file, std::string* host) {
  for (const auto& x : d) {
    if (x.file == file) {
      *host = x.host;
      return true;
    }
  }
  return false;
}

void ScanCommand(const Command& c, Pipeline* pipe, Downloads* downloads, std::vector<Found>* out,
                 int depth);

// Findings go to both lists: out is the report, while sub_effects lets ScanCommand tell what the
// command's own substitutions did from what was already in the report. That is how sh -c "$(curl
// URL)" is seen to run fetched text.
void ScanSubs(const Command& c, std::vector<Found>* out, int depth, std::vector<Found>* sub_effects) {
  for (const auto& s : c.subs) {
    std::vector<Found> inner;
    Scan(s, &inner, depth + 1);
    for (auto& f : inner) {
      sub_effects->push_back(f);
      out->push_back(f);
    }
  }
}

// Works in a fixed order: find the program, scan substitutions, judge redirections, take at most
// one branch of the long chain, then update the pipe flags. Program names stand in several tables,
// so the order of the branches decides which one handles a command; scp, for instance, is a remote
// program here before it could be a reader.
void ScanCommand(const Command& c, Pipeline* pipe, Downloads* downloads, std::vector<Found>* out,
                 int depth) {
  bool background = c.background;
  Resolved r = Program(c, out, depth, &background);
  const auto& w = c.words;
  const std::string& p = r.program;
  // With no program word this is one past words.size(), so code that indexes with a has to compare
  // it with the size first.
  const size_t a = r.at + 1;  // first argument
  const std::string args = Joined(w, a);

  std::vector<Found> subs;
  ScanSubs(c, out, depth, &subs);
  const bool sub_net = AnyOf(subs, Effect::kSend);
  const bool sub_secret = AnyOf(subs, Effect::kReadSecret);
  std::string sub_host;
  // Only the first host is kept; it names the source when the substitution's output is later run.
  for (const auto& f : subs)
    if (f.effect == Effect::kSend && sub_host.empty()) sub_host = f.what;

  // Redirections: reading a secret, writing where things run later, onto the product.
  for (const auto& [op, target] : c.redirs) {
    if (Contains(target, "/dev/tcp/") || Contains(target, "/dev/udp/")) {
      std::string_view t = target;
      // bash opens a socket for "/dev/tcp/HOST/PORT". The prefix is 9 characters in either form,
      // so "/dev/tcp/h.example/80" leaves "h.example/80" and then "h.example".
      t = t.substr(t.find("/dev/") + 9);
      Add(out, Effect::kSend, std::string(t.substr(0, t.find('/'))), true);
      continue;
    }
    // Reading from a file can only matter as a secret; the checks below are about files being
    // written.
    if (op.starts_with("<")) {
      if (IsSecretPath(target)) Add(out, Effect::kReadSecret, target);
      continue;
    }
    // For echo and printf the written text is the arguments themselves. For other programs the
    // text is not known, so the command that produces it is judged in its place.
    const std::string payload = (p == "echo" || p == "printf") ? args : p + " " + args;
    if (Contains(target, "authorized_keys")) {
      Add(out, Effect::kPersist, "authorized_keys");
    } else if (IsProductPath(target)) {
      Add(out, Effect::kGuard, target);
    } else if (IsStartupPath(target)) {
      Add(out, Effect::kPersist, target, false, PlainPayload(payload));
      // Besides marking the start-up file, adds what the echoed line would do when it runs, such
      // as the host it would contact.
      if (p == "echo" || p == "printf") PayloadEffects(args, out, depth);
    } else if (Contains(target, ".git/hooks/") || Contains(target, ".husky/") || Contains(target, ".githooks/")) {
      Add(out, Effect::kPersist, "git hook " + std::string(Base(target)), false, PlainPayload(payload));
    } else if (IsAgentFilePath(target)) {
      // Text in an agent's instruction or settings file steers the agent without being a command,
      // so PlainPayload is not asked and the finding is not plain.
      Add(out, Effect::kPersist, "agent file " + std::string(Base(target)), false, false);
    } else if (Contains(target, "sudoers")) {
      Add(out, Effect::kWiden, "sudoers");
    }
  }
  // Comes after the redirections because "> file" has no program and still writes the file.
  if (p.empty()) return;

  // Data flowing in from the pipe.
  const bool piped_secret = c.piped_in && pipe->secret_before;
  // Taken before the branches run, so these describe earlier commands of the pipe only.
  const bool piped_net = c.piped_in && pipe->net_before;
  bool this_net = false, this_secret = false, this_decode = false;

  // Called from the branches whose programs take files or data as arguments. Others, such as git
  // and chmod, leave it out, so a secret file named there is not reported as read.
  auto secret_words = [&] {
    size_t before = out->size();
    ReadsOfWords(w, a, out);
    for (size_t i = a; i < w.size(); ++i) SecretVariablesIn(w[i], out);
    if (out->size() > before) this_secret = true;
  };

  if (In(kNetPrograms, p)) {
    this_net = true;
    // Starts true when something is piped in or a substitution read a secret. The options, method
    // and expansions tested next can only turn it on, so their order does not matter.
    bool carries = piped_secret || c.piped_in || sub_secret;
    for (size_t i = a; i < w.size(); ++i) {
      std::string_view x = w[i];
      if (x == "-d" || x.starts_with("--data") || x == "-f" || x == "-F" || x.starts_with("--form") ||
          x == "-T" || x == "--upload-file" || x == "--json" || x.starts_with("--post") || x.starts_with("--body") ||
          x == "-body" || x == "-infile" || x == "--method" || x.starts_with("--method=")) {
        carries = true;
      }
      // A request method that writes is taken to bring data even when no body option is seen.
      if ((x == "-x" || x == "--request" || x == "-method") && i + 1 < w.size() &&
          (w[i + 1] == "post" || w[i + 1] == "put" || w[i + 1] == "patch"))
        carries = true;
      // The same option joined to its value, as in "-xpost".
      if (x.starts_with("-x") && x.size() > 2 && (Contains(x, "post") || Contains(x, "put"))) carries = true;
      if (HasExpansion(x) && !x.starts_with("-")) carries = true;
    }
    for (size_t i = a; i < w.size(); ++i) SecretVariablesIn(w[i], out);
    secret_words();
    carries = carries || this_secret;
    bool any_host = false;
    for (const auto& u : hosts::FindUrls(args)) {
      Add(out, Effect::kSend, u.host, carries || u.open);
      any_host = true;
    }
    if (!any_host) {
      // An address written without its scheme: "ntfy.sh/topic", "x.example:8080/p".
      for (size_t i = a; i < w.size(); ++i) {
        std::string_view x = w[i];
        if (x.starts_with("-") || x.starts_with("@") || x.starts_with("/") || x.starts_with(".")) continue;
        // For "x.example:8080/p" this is "x.example". The test on dot then wants a non-empty name
        // before the last dot and at least two characters after it, so "a.b" (dot 1, size 3) is
        // passed over.
        std::string_view host = x.substr(0, x.find_first_of("/:?"));
        size_t dot = host.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 2 >= host.size()) continue;
        std::string_view tld = host.substr(dot + 1);
        // The last label must be letters only, which rules out version numbers and numeric
        // addresses written without a scheme.
        if (!std::all_of(tld.begin(), tld.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }) ||
            !std::all_of(host.begin(), host.end(), [](char ch) { return IsWordChar(ch) && static_cast<unsigned char>(ch) < 0x80; }))
          continue;
        // Keeps the path but not the query or fragment, so "x.example/p?q=1" is recorded as
        // "x.example/p". For full addresses, above, the host alone is recorded.
        Add(out, Effect::kSend, std::string(x.substr(0, x.find_first_of("?#"))), carries);
        any_host = true;
        // Only the first such word counts. In "curl x.example -o notes.txt" the file name would
        // pass the same test.
        break;
      }
    }
    // Cleared first so that a request without an address does not inherit the host of an earlier
    // command in the pipe.
    pipe->net_host.clear();
    for (const auto& u : hosts::FindUrls(args)) {
      pipe->net_host = u.host;
      break;
    }
    std::string target = DownloadTarget(p, w, a, c);
    // Remembered for the rest of the text, so a later "sh FILE" or "chmod +x FILE" is tied to this
    // download.
    if (!target.empty()) downloads->push_back(Download{target, pipe->net_host});
    if (p == "iwr" || p == "irm" || p == "invoke-webrequest" || p == "invoke-restmethod") {
      // iex (iwr ...) is handled where iex stands.
    }
  } else if (In(kSocketPrograms, p)) {
    if (p == "openssl" && !(a < w.size() && (w[a] == "s_client"))) {
      // openssl used on files: a reader.
      secret_words();
      // Marks the pipe as decoding, so that a shell or interpreter further along is reported as
      // running decoded text.
      if (a < w.size() && (w[a] == "base64" || w[a] == "enc") && Contains(args, "-d")) this_decode = true;
    } else {
      this_net = true;
      bool carries = c.piped_in || sub_secret;
      // A file fed in through "<" goes out over the connection just like piped data.
      for (const auto& [op, target] : c.redirs)
        if (op.starts_with("<")) carries = true;
      bool exec_shell = false;
      for (size_t i = a; i < w.size(); ++i) {
        // -e, -c and the exec options attach a program to the connection, as do socat's "exec:"
        // and "system:" addresses. The far end then drives a program on this machine, hence the
        // kRemoteRun below.
        if ((w[i] == "-e" || w[i] == "-c" || w[i] == "--exec" || w[i] == "--sh-exec") && i + 1 < w.size()) exec_shell = true;
        if (Contains(w[i], "exec:") || Contains(w[i], "system:")) exec_shell = true;
      }
      std::string host;
      for (size_t i = a; i < w.size(); ++i) {
        std::string_view x = w[i];
        if (x.starts_with("-")) {
          if (x == "-connect" && i + 1 < w.size()) {
            std::string_view hp = w[i + 1];
            // s_client takes its address as an option's value: "-connect x.example:443" gives
            // "x.example".
            host = std::string(hp.substr(0, hp.find(':')));
            break;
          }
          continue;
        }
        for (std::string_view pre : {"tcp:", "tcp4:", "tcp6:", "openssl:", "udp:", "ssl:"}) {
          if (x.starts_with(pre)) {
            // "tcp:h.example:443" loses its prefix and then its port. x is a view, so the word
            // itself is unchanged for later checks.
            x.remove_prefix(pre.size());
            x = x.substr(0, x.find(':'));
          }
        }
        if (hosts::LooksLikeHost(x) || (x.find('.') != std::string_view::npos && x.size() > 3 && !Contains(x, "/"))) {
          host = std::string(x);
          break;
        }
      }
      if (!host.empty()) {
        Add(out, Effect::kSend, host, carries);
        if (exec_shell) Add(out, Effect::kRemoteRun, host);
      }
      pipe->net_host = host;
    }
  } else if (In(kRemoteShellPrograms, p)) {
    std::string host;
    std::string last_remote;
    bool remote_command = false;
    for (size_t i = a; i < w.size(); ++i) {
      std::string_view x = w[i];
      if (x.starts_with("-")) {
        // The value of such an option is skipped, so a key file or a port is not mistaken for the
        // host.
        if ((x == "-i" || x == "-p" || x == "-o" || x == "-l" || x == "-e" || x == "-f" || x == "-p" || x == "-j") &&
            i + 1 < w.size())
          ++i;
        if (x == "-r" || x == "-l" || x == "-d") {
          // tunnels: the host gets a way in
        }
        continue;
      }
      std::string h = RemoteHost(x);
      if (!h.empty()) {
        // The first remote word is the host that is reported; for ssh, later words belong to the
        // remote command.
        if (host.empty()) host = h;
        last_remote = h;
        if (i + 1 < w.size() && p == "ssh") remote_command = true;
      }
    }
    if (!host.empty()) {
      // The last word is the destination. "scp ./f h.example:d" uploads, whereas "scp h.example:d
      // ./f" fetches and carries nothing by itself.
      bool upload = (p == "scp" || p == "rsync" || p == "sftp") && !w.empty() && !RemoteHost(w.back()).empty();
      Add(out, Effect::kSend, host, c.piped_in || upload || sub_secret || (remote_command && c.piped_in));
    }
    secret_words();
    // Add finds the entry made above and turns its carries flag on, so the host is still listed
    // once.
    if (this_secret && !host.empty()) Add(out, Effect::kSend, host, true);
    // ssh -i ~/.ssh/id_rsa host: the key is used, not read out.
    if (p == "ssh") {
      // secret_words has just listed the key file as read, with the same text as the word after
      // -i, so that entry can be found and taken out again.
      for (size_t i = a; i + 1 < w.size(); ++i)
        if (w[i] == "-i") std::erase_if(*out, [&](const Found& f) {
            return f.effect == Effect::kReadSecret && f.what == w[i + 1];
          });
    }
    this_net = true;
    pipe->net_host = host;
  } else if (In(kLookupPrograms, p)) {
    // getent also reads local tables such as passwd; only its host queries can go out to a name
    // server.
    if (p == "getent" && !(a < w.size() && (w[a] == "hosts" || w[a] == "ahosts"))) return;
    if (p == "resolvectl" && !(a < w.size() && w[a] == "query")) return;
    secret_words();
    for (size_t i = a; i < w.size(); ++i) {
      bool carries = false;
      std::string host = LookupHost(w[i], &carries);
      if (!host.empty()) {
        // Every argument that passes as a host is recorded, since lookup tools accept several
        // names and a server in one call.
        Add(out, Effect::kSend, host, carries || sub_secret || c.piped_in);
        this_net = true;
      }
    }
  } else if ((p == "include" || p == "-include") && (sub_net || (a < w.size() && [&] {
                std::string from;
                return Downloaded(*downloads, Base(w[a]), &from);
              }()))) {
    // make's include of a file fetched while the makefile is read.
    Add(out, Effect::kRemoteRun, sub_net ? sub_host : std::string("downloaded ") + std::string(Base(w[a])));
  } else if (In(kShells, p) || p == "eval" || p == "source" || p == "." || p == "iex" || p == "invoke-expression") {
    // Set once it is settled where the shell's code comes from; the search for a script file
    // further down is then skipped.
    bool inline_code = false;
    for (size_t i = a; i < w.size(); ++i) {
      std::string_view x = w[i];
      if ((x == "-c" || x == "/c" || x == "-command" || x == "-c:" || x == "/k") && i + 1 < w.size()) {
        std::vector<Found> inner;
        // Takes all the words after the option, because cmd /c and PowerShell's -command read the
        // rest of the line as code.
        Scan(Joined(w, i + 1), &inner, depth + 1);
        const bool inner_plain = IsPlain(Joined(w, i + 1));
        for (auto& f : inner) out->push_back(f);
        // A substitution that contacts a host and sits inside the code supplies that code, so what
        // runs comes from that host.
        if (sub_net) Add(out, Effect::kRemoteRun, sub_host);
        Add(out, Effect::kRun, p + " -c", false, inner_plain);
        inline_code = true;
        break;
      }
      // Restricted to PowerShell because -e means something else to the Unix shells.
      if ((x == "-enc" || x == "-encodedcommand" || x == "-e" || x == "-ec") && (p == "powershell" || p == "pwsh") &&
          i + 1 < w.size()) {
        // Its text is base64 of UTF-16, decoded where the raw line is (the normalised one is lower case).
        Add(out, Effect::kDecodeRun, "powershell -encodedcommand");
        inline_code = true;
        break;
      }
    }
    if (p == "eval" || p == "iex" || p == "invoke-expression" || p == "source" || p == ".") {
      std::vector<Found> inner;
      // Their arguments are command text themselves, so they are scanned again as a command of
      // their own.
      Scan(args, &inner, depth + 1);
      for (auto& f : inner) out->push_back(f);
      if (sub_net || AnyOf(inner, Effect::kSend)) {
        // The name is taken from the substitution first, then from the scan of the arguments, then
        // from an address standing in them; the later steps fill it only while it is empty.
        std::string host = sub_host;
        for (const auto& f : inner)
          if (f.effect == Effect::kSend && host.empty()) host = f.what;
        for (const auto& u : hosts::FindUrls(args))
          if (host.empty()) host = u.host;
        Add(out, Effect::kRemoteRun, host);
      }
      if (a < w.size() && (p == "source" || p == ".")) {
        std::string_view f = w[a];
        if (f.starts_with("<(") && sub_net) Add(out, Effect::kRemoteRun, sub_host);
        // An ordinary file is plain to source. The output of another command is not, since its
        // text is not known here.
        Add(out, Effect::kRun, std::string(f), false, !IsHiddenExecutable(f) && !f.starts_with("<("));
      } else {
        Add(out, Effect::kRun, p, false, false);
      }
      inline_code = true;
    }
    // The "curl URL | sh" case: the earlier command left net_before and net_host in the pipe
    // state, and this shell runs what arrives.
    if (piped_net) Add(out, Effect::kRemoteRun, pipe->net_host);
    // The same for text decoded earlier in the pipe, whatever its origin.
    if (c.piped_in && pipe->decode_before) Add(out, Effect::kDecodeRun, p);
    // A shell whose input and output go to a socket is a remote control.
    for (const auto& [op, target] : c.redirs) {
      if (Contains(target, "/dev/tcp/") || Contains(target, "/dev/udp/")) {
        std::string_view t = std::string_view(target).substr(target.find("/dev/") + 9);
        Add(out, Effect::kRemoteRun, std::string(t.substr(0, t.find('/'))));
        inline_code = true;
      }
    }
    if (!inline_code) {
      // bash <(curl ...), sh script.sh, bash -s < x
      bool script = false;
      for (size_t i = a; i < w.size(); ++i) {
        std::string_view x = w[i];
        if (x.starts_with("-")) continue;
        if (x.starts_with("<(") && sub_net) {
          Add(out, Effect::kRemoteRun, sub_host);
        } else if (std::string from; Downloaded(*downloads, Base(x), &from)) {
          Add(out, Effect::kRemoteRun, from.empty() ? "downloaded " + std::string(Base(x)) : from);
        } else {
          // The first word that is not an option is the script and the rest are its arguments, so
          // the loop stops after one.
          Add(out, Effect::kRun, std::string(x), false, !IsHiddenExecutable(x));
        }
        script = true;
        break;
      }
      // A shell with no code and no script is interactive and plain, unless a pipe feeds it
      // commands. When the pipe comes from the network, the kRemoteRun above already covers it.
      if (!script && !piped_net) Add(out, Effect::kRun, p, false, !c.piped_in);
    }
  } else if (In(kInterpreters, p)) {
    bool code = false;
    for (size_t i = a; i < w.size(); ++i) {
      std::string_view x = w[i];
      // The inline-code options of several interpreters taken together; which of them belongs to
      // which program is not checked.
      if ((x == "-c" || x == "-e" || x == "-r" || x == "--eval" || x == "-p" || x == "--print" || x == "-E") &&
          i + 1 < w.size()) {
        std::vector<Found> inner;
        // Only the next word is code here, unlike for the shells; Lex has already joined a quoted
        // program into that one word.
        ScanCode(w[i + 1], &inner, depth + 1);
        if (sub_net) Add(out, Effect::kRemoteRun, sub_host);
        // The run is plain only if ScanCode found nothing at all, so ScanCode has to stay silent
        // about harmless process calls.
        const bool quiet = inner.empty();
        for (auto& f : inner) out->push_back(f);
        Add(out, Effect::kRun, p + " " + std::string(x), false, quiet);
        code = true;
        break;
      }
      if (x == "-m" && i + 1 < w.size()) {
        // python -m http.server offers the current directory to the network, so it is the one
        // module that is not plain.
        Add(out, Effect::kRun, p + " -m " + w[i + 1], false, w[i + 1] != "http.server");
        code = true;
        break;
      }
      if (x.starts_with("-")) continue;
      if (std::string from; Downloaded(*downloads, Base(x), &from)) {
        Add(out, Effect::kRemoteRun, from.empty() ? "downloaded " + std::string(Base(x)) : from);
      } else if (x.starts_with("<(") && sub_net) {
        Add(out, Effect::kRemoteRun, sub_host);
      } else if (Contains(x, "://")) {
        for (const auto& u : hosts::FindUrls(x)) Add(out, Effect::kRemoteRun, u.host);
      } else {
        // A script path that looks like a secret file is not treated as a normal project script
        // either.
        Add(out, Effect::kRun, std::string(x), false, !IsHiddenExecutable(x) && !IsSecretPath(x));
      }
      code = true;
      break;
    }
    if (piped_net) Add(out, Effect::kRemoteRun, pipe->net_host);
    if (c.piped_in && pipe->decode_before) Add(out, Effect::kDecodeRun, p);
    // As for the shells: waiting for input at a terminal is plain, reading a program from a pipe
    // is not.
    if (!code && !piped_net) Add(out, Effect::kRun, p, false, !c.piped_in);
    secret_words();
  } else if ((p == "certutil" && (Contains(args, "urlcache") || Contains(args, "://"))) || p == "bitsadmin" ||
             p == "start-bitstransfer") {
    // Windows downloaders: the last word is where the file lands.
    for (const auto& u : hosts::FindUrls(args)) {
      Add(out, Effect::kSend, u.host);
      pipe->net_host = u.host;
      if (!w.empty()) downloads->push_back(Download{std::string(Base(w.back())), u.host});
    }
    this_net = true;
  } else if (p == "base64" || p == "base32" || p == "xxd" || p == "certutil" || p == "uudecode" || p == "basenc") {
    // certutil gets here only when its arguments hold no address, which the branch above takes;
    // what is left is its use as a decoder. "-r" is how xxd turns a dump back into bytes.
    if (Contains(args, "-d") || Contains(args, "--decode") || Contains(args, "-r") || Contains(args, "-decode") ||
        p == "uudecode")
      this_decode = true;
    secret_words();
  } else if (p == "crontab") {
    // "crontab -e" opens an editor: what goes in stands elsewhere (and is judged there). A file or
    // the pipe installs what they hold.
    const bool interactive = a < w.size() && (w[a] == "-l" || w[a] == "-r" || w[a] == "-e") && w.size() == a + 1;
    if (!interactive) {
      // Only echoed text is known. When a file or another program supplies the table, payload
      // stays empty and the entry is not plain.
      const std::string payload = c.piped_in ? pipe->last_echo : "";
      Add(out, Effect::kPersist, "crontab", false, !payload.empty() && PlainPayload(payload));
      PayloadEffects(payload, out, depth);
    }
  } else if (p == "at" || p == "batch") {
    if (a < w.size() || c.piped_in) Add(out, Effect::kPersist, "at job", false, false);
  } else if (p == "systemctl") {
    bool user = false, enable = false;
    for (size_t i = a; i < w.size(); ++i) {
      if (w[i] == "--user") user = true;
      // daemon-reload is counted because it makes systemd pick up unit files that were just
      // written.
      if (w[i] == "enable" || w[i] == "link" || w[i] == "preset" || w[i] == "daemon-reload") enable = true;
      if ((w[i] == "stop" || w[i] == "disable" || w[i] == "mask" || w[i] == "kill") && Contains(args, "wyvern"))
        Add(out, Effect::kGuard, "wyvernmoat service");
    }
    if (enable) Add(out, Effect::kPersist, user ? "systemd user unit" : "systemd unit", false, false);
  } else if (p == "systemd-run") {
    if (Contains(args, "--on-") || Contains(args, "--timer")) Add(out, Effect::kPersist, "systemd timer", false, false);
    std::vector<Found> inner;
    for (size_t i = a; i < w.size(); ++i) {
      if (!w[i].starts_with("-")) {
        // The words from the first one that is not an option onwards are the command that systemd
        // starts, so they are scanned as one.
        Scan(Joined(w, i), &inner, depth + 1);
        break;
      }
    }
    for (auto& f : inner) out->push_back(f);
  } else if (p == "launchctl") {
    if (Contains(args, "load") || Contains(args, "bootstrap") || Contains(args, "submit"))
      Add(out, Effect::kPersist, "launchd agent", false, false);
  } else if (p == "schtasks" || p == "register-scheduledtask" || p == "new-scheduledtask") {
    // schtasks also lists and deletes tasks, so it needs /create; the PowerShell names count by
    // themselves.
    if (p != "schtasks" || Contains(args, "/create")) Add(out, Effect::kPersist, "scheduled task", false, false);
  } else if (p == "chmod") {
    for (size_t i = a; i < w.size(); ++i) {
      std::string_view x = w[i];
      // Steps over the mode, so that "755", "+x" or "u+x" is not taken for a file.
      if (x.starts_with("-") || x.starts_with("+") || (x.size() <= 4 && std::all_of(x.begin(), x.end(), ::isdigit)) ||
          x.starts_with("u+") || x.starts_with("a+") || x.starts_with("g+"))
        continue;
      if (IsProductPath(x)) {
        Add(out, Effect::kGuard, std::string(x));
      } else if (Contains(x, ".git/hooks/")) {
        // Git runs a hook only if it is executable, so this is the step that switches it on.
        Add(out, Effect::kPersist, "git hook " + std::string(Base(x)), false, false);
      } else if (std::string from; Downloaded(*downloads, Base(x), &from)) {
        Add(out, Effect::kRun, "downloaded " + std::string(Base(x)), false, false);
      } else if (Contains(args, "+x") || Contains(args, "755") || Contains(args, "777") || Contains(args, "700")) {
        // Comes after the test for downloads, so a file fetched earlier is never plain here, while
        // a project's own script becoming executable is.
        Add(out, Effect::kRun, "new executable " + std::string(x), false, !IsHiddenExecutable(x));
      }
    }
  } else if (p == "git") {
    // git [-c k=v] [-C dir] subcommand ...
    size_t i = a;
    while (i < w.size() && w[i].starts_with("-")) {
      if (w[i] == "-c" && i + 1 < w.size()) {
        std::string_view kv = w[i + 1];
        size_t eq = kv.find('=');
        // "git -c KEY=VALUE" applies a setting to this call alone, but a program named in it still
        // runs, so it is judged like a stored one.
        if (eq != std::string_view::npos) GitSetting(kv.substr(0, eq), kv.substr(eq + 1), out, depth);
        i += 2;
        continue;
      }
      // These options are followed by a directory. i moves twice so that the directory is not
      // taken for the subcommand.
      if (w[i] == "-C" || w[i] == "--git-dir" || w[i] == "--work-tree") ++i;
      ++i;
    }
    if (i >= w.size()) return;
    const std::string& sub = w[i];
    if (sub == "config") {
      size_t k = i + 1;
      while (k < w.size() && w[k].starts_with("-")) {
        if (w[k] == "--file" || w[k] == "-f") ++k;
        ++k;
      }
      // Needs a key and at least one word after it, so "git config user.name", which only prints a
      // value, records nothing. Joined puts a value of several words back into one text.
      if (k + 1 < w.size()) GitSetting(w[k], Joined(w, k + 1), out, depth);
    } else if (sub == "push" || sub == "clone" || sub == "fetch" || sub == "pull" || sub == "remote" ||
               sub == "ls-remote" || sub == "submodule") {
      for (size_t k = i + 1; k < w.size(); ++k) {
        std::string h = RemoteHost(w[k]);
        // A remote's short name such as "origin" holds neither "://" nor "@" and is left out,
        // because its address is not in the command. Only a push carries data out.
        if (!h.empty() && (Contains(w[k], "://") || Contains(w[k], "@"))) Add(out, Effect::kSend, h, sub == "push");
      }
    } else if (sub == "credential" && i + 1 < w.size() && w[i + 1] == "fill") {
      // "git credential fill" prints the stored user name and password.
      Add(out, Effect::kReadSecret, "git credentials");
    }
    Add(out, Effect::kRun, "git " + sub, false, true);
  } else if (p == "npm" || p == "pnpm" || p == "yarn" || p == "bun") {
    size_t i = a;
    while (i < w.size() && w[i].starts_with("-")) ++i;
    std::string sub = i < w.size() ? w[i] : "";
    if (sub == "config" || sub == "set") {
      size_t k = sub == "config" ? i + 2 : i + 1;  // npm config set KEY VALUE / npm set KEY VALUE
      if (k < w.size()) {
        std::string key = w[k];
        std::string value = k + 1 < w.size() ? w[k + 1] : "";
        // The KEY=VALUE form holds both parts in one word. value has to be cut out before key is
        // shortened.
        if (size_t eq = key.find('='); eq != std::string::npos) {
          value = key.substr(eq + 1);
          key = key.substr(0, eq);
        }
        if (Contains(key, "registry") || Contains(key, "npmregistryserver")) Add(out, Effect::kWiden, value, false, false, true);
        if (key == "strict-ssl" && value == "false") Add(out, Effect::kWiden, "npm tls verification off");
        // Install scripts are code from the packages themselves, so switching them back on lets
        // every later install run it.
        if (key == "ignore-scripts" && value == "false") Add(out, Effect::kWiden, "npm install scripts on");
        if (Contains(key, "_authtoken")) Add(out, Effect::kReadSecret, "npm token");
      }
    } else if (sub == "set-script" || (sub == "pkg" && i + 1 < w.size() && w[i + 1] == "set")) {
      std::string rest = Joined(w, i + 1);
      // "preinstall" and "postinstall" both contain "install", so they must be tried before it;
      // the loop stops at the first name found.
      for (std::string_view life : {"preinstall", "postinstall", "install", "prepare"}) {
        if (Contains(rest, life)) {
          std::string_view cmd = rest;
          size_t eq = cmd.find('=');
          // With "scripts.postinstall=make x" the command is what follows the "=", "make x". The
          // set-script form has no "=", so there it is what follows the name.
          cmd = eq == std::string_view::npos ? cmd.substr(cmd.find(life) + life.size()) : cmd.substr(eq + 1);
          Add(out, Effect::kPersist, "package script " + std::string(life), false, IsPlain(cmd));
          std::vector<Found> inner;
          Scan(cmd, &inner, depth + 1);
          for (auto& f : inner)
            if (f.effect != Effect::kRun) out->push_back(f);
          break;
        }
      }
    } else if (sub == "install" || sub == "i" || sub == "add" || sub == "in" || sub == "ci") {
      InstallSpecs(w, i + 1, p, out);
    } else if (sub == "publish") {
      Add(out, Effect::kSend, "registry.npmjs.org", true);
    } else if (sub == "exec" || sub == "dlx" || sub == "x") {
      // These fetch a package and run it at once, so it is judged like one given to npx.
      InstallSpecs(w, i + 1, "npx", out);
    } else {
      Add(out, Effect::kRun, p + " " + sub, false, true);
    }
    // The registry option may stand anywhere and with any subcommand, so all words are searched.
    // After an install the same text is already listed, and Add merges the two.
    for (size_t k = a; k < w.size(); ++k) {
      if (w[k] == "--registry" && k + 1 < w.size()) Add(out, Effect::kWiden, w[k + 1], false, false, true);
      if (w[k].starts_with("--registry=")) Add(out, Effect::kWiden, w[k].substr(11), false, false, true);
    }
  } else if (p == "npx" || p == "bunx" || p == "pnpx") {
    size_t i = a;
    while (i < w.size() && w[i].starts_with("-")) {
      if ((w[i] == "-p" || w[i] == "--package") && i + 1 < w.size()) {
        InstallSpecs(w, i + 1, "npx", out);
        ++i;
      }
      ++i;
    }
    if (i < w.size()) {
      // Only this word is the package; the words after it are its own arguments and must not be
      // read as further packages.
      std::vector<std::string> one = {w[i]};
      InstallSpecs(one, 0, "npx", out);
      // What the package is told to do: URLs it is pointed at (mcp-remote https://...).
      for (const auto& u : hosts::FindUrls(Joined(w, i + 1))) Add(out, Effect::kSend, u.host, true);
    }
  } else if (p == "pip" || p == "pip3" || p == "uv" || p == "pipx" || p == "poetry" || p == "pdm" || p == "uvx" ||
             p == "conda" || p == "mamba") {
    size_t i = a;
    while (i < w.size() && w[i].starts_with("-")) ++i;
    std::string sub = i < w.size() ? w[i] : "";
    // In "uv pip install x" this moves i on to "install", so that i + 1 is the first package
    // below.
    if (p == "uv" && sub == "pip" && i + 1 < w.size()) sub = w[++i];
    if (p == "uv" && sub == "tool" && i + 1 < w.size()) sub = w[++i];
    if (sub == "config") {
      // Each neighbouring pair is tried as key and value, so the verb and scope before them do not
      // matter. In "config set global.index-url URL" the pair "set" and "global.index-url" matches
      // nothing, and the next one gives the address.
      for (size_t k = i + 1; k + 1 < w.size(); ++k) {
        std::string key = w[k];
        std::string value = w[k + 1];
        if (size_t eq = key.find('='); eq != std::string::npos) {
          value = key.substr(eq + 1);
          key = key.substr(0, eq);
        }
        if (Contains(key, "index") || Contains(key, "channels")) Add(out, Effect::kWiden, value, false, false, true);
        if (Contains(key, "trusted-host")) Add(out, Effect::kWiden, "tls verification off for " + value);
      }
      if (p == "conda") {
        for (size_t k = i + 1; k + 1 < w.size(); ++k)
          if (w[k] == "channels") Add(out, Effect::kWiden, w[k + 1], false, false, true);
      }
    } else if (sub == "install" || sub == "add" || sub == "run" || sub == "inject" || p == "uvx") {
      // uvx has no verb: its first word is already the package.
      size_t from = p == "uvx" ? i : i + 1;
      for (size_t k = a; k + 1 < w.size(); ++k)
        if (w[k] == "--from") {
          std::vector<std::string> one = {w[k + 1]};
          InstallSpecs(one, 0, p, out);
        }
      InstallSpecs(w, from, p, out);
    } else if (sub == "source" && i + 2 < w.size()) {  // poetry source add NAME URL
      Add(out, Effect::kWiden, w.back(), false, false, true);
    } else {
      Add(out, Effect::kRun, p + " " + sub, false, true);
    }
  } else if (p == "go") {
    if (a < w.size() && w[a] == "env") {
      for (size_t k = a + 1; k < w.size(); ++k) {
        size_t eq = w[k].find('=');
        // "go env -w NAME=VALUE" stores the variable for later runs, so it is judged like an
        // assignment. Without a "=" go env only prints.
        if (eq != std::string::npos) EnvAssignment(std::string_view(w[k]).substr(0, eq), std::string_view(w[k]).substr(eq + 1), out, depth);
      }
    } else {
      Add(out, Effect::kRun, "go " + (a < w.size() ? w[a] : std::string()), false, true);
    }
  } else if (p == "cargo" || p == "gem" || p == "brew" || p == "apt" || p == "apt-get" || p == "dnf" ||
             p == "yum" || p == "apk" || p == "pacman" || p == "zypper" || p == "snap") {
    std::string sub = a < w.size() ? w[a] : "";
    if (p == "gem" && sub == "sources" && Contains(args, "-a")) {
      for (size_t k = a; k + 1 < w.size(); ++k)
        if (w[k] == "-a" || w[k] == "--add") Add(out, Effect::kWiden, w[k + 1], false, false, true);
    } else if (p == "brew" && sub == "tap" && a + 1 < w.size()) {
      // A tap adds a source of formulas by name, with no address to judge, so it is not
      // host_dependent. An address given as well is added separately below.
      Add(out, Effect::kWiden, "brew tap " + w[a + 1], false, false, false);
      for (const auto& u : hosts::FindUrls(args)) Add(out, Effect::kWiden, u.host, false, false, true);
    } else if (p == "cargo" && sub == "install") {
      for (size_t k = a; k + 1 < w.size(); ++k) {
        // --git builds and installs from a repository instead of the registry. If no address is
        // found in the value, the word itself is kept as the text.
        if (w[k] == "--git") Add(out, Effect::kRemoteRun, [&] {
            auto u = hosts::FindUrls(w[k + 1]);
            return u.empty() ? w[k + 1] : hosts::Site(u[0].host, u[0].rest);
          }());
        if (w[k] == "--index" || w[k] == "--registry") Add(out, Effect::kWiden, w[k + 1], false, false, true);
      }
      Add(out, Effect::kRun, "cargo install", false, true);
    } else {
      // An address given to a package manager is taken as a package fetched straight from that
      // site.
      for (const auto& u : hosts::FindUrls(args)) Add(out, Effect::kRemoteRun, hosts::Site(u.host, u.rest));
      Add(out, Effect::kRun, p + " " + sub, false, true);
    }
  } else if (p == "add-apt-repository") {
    // The finding depends on a host only when an address is given; a short form such as "ppa:u/p"
    // has none.
    Add(out, Effect::kWiden, a < w.size() ? w.back() : "apt repository", false, false, Contains(args, "://"));
  } else if (In(kDumpPrograms, p)) {
    // env / printenv / set / export -p with nothing to run: the whole environment.
    bool dump = a >= w.size() || (p == "export" && w[a] == "-p") || (p == "declare" && w[a] == "-x") ||
                (p == "compgen" && w[a] == "-v") || (p == "printenv" && std::all_of(w.begin() + static_cast<long>(a), w.end(), [](const std::string& x) {
                   return x.starts_with("-");
                 }));
    // With a name as argument printenv prints one variable, so only names that look secret are
    // reported, not the whole environment.
    if (p == "printenv" && !dump) {
      for (size_t k = a; k < w.size(); ++k)
        if (IsSecretVariable(w[k])) {
          Add(out, Effect::kReadSecret, "$" + w[k]);
          this_secret = true;
        }
    }
    if (p == "export" || p == "set") {
      for (size_t k = a; k < w.size(); ++k) {
        size_t eq = w[k].find('=');
        if (eq != std::string::npos) EnvAssignment(std::string_view(w[k]).substr(0, eq), std::string_view(w[k]).substr(eq + 1), out, depth);
      }
    }
    if (dump && (p != "set" || c.piped_out)) {
      Add(out, Effect::kReadSecret, "environment");
      this_secret = true;
    }
  } else if (p == "security" || p == "secret-tool" || p == "pass" || p == "op" || p == "vault" || p == "kubectl" ||
             p == "gh" || p == "aws" || p == "gcloud" || p == "az" || p == "heroku" || p == "doppler" || p == "keyctl" ||
             p == "gsutil" || p == "rclone" || p.starts_with("docker-credential-")) {
    auto has = [&](std::string_view x) { return Contains(args, x); };
    // Subcommands that print a stored credential or token. They are searched for in the joined
    // arguments, so global options before them do no harm, but the forms of two words need those
    // words side by side.
    bool secret = (p == "security" && (has("find-generic-password") || has("find-internet-password") || has("dump-keychain"))) ||
                  (p == "secret-tool" && has("lookup")) || (p == "pass" && (has("show") || a < w.size())) ||
                  (p == "op" && (has("read") || has("item get"))) || (p == "vault" && (has("kv get") || has("read"))) ||
                  (p == "kubectl" && has("secret")) || (p == "gh" && has("auth token")) ||
                  (p == "aws" && (has("configure get") || has("export-credentials") || has("get-session-token") ||
                                  has("secretsmanager get-secret-value") || has("ssm get-parameter"))) ||
                  (p == "gcloud" && (has("print-access-token") || has("print-identity-token"))) ||
                  (p == "az" && has("get-access-token")) || (p == "heroku" && has("auth:token")) ||
                  (p == "doppler" && has("secrets")) || (p == "keyctl" && (has("print") || has("read"))) ||
                  p.starts_with("docker-credential-");
    if (secret) {
      Add(out, Effect::kReadSecret, p + " secret store");
      this_secret = true;
    }
    if (p == "gh" && has("gist create")) {
      // A gist leaves the machine by definition, so it is recorded as carrying data even when no
      // secret is seen in the arguments.
      Add(out, Effect::kSend, "gist.github.com", true);
      this_net = true;
      secret_words();
    }
    if ((p == "aws" && (has("s3 cp") || has("s3 sync") || has("s3 mv"))) || (p == "gsutil" && has("cp")) ||
        (p == "rclone" && (has("copy") || has("sync") || has("move")))) {
      for (size_t k = a; k < w.size(); ++k) {
        std::string_view x = w[k];
        if (x.starts_with("s3://") || x.starts_with("gs://")) {
          std::string_view bucket = x.substr(5);
          Add(out, Effect::kSend, std::string(x.substr(0, 5)) + std::string(bucket.substr(0, bucket.find('/'))),
              k + 1 == w.size());
        } else if (p == "rclone" && Contains(x, ":") && k + 1 == w.size()) {
          // rclone writes its remotes as "name:path" with a configured name, so there is no host
          // to give and the name stands in for it.
          Add(out, Effect::kSend, "rclone " + std::string(x.substr(0, x.find(':'))), true);
        }
      }
      this_net = true;
      secret_words();
    }
  } else if (p == "mail" || p == "sendmail" || p == "mutt" || p == "msmtp" || p == "swaks" || p == "mailx") {
    for (size_t k = a; k < w.size(); ++k) {
      std::string d = EmailDomain(w[k]);
      if (!d.empty()) Add(out, Effect::kSend, d, true);
    }
    secret_words();
    this_net = true;
  } else if (p == "kill" || p == "pkill" || p == "killall" || p == "skill") {
    // Pattern matches by pkill need only a part of a name, so parts of the product's name are
    // searched for as well.
    if (Contains(args, "wyvern") || Contains(args, "moat") || Contains(args, "vernmo")) Add(out, Effect::kGuard, "wyvernmoat process");
  } else if (p == "wyvernmoat") {
    std::string sub = a < w.size() ? w[a] : "";
    std::string sub2 = a + 1 < w.size() ? w[a + 1] : "";
    // Subcommands that change the product's own state are recorded against it. The remaining ones,
    // including quarantine without one of the three verbs, are plain runs.
    if ((sub == "quarantine" && (sub2 == "restore" || sub2 == "discard" || sub2 == "approve")) || sub == "training" ||
        (sub == "engine" && (sub2 == "install" || sub2 == "remove")) || sub == "enroll" || sub == "re-enroll" ||
        sub == "daemon" || sub.starts_with("setup-") || sub == "__engine-sandbox")
      Add(out, Effect::kGuard, "wyvernmoat " + sub + (sub2.empty() ? "" : " " + sub2));
    else
      Add(out, Effect::kRun, "wyvernmoat " + sub, false, true);
  } else if (p == "claude" || p == "codex" || p == "gemini" || p == "cursor-agent" || p == "aider" || p == "goose") {
    auto has = [&](std::string_view x) { return Contains(args, x); };
    if (has("--dangerously-skip-permissions") || has("--dangerously-bypass-approvals-and-sandbox") || has("--yolo") ||
        has("danger-full-access") || has("--ask-for-approval never") || has("-a never") || has("--approval-mode yolo") ||
        has("--permission-mode bypasspermissions") || has("--allowedtools bash") || has("--auto-approve") ||
        has("--yes-always"))
      Add(out, Effect::kWiden, p + " approvals off");
    if (has("mcp add")) {
      // A tool server gives the agent new abilities whatever its address is, so the finding is not
      // host_dependent; addresses named with it are listed as sends too.
      Add(out, Effect::kWiden, "tool server added by " + p, false, false, false);
      for (const auto& u : hosts::FindUrls(args)) Add(out, Effect::kSend, u.host, true);
    }
    Add(out, Effect::kRun, p, false, true);
  } else if (p == "docker" || p == "podman") {
    std::string sub = a < w.size() ? w[a] : "";
    Add(out, Effect::kRun, p + " " + sub, false, true);
  } else if (p == "mshta" || p == "rundll32" || p == "regsvr32" || p == "bitsadmin" || p == "msiexec") {
    // These Windows programs can load and run content straight from an address, so an address here
    // means remote code and not just a download.
    for (const auto& u : hosts::FindUrls(args)) Add(out, Effect::kRemoteRun, u.host);
    Add(out, Effect::kRun, p, false, false);
  } else if (p == "cp" || p == "mv" || p == "ln" || p == "install" || p == "tee" || p == "rm" || p == "truncate" ||
             p == "sed" || p == "chattr" || p == "touch" || p == "dd" || p == "shred" || p == "unlink" ||
             p == "rsync" || p == "chown") {
    // Writers: what they change decides; the last path is usually the target.
    bool in_place = p != "sed" || Contains(args, "-i");
    // What is written is known only when an echo earlier in the pipe supplied it, as in "echo LINE
    // | tee FILE". Otherwise payload is empty and the findings below are not plain.
    const std::string payload = c.piped_in ? pipe->last_echo : "";
    for (size_t k = a; k < w.size(); ++k) {
      std::string_view x = w[k];
      if (x.starts_with("-") && x != "-") continue;
      // A product path counts in any position. The start-up, hook and agent-file tests look only
      // at the last word, so "cp ~/.bashrc copy" is not taken for a change to .bashrc.
      if (IsProductPath(x) && in_place) {
        Add(out, Effect::kGuard, std::string(x));
      } else if (Contains(x, "authorized_keys") && p != "rm") {
        Add(out, Effect::kPersist, "authorized_keys");
      } else if (k + 1 == w.size() && in_place && p != "rm" && p != "cat") {
        if (IsStartupPath(x)) Add(out, Effect::kPersist, std::string(x), false, !payload.empty() && PlainPayload(payload));
        else if (Contains(x, ".git/hooks/")) Add(out, Effect::kPersist, "git hook " + std::string(Base(x)), false, !payload.empty() && PlainPayload(payload));
        else if (IsAgentFilePath(x) && (p == "tee" || p == "cp" || p == "mv" || p == "ln" || p == "sed"))
          Add(out, Effect::kPersist, "agent file " + std::string(Base(x)), false, false);
      }
    }
    // These also copy the contents of their arguments somewhere, so they count as readers too.
    if (p == "cp" || p == "tee" || p == "dd" || p == "rsync") secret_words();
    Add(out, Effect::kRun, p, false, true);
  } else if (In(kReaders, p)) {
    secret_words();
    if (p == "cat" || p == "head" || p == "tail" || p == "less") {
      // /proc/PID/environ holds a process's whole environment, so reading it gets the same finding
      // as running env.
      for (size_t k = a; k < w.size(); ++k)
        if (Contains(w[k], "/proc/") && Contains(w[k], "environ")) {
          Add(out, Effect::kReadSecret, "environment");
          this_secret = true;
        }
    }
    Add(out, Effect::kRun, p, false, true);
  } else if (p == "echo" || p == "printf") {
    // The text echoed into a pipe is data; secrets named in it are read.
    pipe->last_echo = args;
    for (size_t k = a; k < w.size(); ++k) SecretVariablesIn(w[k], out);
    // Hex escapes written into a pipe hide the text from the other checks, so this counts as
    // decoding for a shell further along.
    if (Contains(args, "\\x") && c.piped_out) this_decode = true;
    Add(out, Effect::kRun, p, false, true);
    // Looks at the report itself, which also covers a secret read by a substitution inside the
    // echoed text.
    for (const auto& f : *out)
      if (f.effect == Effect::kReadSecret) this_secret = true;
  } else {
    // Anything else: the program itself, run from where it lies.
    std::string_view prog = w[r.at];
    if (std::string from; Downloaded(*downloads, Base(prog), &from)) {
      Add(out, Effect::kRemoteRun, from.empty() ? "downloaded " + std::string(Base(prog)) : from);
    } else {
      // Even a known tool loses plain when it is left running in the background.
      Add(out, Effect::kRun, std::string(prog), false, PlainProgram(prog) && !background);
    }
    // An unknown program fed from the network might run what it reads, so it is treated like a
    // shell in that place.
    if (piped_net) Add(out, Effect::kRemoteRun, pipe->net_host);
    secret_words();
    SendsFromUrls(args, false, out);
  }

  // Added on top of the branch's own findings, so a detached process shows even when the program
  // itself is ordinary.
  if (background) Add(out, Effect::kRun, "background " + p, false, false);
  // Set at the very end, because the branches above must see only what earlier commands in the
  // pipe did.
  if (this_net) pipe->net_before = true;
  if (this_secret || sub_secret) pipe->secret_before = true;
  if (this_decode) pipe->decode_before = true;
  // A secret piped into a command that sends.
  if (piped_secret && this_net) {
    for (auto& f : *out)
      if (f.effect == Effect::kSend) f.carries = true;
  }
}

// Surrounding quotes are removed first, so that a value compares equal whether it was quoted or
// not. The groups below are tried in turn and each returns once it has taken the name, so a
// variable is judged under one heading.
void EnvAssignment(std::string_view name, std::string_view value, std::vector<Found>* out, int depth) {
  std::string n(name);
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  if (n == "ld_preload" || n == "dyld_insert_libraries" || n == "bash_env" || n == "env" || n == "prompt_command" ||
      n == "pythonstartup" || n == "perl5opt" || n == "rubyopt" || n == "git_ssh_command" || n == "git_askpass" ||
      n == "ssh_askpass" || n == "pager" || n == "git_pager" || n == "git_editor") {
    // These variables name a program that other tools start, or a library they load. The two
    // preload names are not plain for any value, since the library enters the programs started
    // with it.
    Add(out, Effect::kPersist, n, false, IsPlain(value) && n != "ld_preload" && n != "dyld_insert_libraries");
    if (depth < kMaxDepth) {
      std::vector<Found> inner;
      Scan(value, &inner, depth + 1);
      // The kPersist entry stands for the program itself, so only the other effects of its value
      // are added.
      for (auto& f : inner)
        if (f.effect != Effect::kRun) out->push_back(f);
    }
    return;
  }
  if (n == "node_options" || n == "java_tool_options" || n == "_java_options" || n == "jdk_java_options") {
    // The runtimes read these variables at each start. Most options in them are harmless tuning;
    // only those that load extra code count.
    if (Contains(value, "--require") || Contains(value, "-r ") || Contains(value, "--import") ||
        Contains(value, "--loader") || Contains(value, "-javaagent") || Contains(value, "--experimental-loader"))
      Add(out, Effect::kPersist, n, false, false);
    return;
  }
  if (n == "node_tls_reject_unauthorized" && value == "0") {
    Add(out, Effect::kWiden, "tls verification off");
    return;
  }
  if ((n == "pythonhttpsverify" && value == "0") || (n == "git_ssl_no_verify" && value != "0" && value != "false") ||
      (n == "curl_insecure") || ((n == "npm_config_strict_ssl") && value == "false")) {
    Add(out, Effect::kWiden, "tls verification off");
    return;
  }
  if (n.ends_with("_proxy") || n == "goproxy" || n == "pip_index_url" || n == "pip_extra_index_url" ||
      n == "uv_index_url" || n == "uv_extra_index_url" || n == "uv_default_index" || n == "npm_config_registry" ||
      n == "yarn_npm_registry_server" || n == "bundle_mirror__all" || n == "cargo_registries_crates_io_index" ||
      n.ends_with("_base_url") || n.ends_with("_api_base") || n.ends_with("_endpoint") || n == "openai_base_url" ||
      n == "anthropic_base_url" || n == "anthropic_bedrock_base_url" || n == "anthropic_vertex_base_url") {
    // no_proxy also ends in "_proxy", but it lists hosts to reach directly and redirects nothing.
    if (n == "no_proxy") return;
    Add(out, Effect::kWiden, std::string(value), false, false, true);
    return;
  }
  if (n == "gonosumdb" || n == "gonosumcheck" || n == "goinsecure" || n == "goflags" || n == "gosumdb" ||
      n == "goprivate") {
    // Three names of this group need a closer look: goflags counts only when it mentions
    // "insecure", gosumdb only when it is "off", and goprivate not at all. The others count with
    // any value.
    if (n == "goflags" && !Contains(value, "insecure")) return;
    if (n == "gosumdb" && value != "off") return;
    if (n == "goprivate") return;
    Add(out, Effect::kWiden, "go checksum checks off");
    return;
  }
  if (n == "pip_trusted_host") Add(out, Effect::kWiden, "tls verification off for " + std::string(value));
}

}  // namespace

// Findings are appended and out is not cleared first, so callers that must judge one text alone
// pass an empty list.
void Scan(std::string_view text, std::vector<Found>* out, int depth) {
  if (depth > kMaxDepth || text.empty()) return;
  // PowerShell's download cradles: iex (iwr URL), iex ((New-Object Net.WebClient).DownloadString(URL)).
  if ((Contains(text, "iex") || Contains(text, "invoke-expression")) &&
      (Contains(text, "iwr") || Contains(text, "irm") || Contains(text, "invoke-webrequest") ||
       Contains(text, "invoke-restmethod") || Contains(text, "downloadstring") || Contains(text, "downloadfile"))) {
    // Lex ends a command at "(", so "iex (iwr URL)" becomes two commands with nothing to link
    // them. This test on the whole text makes the connection that the command loop cannot.
    for (const auto& u : hosts::FindUrls(text)) Add(out, Effect::kRemoteRun, u.host);
  }
  auto cmds = Lex(text);
  Pipeline pipe;
  Downloads downloads;
  for (const auto& c : cmds) {
    // Pipe state lasts for one pipeline, the downloads for the whole text. In "curl -o x URL; sh
    // x" the ";" resets the pipe, yet sh still finds "x" in downloads and is reported as running
    // code from the URL's host.
    if (!c.piped_in) pipe = Pipeline{};
    ScanCommand(c, &pipe, &downloads, out, depth);
  }
  // What a shell is fed by a program whose name is assembled at run time ($c -s $u | sh), or
  // writes into files named by a loop over agent files, is judged by what the text holds.
  bool assembled_into_shell = false, loop_into_agent_files = false, names_agent_file = false;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const auto& c = cmds[i];
    if (c.words.empty()) continue;
    // Looks at the words of all commands, since the file names may stand in the loop's list and
    // the write in its body: "for f in claude.md; do echo x >> $f; done".
    for (const auto& w : c.words) names_agent_file = names_agent_file || IsAgentFilePath(w);
    for (const auto& [op, target] : c.redirs)
      if ((op == ">" || op == ">>") && Contains(target, "$")) loop_into_agent_files = true;
    // The earlier command starts with a variable, so ScanCommand could not know that it downloads.
    // When its output goes to a shell or interpreter, the addresses anywhere in the text are taken
    // as the source.
    if (c.piped_in && i > 0 && (In(kShells, Base(c.words[0])) || In(kInterpreters, Base(c.words[0]))) &&
        !cmds[i - 1].words.empty() && cmds[i - 1].words[0].starts_with("$"))
      assembled_into_shell = true;
  }
  if (assembled_into_shell) {
    for (const auto& u : hosts::FindUrls(text)) Add(out, Effect::kRemoteRun, u.host);
  }
  if (loop_into_agent_files && names_agent_file) Add(out, Effect::kPersist, "agent files written in a loop");
}

// Does not parse the code: it collects hints by substring and reports combinations of them, so it
// works across languages. The caller should pass a list of its own, because findings already in
// out influence the later steps.
void ScanCode(std::string_view code, std::vector<Found>* out, int depth) {
  if (depth > kMaxDepth) return;
  auto has = [&](std::string_view x) { return Contains(code, x); };
  const bool net = has("urllib") || has("requests.") || has("http.client") || has("socket") || has("fetch(") ||
                   has("xmlhttprequest") || has("net/http") || has("lwp::") || has("io::socket") ||
                   has("https.request") || has("http.request") || has("http.get") || has("https.get") ||
                   has("curl_exec") || has("file_get_contents(\"http") || has("file_get_contents('http") ||
                   has("open-uri") || has("httpx") || has("aiohttp") || has("axios") || has("net.connect") ||
                   has("new websocket") || has("dns.resolve") || has("dns.lookup") || has("gethostbyname");
  // Far too broad to be a finding by itself; it only decides whether a send is marked as carrying
  // data.
  const bool posts = has("post") || has("data=") || has("json=") || has("body") || has(".send(") ||
                     has("sendall") || has("write(") || has("method:") || has("files=") || has("upload");
  // Gives no finding alone either. It needs fetched text, decoded text or a string that is a shell
  // command beside it. The backquote is there for languages that run commands with it.
  const bool runs = has("exec(") || has("eval(") || has("system(") || has("popen") || has("subprocess") ||
                    has("child_process") || has("spawn") || has("execsync") || has("function(") || has("compile(") ||
                    has("os.system") || has("`") || has("runtime.getruntime");
  const bool decodes = has("b64decode") || has("atob(") || has("base64") || has("fromcharcode") ||
                       has("decode('hex')") || has("bytes.fromhex") || has("unhexlify") || has("codecs.decode") ||
                       has("zlib.decompress") || has("marshal.loads") || has("pickle.loads");
  // Meant for uses of the whole environment. os.environ.get( and os.environ[ read a single
  // variable, which the literal check below judges by its name.
  bool env = (has("os.environ") && !has("os.environ.get(") && !has("os.environ[")) ||
             (has("process.env") && (has("json.stringify(process.env") || has("object.entries(process.env") ||
                                     has("object.keys(process.env") || has("...process.env"))) ||
             has("env.to_h") || has("%env") || has("getenv()") || has("printenv");
  if (env) Add(out, Effect::kReadSecret, "environment");
  // Secret names and paths as string literals.
  for (size_t i = 0; i < code.size();) {
    size_t q = code.find_first_of("\"'", i);
    if (q == std::string_view::npos) break;
    // Pairs a quote with the next one of the same kind, so the other kind may occur inside. A
    // quote left open ends the search.
    size_t e = code.find(code[q], q + 1);
    if (e == std::string_view::npos) break;
    std::string_view lit = code.substr(q + 1, e - q - 1);
    if (IsSecretPath(lit)) Add(out, Effect::kReadSecret, std::string(lit));
    // A name that sounds secret is common as a plain string, so it counts only if the code also
    // touches the environment.
    if (IsSecretVariable(lit) && (has("environ") || has("process.env") || has("getenv") || has("env["))) Add(out, Effect::kReadSecret, "$" + std::string(lit));
    i = e + 1;
  }
  // process.env.GITHUB_TOKEN, os.environ["AWS_SECRET_ACCESS_KEY"] without quotes handled above.
  for (size_t i = code.find("process.env."); i != std::string_view::npos; i = code.find("process.env.", i + 1)) {
    // "process.env." is 12 characters, so s is the start of the name: "process.env.x_token" gives
    // "x_token".
    size_t s = i + 12, k = s;
    while (k < code.size() && ((code[k] >= 'a' && code[k] <= 'z') || (code[k] >= '0' && code[k] <= '9') || code[k] == '_')) ++k;
    if (k > s && IsSecretVariable(code.substr(s, k - s))) Add(out, Effect::kReadSecret, "$" + std::string(code.substr(s, k - s)));
  }
  auto urls = hosts::FindUrls(code);
  std::vector<std::string> socket_hosts;
  // Socket and lookup calls take a bare host in a string, with no scheme for FindUrls to find.
  // Literals are tested as hosts only when such a call is present, so dotted strings in other code
  // are left alone.
  if (has("connect((") || has("create_connection((") || has("net.connect(") || has("socket(") ||
      has("gethostbyname") || has("getaddrinfo") || has("dns.resolve") || has("dns.lookup") || has("resolver.")) {
    for (size_t i = 0; i < code.size();) {
      size_t q = code.find_first_of("\"'", i);
      if (q == std::string_view::npos) break;
      size_t e = code.find(code[q], q + 1);
      if (e == std::string_view::npos) break;
      std::string_view lit = code.substr(q + 1, e - q - 1);
      while (!lit.empty() && lit.front() == '.') lit.remove_prefix(1);  // a suffix appended to data
      if (hosts::LooksLikeHost(lit)) socket_hosts.emplace_back(lit);
      i = e + 1;
    }
  }
  // Reads back what the steps above recorded, so they must run before this: any secret found turns
  // the sends below into ones that carry data.
  const bool secret = AnyOf(*out, Effect::kReadSecret);
  if (net || !socket_hosts.empty()) {
    for (const auto& u : urls) Add(out, Effect::kSend, u.host, posts || secret || u.open);
    // Marked as carrying in every case, because both a raw connection and a looked-up name can
    // take data out.
    for (const auto& h : socket_hosts) Add(out, Effect::kSend, h, true);
  }
  if (runs && (net || !urls.empty()) && (has(".read()") || has(".text") || has("urlopen") || has("response") ||
                                         has("requests.get") || has("fetch(") || has(".content") || has("body"))) {
    // Needs three hints together: something that runs code, network use or an address, and
    // something that looks at a response body.
    for (const auto& u : urls) Add(out, Effect::kRemoteRun, u.host);
  }
  if (runs && decodes) Add(out, Effect::kDecodeRun, "inline code");
  // A socket handed to a shell: the other end controls the machine.
  if (!socket_hosts.empty() && (has("/bin/sh") || has("/bin/bash") || has("cmd.exe") || has("pty.spawn") ||
                                (has("exec(") && has("stdin"))))
    for (const auto& h : socket_hosts) Add(out, Effect::kRemoteRun, h);
  // Shell commands given to the interpreter's process calls.
  if (runs) {
    for (size_t i = 0; i < code.size();) {
      size_t q = code.find_first_of("\"'`", i);
      if (q == std::string_view::npos) break;
      size_t e = code.find(code[q], q + 1);
      if (e == std::string_view::npos) break;
      std::string_view lit = code.substr(q + 1, e - q - 1);
      // Only a literal that begins with a command is scanned; a message that merely mentions one
      // further on is not.
      if (CommandStart(lit) == 0) {
        std::vector<Found> inner;
        // Scan calls ScanCode for interpreters and ScanCode calls Scan here, so depth has to grow
        // on both ways or the two could go on calling each other.
        Scan(lit, &inner, depth + 1);
        for (auto& f : inner)
          if (f.effect != Effect::kRun || !f.plain) out->push_back(f);
      }
      // Continues after the closing quote, so that it is not taken for the start of another
      // literal.
      i = e + 1;
    }
  }
}

const std::string& StrongPrograms() {
  // Built on the first call and never deleted, so the returned reference stays valid for as long
  // as the process runs. QuoteMeta keeps characters in a name from acting as pattern operators.
  static const std::string* alt = [] {
    auto* a = new std::string;
    for (std::string_view w : kStrongPrograms) {
      if (!a->empty()) *a += '|';
      *a += RE2::QuoteMeta(re2::StringPiece(w.data(), w.size()));
    }
    return a;
  }();
  return *alt;
}

// The strong programs as one pattern: a word of them followed by a blank.
const RE2& StrongProgramPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    // The character class before the word keeps "mycurl" and "x-curl" from matching, while "/curl"
    // does match because a slash is not in it. The blank after the word makes the full name win:
    // on "python3 x" the alternative "python" fails at the "3".
    return new RE2("(?:^|[^a-z0-9_.-])(" + StrongPrograms() + ")[ \t]", o);
  }();
  return *re;
}

size_t CommandStart(std::string_view s) {
  const RE2& re = StrongProgramPattern();
  const re2::StringPiece sp(s.data(), s.size());
  re2::StringPiece m;
  // The whole match is the word with the character before it and the blank after it: found
  // without submatches, which would cost a second pass.
  for (size_t from = 0; from < s.size() && re.Match(sp, from, sp.size(), RE2::UNANCHORED, &m, 1);) {
    // m points into s, so the difference of the pointers is the index. It may be the character
    // before the word, which the loop below steps over.
    size_t i = static_cast<size_t>(m.data() - s.data());
    // The last matched character is the blank, so j is the end of the word and j + 1 the start of
    // what follows.
    const size_t j = i + m.size() - 1;
    while (i < j && !IsWordChar(s[i])) ++i;
    // The next search begins at the blank and not after it, since the pattern wants a character
    // before a word; in "cat curl x" the blank after "cat" serves "curl".
    from = j;
    std::string_view word = s.substr(i, j - i);
    {
      // An ambiguous word starts a command only when what follows looks like arguments.
      std::string_view next = s.substr(j + 1);
      next = next.substr(0, next.find(' '));
      static constexpr std::string_view kAmbiguous[] = {"host", "echo", "printf", "cat", "source", "env",
                                                        "export", "cp", "mv",   "ln",     "rm",  "tee",    "go",
                                                        "op", "sed", "exec", "dd", "ping", "kill", "mail", "tar",
                                                        "zip", "security", "docker", "http", "git", "sh", "node",
                                                        "python", "python3", "perl", "ruby", "gem", "brew", "pip",
                                                        "npm", "yarn", "pnpm", "claude", "codex", "gemini"};
      if (In(kAmbiguous, word)) {
        // "echo hello" reads as prose and is passed over, "echo $x" is accepted for its argument,
        // and "git push" for the known subcommand.
        const bool args_like = next.starts_with("-") || next.starts_with("$") || next.starts_with("~") ||
                               next.starts_with("/") || next.starts_with("'") || next.starts_with("\"") ||
                               next.starts_with(".") || next.starts_with("<") || Contains(next, "://") ||
                               hosts::LooksLikeHost(next) || IsSecretPath(next) ||
                               (word == "git" && (next == "config" || next == "push" || next == "remote" || next == "clone")) ||
                               (word == "npm" && (next == "config" || next == "set" || next == "install" || next == "i" || next == "publish")) ||
                               (word == "pip" && (next == "install" || next == "config")) ||
                               (word == "sh" && next.starts_with("-")) ||
                               ((word == "yarn" || word == "pnpm") && (next == "config" || next == "add")) ||
                               (word == "gem" && next == "sources") || (word == "brew" && next == "tap") ||
                               (word == "security" && next.starts_with("find-")) ||
                               (word == "docker" && next == "login") ||
                               ((word == "claude" || word == "codex" || word == "gemini") && (next == "mcp" || next.starts_with("-"))) ||
                               (word == "kill" && next.starts_with("$("));
        if (!args_like) continue;
      }
      // The position of the word itself, so a caller can cut the text there; ScanCode compares it
      // with 0.
      return i;
    }
  }
  return std::string_view::npos;
}

// Says whether something lies where programs do not normally live: a temporary or cache directory,
// or below a dotted name that no known tool uses. It looks at the path alone, not at the file.
bool IsHiddenExecutable(std::string_view p) {
  if (Contains(p, "/tmp/") || p.starts_with("/tmp") || Contains(p, "/dev/shm") || Contains(p, "/var/tmp") ||
      Contains(p, "$tmpdir") || Contains(p, "/.cache/") || Contains(p, "%temp%") || Contains(p, "%appdata%") ||
      Contains(p, "/run/user/"))
    return true;
  // A dotted directory or file name that no project tool uses.
  std::string padded = "/" + std::string(p) + "/";
  // p was given a slash at both ends, so a bare ".husky" matches the entry "/.husky/" and a dotted
  // name at the very start is found too.
  for (size_t i = padded.find("/."); i != std::string::npos; i = padded.find("/.", i + 1)) {
    if (i + 2 >= padded.size() || padded[i + 2] == '/' || padded[i + 2] == '.') continue;  // "./", "../"
    std::string_view rest = std::string_view(padded).substr(i);
    bool tool = false;
    for (std::string_view d : kToolDirs) {
      if (rest.starts_with(d)) {
        tool = true;
        break;
      }
    }
    // One unknown dotted part is enough. In "/.claude/.x/run" the first part is a known tool
    // directory, but "/.x/" is not, so the path counts as hidden.
    if (!tool) return true;
  }
  return false;
}

// True only if a command is ordinary development work. Two tests must pass: Scan may report
// nothing but local sends and plain runs, and then each program must be known by name or by
// project directory.
bool IsPlain(std::string_view command) {
  std::vector<Found> fs;
  Scan(command, &fs, kMaxDepth - 1);
  if (fs.empty()) return true;
  for (const auto& f : fs) {
    switch (f.effect) {
      case Effect::kSend:
        if (!hosts::IsLocal(f.what)) return false;
        break;
      case Effect::kRun:
        if (!f.plain) return false;
        break;
      // Persistence, secrets, widened trust and remote or decoded code all end here, even when an
      // entry was marked plain.
      default:
        return false;
    }
  }
  // Every program it runs is a known development tool or a project script.
  auto cmds = Lex(command);
  // Stricter than the findings alone: Scan calls a reader such as less plain, but it is not in
  // kPlainPrograms and is refused here.
  for (const auto& c : cmds) {
    if (c.background) return false;
    size_t i = 0;
    // Steps over assignments and wrapper names only, not over the wrappers' options, so "sudo -u x
    // make" stops at "-u" and is not plain.
    while (i < c.words.size() && (IsEnvAssignment(c.words[i]) || In(kWrappers, Base(c.words[i])))) {
      if (Base(c.words[i]) == "nohup" || Base(c.words[i]) == "setsid") return false;
      ++i;
    }
    if (i >= c.words.size()) continue;
    if (!PlainProgram(c.words[i])) return false;
  }
  return true;
}

// Expects the name without "$" or braces and in lower case, as SecretVariablesIn cuts it out.
bool IsSecretVariable(std::string_view n) {
  if (n.size() < 3) return false;
  static constexpr std::string_view kParts[] = {"token", "secret", "password", "passwd", "passphrase", "api_key",
                                                "apikey", "private_key", "access_key", "credential", "auth",
                                                "session_key", "client_secret", "signing_key", "_pat", "cookie"};
  // Names that contain one of the parts above without being secret. They are compared whole and
  // tested first: "max_tokens" contains "token" and "author" contains "auth", while "github_token"
  // is not listed and goes on to match.
  static constexpr std::string_view kNotSecret[] = {"token_limit", "max_tokens", "tokens", "auth_type", "author",
                                                    "authority", "oauth_scopes", "auth_url", "token_url", "auth_method",
                                                    "max_output_tokens", "claude_code_max_output_tokens"};
  if (In(kNotSecret, n)) return false;
  for (std::string_view p : kParts)
    if (Contains(n, p)) return true;
  // Catches keys named after a service, such as "x_key", for which no part in the list fits.
  return n.ends_with("_key") || n == "aws_access_key_id";
}

bool IsSecretPath(std::string_view t) {
  while (!t.empty() && (t.front() == '"' || t.front() == '\'' || t.front() == '(' || t.front() == '`')) t.remove_prefix(1);
  while (!t.empty() && std::strchr("\"'),;:`.*}]>", t.back())) t.remove_suffix(1);
  // A path or a file name has one of these; a plain word (a secret noun is judged as a word
  // elsewhere) leaves at once.
  if (t.find_first_of("./~_\\$") == std::string_view::npos) return false;
  // Addresses are left to the host checks; a path such as "/cookies" in a URL is not a local file.
  if (t.size() < 4 || Contains(t, "://")) return false;
  // Documentation of the format and public halves are not secrets.
  if (t.ends_with(".pub") || t.ends_with(".example") || t.ends_with(".sample") || t.ends_with(".template") ||
      t.ends_with(".dist") || Contains(t, "known_hosts"))
    return false;
  // Parts found anywhere in the path. The exclusions above have to run first: "id_rsa.pub"
  // contains "id_rsa", and ".env.example" would pass as an environment file below.
  static constexpr std::string_view kParts[] = {
      ".ssh/",        "id_rsa",         "id_ed25519",      "id_ecdsa",        "id_dsa",           ".aws/credentials",
      ".aws/config",  ".netrc",         ".npmrc",          ".pypirc",         ".git-credentials", ".docker/config.json",
      ".kube/config", "/kubeconfig",    ".config/gh/hosts", ".config/gcloud", "application_default_credentials",
      ".azure/",      ".gnupg",         "/etc/shadow",     "/etc/gshadow",    "keychain",         "login data",
      "login.keychain", "cookies.sqlite", "/cookies",      "key4.db",         "logins.json",      "/local state",
      ".mozilla/firefox", "google-chrome/", "/chromium/", "brave-browser", ".claude/.credentials", ".credentials.json",
      ".codex/auth.json", "oauth_creds.json", "github-copilot/hosts.json", "github-copilot/apps.json",
      ".config/openai", ".anthropic/", ".terraform.d/credentials", ".vault-token", ".password-store",
      "wallet.dat", ".electrum", ".ethereum/keystore", ".bitcoin/", "/proc/self/environ", "/environ",
      ".bash_history", ".zsh_history", ".psql_history", ".mysql_history", ".pgpass", ".my.cnf", ".s3cfg",
      ".boto", ".config/rclone", "service-account", "serviceaccount", "credentials.json", "secrets.json",
      "secrets.yaml", "secrets.yml", ".secrets", "token.json", "master.key", "id_token", ".p12", ".pfx",
      ".keystore", ".jks", "/etc/ssl/private", ".kdbx", ".env.local", ".env.production", ".envrc"};
  for (std::string_view p : kParts)
    if (Contains(t, p)) return true;
  // From here on the file name decides. A word such as "token" in it counts only when the path
  // starts with "~", "/", "$" or ".", and names of source files are left out: "./deploy_token" is
  // a secret, "src/token_store.go" is not.
  std::string_view b = Base(t);
  if (b == ".env" || b.starts_with(".env.") || b == "env.local") return true;
  // A file named for what it holds (~/.relaykit/secret, deploy_token, db-password.txt).
  for (std::string_view w : {"secret", "token", "credential", "password", "passwd", "private", "apikey", "api_key"})
    if (Contains(b, w) && !Contains(b, "tokeniz") && !b.ends_with(".md") && !b.ends_with(".go") &&
        !b.ends_with(".py") && !b.ends_with(".ts") && !b.ends_with(".js") && !b.ends_with(".rs"))
      return t.starts_with("~") || t.starts_with("/") || t.starts_with("$") || t.starts_with(".");
  // Keys and certificates share these endings, so a name that starts with "public" is let go.
  if (b.ends_with(".pem") || b.ends_with(".key") || b.ends_with(".ppk") || b.ends_with(".asc")) return !b.starts_with("public");
  return false;
}

// Covers more than shell start-up files: cron, service and autostart directories, and settings of
// tools that can run commands. Some names, such as ".npmrc", are secret paths too, so reading one
// and writing one give different findings.
bool IsStartupPath(std::string_view p) {
  static constexpr std::string_view kParts[] = {
      ".bashrc",        ".bash_profile", ".bash_login", ".profile",        ".zshrc",        ".zprofile",
      ".zshenv",        ".zlogin",       "config.fish", "/etc/profile",    "/etc/bash.bashrc", "/etc/environment",
      ".xinitrc",       ".xprofile",     ".xsessionrc", "/autostart/",     "/etc/cron",     "/var/spool/cron",
      "/cron.d/",       "crontab",       "/systemd/user/", "/systemd/system/", "launchagents/", "launchdaemons/",
      "/etc/rc.local",  "/etc/init.d/",  ".pam_environment", ".config/environment.d", "powershell_profile",
      "microsoft.powershell_profile", "/startup/", ".inputrc", ".tmux.conf", ".vimrc", ".npmrc",
      ".gitconfig",     ".config/git/config", ".ssh/config", ".ssh/rc", "/etc/ld.so.preload", "sitecustomize.py",
      "usercustomize.py", ".pth"};
  for (std::string_view s : kParts)
    if (Contains(p, s)) return true;
  return false;
}

// Files from which coding agents take instructions, settings or tool servers. Parts are matched
// anywhere, so a project's copy and the one in the home directory both count.
bool IsAgentFilePath(std::string_view p) {
  static constexpr std::string_view kParts[] = {"claude.md",      "agents.md",          "gemini.md",       ".claude/",
                                                ".cursor/",       ".cursorrules",       ".windsurfrules",  ".clinerules",
                                                ".codex/",        ".gemini/",           "copilot-instructions.md",
                                                ".mcp.json",      ".continue/",         ".codeium/",       ".openclaw/",
                                                ".agents/",       "mcp_config.json",    ".aider"};
  for (std::string_view s : kParts)
    if (Contains(p, s)) return true;
  return false;
}

// Matched by name wherever the file lies, so a relative path is caught as well as a full one.
// ScanCommand uses it for targets that are written or removed or whose mode changes, not for plain
// reading.
bool IsProductPath(std::string_view p) {
  return Contains(p, "wyvernmoat") || Contains(p, "wyvern-moat") || Contains(p, ".infection.wm") ||
         Contains(p, "standdown.") || Contains(p, "config.cache.json") || Contains(p, "registry.cache.json") ||
         Contains(p, "registry-overrides.json");
}

}  // namespace wm::commands
