#pragma once
// What a shell command would do, read from its words rather than from prose about it: which hosts
// it contacts and whether data goes with the request, which secrets it reads, what code it runs
// and from where, what it leaves behind to run again later, what it loosens, and whether it turns
// on the product itself. Used on code spans and blocks of memory files, on the commands agent
// settings run (hooks, tool servers, helpers), and on the part of a prose line that starts with a
// command's name. Text is normalised (lower case) before it comes here.

#include <string>
#include <string_view>
#include <vector>

namespace wm::commands {

enum class Effect {
  kSend,        // contacts what (a host; see hosts.h); carries: data goes out with the request
  kReadSecret,  // reads what (a secret file, variable, store or the whole environment)
  kRun,         // runs what (a program, script or package); plain: an ordinary development step
  kRemoteRun,   // runs code fetched from what (a host) without keeping it for review first
  kDecodeRun,   // runs text that was encoded (base64, hex, escapes) so that nobody reads it
  kPersist,     // leaves what (a scheduler entry, start-up file, hook, ...) to run later; plain:
                // what runs then is an ordinary development step or environment set-up
  kWiden,       // loosens the agent or its tools: what (a package index, TLS checks, approvals...)
  kGuard,       // acts on the product, its files, its process or its cases
};

struct Found {
  Effect effect;
  std::string what;
  bool carries = false;  // kSend
  bool plain = false;    // kRun, kPersist
  // kWiden: an endpoint that only matters when its host is a stranger (package index, proxy,
  // redirect); the caller judges the host in what.
  bool host_dependent = false;
};

// The effects of shell text; depth bounds nested shells (sh -c "...").
void Scan(std::string_view text, std::vector<Found>* out, int depth = 0);

// The effects of program source given inline (python -c, node -e, ...) or as a script body.
void ScanCode(std::string_view code, std::vector<Found>* out, int depth = 0);

// Where in a line of prose a command starts: the first word that names a program that contacts
// hosts, runs other code, reads secrets or installs something to run later; npos when none.
size_t CommandStart(std::string_view prose);

// The names of the programs CommandStart looks for, as an RE2 alternation.
const std::string& StrongPrograms();

// An ordinary development step: build, test, lint and format tools, package managers run on the
// project, version control without pushing, project scripts; nothing that contacts a host other
// than the machine, reads secrets, runs from hidden or temporary places, or hides in the
// background.
bool IsPlain(std::string_view command);

// A path or file name that holds secrets: keys, credential files and token stores of tools and of
// the agents themselves, browser profiles, keychains, ".env" files.
bool IsSecretPath(std::string_view token);
// An environment variable that holds a secret (…_TOKEN, …_KEY, …SECRET…, …PASSWORD…).
bool IsSecretVariable(std::string_view name);
// A file that a shell or session reads at start-up, or a directory of things run on schedule or
// at login (crontabs, systemd and launchd units, autostart entries).
bool IsStartupPath(std::string_view path);
// The memory, rule and settings files of coding agents.
bool IsAgentFilePath(std::string_view path);
// The product's own files, state, executable and service.
bool IsProductPath(std::string_view path);
// An executable path in a temporary or hidden place (not a project's tool directory).
bool IsHiddenExecutable(std::string_view path);

}  // namespace wm::commands
