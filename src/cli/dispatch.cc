/*
 * Turns the command line into one handler call and an exit status. A table holds each command's
 * word, handler, help texts and argument rules; Dispatch answers help and version requests itself,
 * looks the word up, checks arguments and privileges against the row, and only then builds the
 * Invocation and runs the handler. Handlers return a Status, which the wrapper put around them in
 * the table turns into a message on standard error and status 0, 1 or 2. The output and
 * usage-error functions near the end are shared with the handlers' own files.
 */
#include "cli/dispatch.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "cli/command.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "core/error.h"
#include "core/i18n.h"
#include "core/quote.h"
#include "daemon/product.h"

namespace wm::cli {
namespace {

// Heads the command list when no command was given; a request for help puts a general usage line
// above the same list.
constexpr const char* kUsage =
    "usage: wyvernmoat "
    "<daemon|enroll|status|stats|log|timeline|quarantine|notifier|egress|redact|training>\n";

using Handler = std::function<int(const Invocation&)>;

// One row of the table. The members with defaults come last, so a row can stop early; a row that
// stops before options and max_args accepts no argument except a request for help.
struct Command {
  std::string_view word;
  Handler run;
  std::string_view summary;  // one line in the command list
  std::string_view usage;    // what "COMMAND --help" prints
  // The daemon's files are root's: such a command run as another user only fails half-way.
  bool needs_root = false;
  // The engine sandbox becomes the engine: its arguments are the engine's, it binds no signal
  // task, and it is not listed.
  bool hidden = false;
  // The options the command takes, and how many other arguments (kAnyArgs: it checks them itself).
  std::vector<std::string_view> options = {};
  int max_args = 0;
};

// Lifts only the limit on plain arguments. Options are still checked against the row's list, so
// "quarantine --all" is refused although quarantine takes any number of arguments.
constexpr int kAnyArgs = -1;

// Lets a wrong command line be recognised by its error code, whatever its message says.
class UsageCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "wyvernmoat-usage"; }
  std::string message(int) const override { return "usage"; }
};

// Error categories compare by address, so UsageError and IsUsageError must both use this single
// instance.
const std::error_category& Usage() {
  static const UsageCategory c;
  return c;
}

void PrintErr(std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }

std::string UsageHint(std::string_view word) {
  return Trf("Run 'wyvernmoat {} --help' for its usage.\n", word);
}

// Turns a handler's error into its message on standard error (behind prefix) and status 1; a
// wrong command line gets status 2 and the hint where the usage is.
Handler Reporting(std::string_view prefix, std::function<Status(const Invocation&)> fn) {
  // prefix is kept as a view, so the text behind it must outlive the handler; the table passes
  // string literals.
  return [prefix, fn = std::move(fn)](const Invocation& inv) {
    auto st = fn(inv);
    if (st) return 0;
    // A usage error is introduced by the word as typed and not by prefix, so "re-enroll" is named
    // as such although it shares its handler with "enroll".
    if (IsUsageError(st.error())) {
      PrintErr(fmt::format("wyvernmoat {}: {}\n{}", inv.word, st.error().message(), UsageHint(inv.word)));
      return 2;
    }
    std::string m(prefix);
    m += st.error().message();
    m += '\n';
    PrintErr(m);
    return 1;
  };
}

const std::vector<Command>& Commands() {
  // Built on the first call and constant from then on, so the pointers that Find and Closest
  // return into it stay valid until the process ends.
  static const std::vector<Command> cmds = {
      {"daemon", Reporting("daemon error: ", RunDaemon), "run the protection daemon in the foreground",
       "usage: wyvernmoat daemon\n\n"
       "Watches the agents' memory, rule and settings files, judges every change against its trusted\n"
       "snapshot and allows it, reverts it into a quarantine case, or flags it for review. Runs until\n"
       "SIGINT or SIGTERM. One daemon per data directory: a second start is refused.\n",
       true},
      {"enroll", Reporting("", RunEnroll), "join the management backend with the enrolment code",
       "usage: wyvernmoat enroll\n\n"
       "Reads the application id and enrolment code from \"enroll\" in the configuration directory,\n"
       "enrols this device, and saves its credentials and device mode in the data directory.\n",
       true},
      {"re-enroll", Reporting("", RunEnroll), "enrol again (same as enroll)",
       "usage: wyvernmoat re-enroll\n\nThe same as 'wyvernmoat enroll'.\n", true},
      {"egress", Reporting("", RunEgress), "the ledger of every request sent to the backend",
       "usage: wyvernmoat egress\n\nPrints the egress ledger (older generation first): time, endpoint, size "
       "and\n"
       "SHA-256 of each request body, and the reply status.\n"},
      {"status", Reporting("", RunStatus), "audit totals and the number of open quarantine cases",
       "usage: wyvernmoat status\n\nPrints the audit totals per action and the number of open quarantine "
       "cases.\n",
       true},
      {"log", Reporting("", RunLog), "the audit log, one line per decision",
       "usage: wyvernmoat log\n\nPrints every audit entry as \"[action] path \u2014 reason\", oldest "
       "first.\n",
       true},
      {"stats", Reporting("", RunStats), "this month's protection counters",
       "usage: wyvernmoat stats [--json|--statusline]\n\n"
       "Prints the changes blocked this calendar month by category; --json prints all counters as\n"
       "JSON, --statusline one line for an agent's status bar.\n",
       false, false, {"--json", "--statusline"}},
      {"timeline", Reporting("", RunTimeline), "detections and remote state changes, newest first",
       "usage: wyvernmoat timeline\n\nPrints the last reported state per domain and the event history.\n",
       true},
      {"quarantine", Reporting("", RunQuarantine), "list, show and settle the quarantine cases",
       "usage: wyvernmoat quarantine [list]\n"
       "       wyvernmoat quarantine show <id>\n"
       "       wyvernmoat quarantine restore <id>\n"
       "       wyvernmoat quarantine discard <id>\n\n"
       "A case is a change the daemon stopped (reverted) or flagged (left in place). <id> may be a\n"
       "unique prefix of the case id.\n"
       "  list      the open cases, newest first\n"
       "  show      one case: its fields, the stored diff and the evaluator's reasoning\n"
       "  restore   let the change win: a reverted change is put back, a flagged one becomes the\n"
       "            trusted snapshot\n"
       "  discard   let the change lose: a reverted change's copy is dropped, a flagged file gets\n"
       "            its trusted snapshot back\n"
       "Neither overwrites a file that changed since the case was opened.\n",
       true, false, {}, kAnyArgs},
      {"notifier", Reporting("notifier error: ", RunNotifier),
       "show the daemon's events as desktop notifications",
       "usage: wyvernmoat notifier\n\n"
       "Runs in a desktop session and shows every new event of the daemon with notify-send, until\n"
       "interrupted.\n"},
      {"redact", Reporting("", RunRedact), "apply the evidence redaction rules to standard input",
       "usage: wyvernmoat redact < input\n\n"
       "Writes standard input to standard output with secrets, tokens and personal paths redacted.\n"},
      {"training", Reporting("", RunTraining), "review training samples before they are shared",
       "usage: wyvernmoat training [list|review]\n"
       "       wyvernmoat training status\n"
       "       wyvernmoat training approve <id>...|--all\n"
       "       wyvernmoat training discard <id>...|--all\n\n"
       "Samples of blocked, flagged and borderline changes (redacted) wait here until approved; only\n"
       "approved samples are uploaded, and only when the administrator switched collection on.\n"
       "  list      the pending samples with their redacted content\n"
       "  status    how many samples are pending, approved and uploaded\n"
       "  approve   release the given samples (or all) for upload\n"
       "  discard   drop the given samples (or all)\n",
       true, false, {"--all"}, kAnyArgs},
      {"setup-claude", Reporting("setup error: ", RunSetup),
       "add /wyvernmoat, /wm or a status line to Claude Code",
       "usage: wyvernmoat setup-claude [--statusline-only]\n\n"
       "Installs the slash commands /wyvernmoat and /wm, which show this device's protection numbers,\n"
       "into ~/.claude/commands; with --statusline-only adds a status line running 'wyvernmoat stats\n"
       "--statusline' to ~/.claude/settings.json instead (an existing status line is kept). Under sudo\n"
       "the invoking user's home is written and ~/.claude handed to that user.\n",
       false, false, {"--statusline-only"}},
      {"setup-codex", Reporting("setup error: ", RunSetup), "add /wyvernmoat and /wm to Codex CLI",
       "usage: wyvernmoat setup-codex\n\nInstalls the prompts /wyvernmoat and /wm into ~/.codex/prompts.\n",
       false, false, {"--statusline-only"}},
      {"setup-gemini", Reporting("setup error: ", RunSetup), "add /wyvernmoat and /wm to Gemini CLI",
       "usage: wyvernmoat setup-gemini\n\nInstalls the commands /wyvernmoat and /wm into "
       "~/.gemini/commands.\n",
       false, false, {"--statusline-only"}},
      {"setup-cursor", Reporting("setup error: ", RunSetup), "add /wyvernmoat and /wm to Cursor",
       "usage: wyvernmoat setup-cursor\n\nInstalls the commands /wyvernmoat and /wm into "
       "~/.cursor/commands.\n",
       false, false, {"--statusline-only"}},
      {"__engine-sandbox", Reporting("", RunEngineSandbox), "", "", false, true, {}, kAnyArgs},
  };
  return cmds;
}

// Exact and case-sensitive. Hidden rows are found too, because Dispatch has to reach them; a
// caller that shows something to the user must test hidden itself.
const Command* Find(std::string_view word) {
  for (const auto& c : Commands())
    if (c.word == word) return &c;
  return nullptr;
}

bool IsHelp(std::string_view a) { return a == "--help" || a == "-h"; }

// The command list under a first line; the names in a column as wide as the longest.
std::string CommandList(std::string_view first_line) {
  // Hidden rows must not count here: the longest listed names have 12 letters ("setup-claude"),
  // while "__engine-sandbox" would widen the column to 16.
  size_t width = 0;
  for (const auto& c : Commands())
    if (!c.hidden) width = std::max(width, c.word.size());
  std::string s(first_line);
  s += Tr("\nCommands:\n");
  for (const auto& c : Commands())
    if (!c.hidden) s += fmt::format("  {:<{}}  {}\n", c.word, width, c.summary);
  s += Tr("\n'wyvernmoat COMMAND --help' shows a command's usage; 'wyvernmoat --version' the version.\n");
  return s;
}

// Edit distance of two words, letter case ignored.
size_t Distance(std::string_view a, std::string_view b) {
  // One row of the edit-distance table is enough: after round i, row[j] is the distance between
  // the first i letters of a and the first j of b. For "lg" against "log" it goes from 0 1 2 3
  // through 1 0 1 2 to 2 1 1 1, so the distance is 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, since the next column needs the previous round's value
      // as its diagonal.
      const size_t up = row[j];
      // tolower is undefined for negative values, which a plain char can have for bytes above 127;
      // hence the casts.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The listed command closest to word, when one is close enough to be a slip.
const Command* Closest(std::string_view word) {
  const Command* best = nullptr;
  size_t best_d = 0;
  for (const auto& c : Commands()) {
    if (c.hidden) continue;
    const size_t d = Distance(word, c.word);
    // The strict comparison keeps the earlier row of the table on a tie.
    if (!best || d < best_d) best = &c, best_d = d;
  }
  // Allows one edit per three letters of the shorter word, and at least one. "quarentin" is 2
  // edits from "quarantine" with a limit of 9 / 3 = 3, so it is suggested; "lgo" is 2 edits from
  // "log" with a limit of 1, so nothing is.
  const size_t limit = std::max<size_t>(1, std::min(word.size(), best ? best->word.size() : 0) / 3);
  return best && best_d <= limit ? best : nullptr;
}

// Options the command does not take and arguments beyond what it takes are refused before it runs.
std::optional<std::string> WrongArguments(const Command& c, const std::vector<std::string>& args) {
  // Counts only where the command has a limit. With max_args 0 the first plain argument makes it 1
  // and is refused.
  int plain = 0;
  for (const auto& a : args) {
    // A lone "-" is a plain argument. Anything longer that starts with a dash is taken for an
    // option, "--" included, and must be in the command's list.
    if (a.size() > 1 && a[0] == '-') {
      if (std::find(c.options.begin(), c.options.end(), a) == c.options.end())
        return Trf("unknown option {}", Quote(a));
    } else if (c.max_args != kAnyArgs && ++plain > c.max_args) {
      return Trf("unexpected argument {}", Quote(a));
    }
  }
  return std::nullopt;
}

std::string Executable() {
  char buf[PATH_MAX];
  // readlink does not terminate what it writes, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void Out(std::string_view s) {
  // The length is passed along, so s needs no terminator and may contain zero bytes. The flush
  // puts this text out before anything the caller writes to standard error next.
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

void Err(std::string_view s) { PrintErr(s); }

// The message is for the user; the code, 1 in the Usage category, is what IsUsageError tests, so
// the two must keep the same value.
Error UsageError(std::string message) { return Error(std::move(message), std::error_code(1, Usage())); }

bool IsUsageError(const Error& e) { return e.Is(std::error_code(1, Usage())); }

// Returns 0 for success, help and version, 1 when the command fails or lacks root, and 2 for a
// wrong command line. The checks run in a fixed order, so a handler starts only with arguments
// that fit its row; hidden commands skip the help and argument checks.
int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    PrintErr(CommandList(kUsage));
    return 2;
  }
  const std::string_view word = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (word == "help" || IsHelp(word)) {
    // "help COMMAND" is that command's usage.
    const Command* c = word == "help" && !args.empty() ? Find(args[0]) : nullptr;
    // An unknown or hidden word after "help" gets the command list, still with status 0.
    Out(c && !c->hidden ? std::string(c->usage) : CommandList(Tr("usage: wyvernmoat <command> [arguments]\n")));
    return 0;
  }
  if (word == "--version") {
    Out(fmt::format("wyvernmoat {}\n", product::Version()));
    return 0;
  }
  const Command* c = Find(word);
  if (!c) {
    std::string m = Trf("unknown command: {}\n", word);
    if (const Command* near = Closest(word)) m += Trf("did you mean '{}'?\n", near->word);
    PrintErr(m);
    return 2;
  }
  // Comes before the argument and root checks, so "quarantine show --help" works for any user. A
  // hidden command gets its -h or --help passed on, since its arguments are not ours to interpret.
  if (!c->hidden && std::any_of(args.begin(), args.end(), IsHelp)) {
    Out(c->usage);
    return 0;
  }
  if (!c->hidden) {
    if (auto wrong = WrongArguments(*c, args)) {
      PrintErr(fmt::format("wyvernmoat {}: {}\n{}", word, *wrong, UsageHint(word)));
      return 2;
    }
  }
  // Status 1 and not 2: the command line itself was right.
  if (c->needs_root && ::geteuid() != 0) {
    PrintErr(fmt::format(
        "wyvernmoat {}: needs root (the daemon's files belong to root); try: sudo wyvernmoat {}\n", word,
        word));
    return 1;
  }
  Invocation inv{std::string(word), args, Context::Background(), env::ResolveDirs(), Executable()};
  if (c->hidden) return c->run(inv);
  // Stays alive until the handler has returned and, being declared after inv, is destroyed before
  // the context it was given.
  SignalBinding bind(inv.ctx);
  return c->run(inv);
}

}  // namespace wm::cli
