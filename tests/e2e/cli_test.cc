/*
 * Runs the built program as a child process and compares its exit status, standard output and
 * standard error with fixed texts. The Dispatch tests cover the command line itself: unknown
 * words, the help layout and refused arguments. The CliTest cases point the program at a temporary
 * tree, so that a listing of the tree shows whether a command wrote anything. To test the reports,
 * one case fills that tree through the vault and decision store classes and with JSON files, then
 * has the program read it back. The texts, German ones included, are compared literally, so a
 * reworded message in the program needs the same change here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/timefmt.h"
#include "protect/decisions.h"
#include "protect/vault.h"
#include "testutil.h"

namespace wm {
namespace {

TEST(Dispatch, UsageAndUnknownCommand) {
  // A hint appears only for a near miss: "Daemon" differs in case and "staus" lacks one letter,
  // while "frobnicate" resembles no command and gets the first line alone.
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"Daemon"}, 2, "unknown command: Daemon\ndid you mean 'daemon'?\n"},
      {{"staus"}, 2, "unknown command: staus\ndid you mean 'status'?\n"},
      {{"frobnicate", "x"}, 2, "unknown command: frobnicate\n"},
      {{"--frobnicate"}, 2, "unknown command: --frobnicate\n"},
  };
  for (auto& c : cases) {
    auto r = test::Run(test::Binary(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Bare: the usage line, then every command as --help lists them.
  auto bare = test::Run(test::Binary(), {});
  // A bare call counts as a usage error, so the list goes to standard error with status 2, whereas
  // --help prints it on standard output.
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with(
      "usage: wyvernmoat <daemon|enroll|status|stats|log|timeline|quarantine|notifier|egress|redact|training>\n"
      "\nCommands:\n"))
      << bare.err;
  auto help = test::Run(test::Binary(), {"--help"});
  // Compares everything from the heading on, so the two listings cannot drift apart. If either
  // text lacked the heading, substr would throw and the test would fail.
  EXPECT_EQ(bare.err.substr(bare.err.find("\nCommands:\n")), help.out.substr(help.out.find("\nCommands:\n")));
}

// Every summary in --help starts in one column, past the longest command name.
TEST(Dispatch, HelpAlignsTheCommandList) {
  auto help = test::Run(test::Binary(), {"--help"});
  std::set<size_t> columns;
  // The 10 is the length of "Commands:\n", so reading starts at the first command; the loop ends
  // at the first blank line.
  std::istringstream lines(help.out.substr(help.out.find("Commands:\n") + 10));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    ASSERT_TRUE(line.starts_with("  ")) << line;
    // Names start at column 2. For "  setup-claude  add" the name ends at 14 and the summary
    // starts at 16, which gives the smallest gap allowed, 2.
    const size_t name_end = line.find(' ', 2);
    columns.insert(line.find_first_not_of(' ', name_end));
    EXPECT_GE(line.find_first_not_of(' ', name_end) - name_end, 2u) << line;
  }
  // Equal columns collapse into one element of the set. An empty list would leave none and fail
  // here too.
  EXPECT_EQ(columns.size(), 1u) << help.out;
  EXPECT_NE(help.out.find("\n  setup-claude  add /wyvernmoat"), std::string::npos) << help.out;
}

// Options a command does not take and arguments beyond its own are refused, before it runs.
TEST(Dispatch, UnknownOptionsAndExtraArgumentsAreUsageErrors) {
  // The rows cover options that are unknown, options that are valid alone but not together, and
  // surplus arguments. "quarantine show" takes one id, so "b" is the first argument too many.
  // "--statuslin" must not pass as a short form of --statusline, as it would with getopt_long.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"stats", "--statuslin"}, "wyvernmoat stats: unknown option \"--statuslin\"\n"},
      {{"stats", "--json", "--statusline"}, "wyvernmoat stats: --json and --statusline exclude each other\n"},
      {{"log", "--json"}, "wyvernmoat log: unknown option \"--json\"\n"},
      {{"status", "-v"}, "wyvernmoat status: unknown option \"-v\"\n"},
      {{"status", "all"}, "wyvernmoat status: unexpected argument \"all\"\n"},
      {{"egress", "x"}, "wyvernmoat egress: unexpected argument \"x\"\n"},
      {{"daemon", "--foreground"}, "wyvernmoat daemon: unknown option \"--foreground\"\n"},
      {{"quarantine", "list", "x"}, "wyvernmoat quarantine: unexpected argument \"x\"\n"},
      {{"quarantine", "show", "a", "b"}, "wyvernmoat quarantine: unexpected argument \"b\"\n"},
      {{"quarantine", "lst"},
       "wyvernmoat quarantine: unknown subcommand \"lst\" (list|show|restore|discard)\n"},
      {{"quarantine", "--all"}, "wyvernmoat quarantine: unknown option \"--all\"\n"},
      {{"training", "status", "x"}, "wyvernmoat training: unexpected argument \"x\"\n"},
      {{"setup-claude", "--statusline_only"}, "wyvernmoat setup-claude: unknown option \"--statusline_only\"\n"},
  };
  test::TempDir dir;
  // None of these directories is created beforehand, so a data directory afterwards would mean
  // that some command got past its argument check.
  const std::map<std::string, std::string> env = {
      {"WYVERNMOAT_DATA_DIR", dir / "data"}, {"WYVERNMOAT_CONFIG_DIR", dir / "etc"}, {"HOME", dir / "home"}};
  for (auto& c : cases) {
    auto r = test::Run(test::Binary(), c.args, env);
    // The failure message reads args[1], so a new row needs at least two arguments.
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
    // The closing hint names only the command word, also when the error lies in a subcommand such
    // as "quarantine show".
    EXPECT_EQ(r.err, c.err + "Run 'wyvernmoat " + c.args[0] + " --help' for its usage.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing ran";
}

// Every entry is a fresh, empty directory tree: anything the program creates in it is a fault.
class CliTest : public ::testing::Test {
 protected:
  // The three directories are only named here. A test that needs one to exist has to make it
  // itself, and Created() then lists it.
  std::map<std::string, std::string> Env() const {
    return {{"WYVERNMOAT_DATA_DIR", dir_ / "data"},
            {"WYVERNMOAT_CONFIG_DIR", dir_ / "etc"},
            {"HOME", dir_ / "home"}};
  }
  test::RunResult Wm(const std::vector<std::string>& args) { return test::Run(test::Binary(), args, Env()); }
  // Lists everything below the temporary directory but not the directory itself. The iteration
  // order is unspecified, so comparing the result directly works only while at most one path is
  // expected, as in the tests here.
  std::vector<std::string> Created() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) out.push_back(e.path());
    return out;
  }

  test::TempDir dir_;
};

TEST_F(CliTest, HelpAndVersionRunNothing) {
  const std::vector<std::string> commands = {"daemon", "status", "log", "quarantine", "notifier", "redact"};
  for (const char* word : {"--help", "-h", "help"}) {
    auto r = Wm({word});
    // Help that was asked for is a success on standard output, unlike the same list after a bare
    // call.
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, "");
    // The line break, the two blanks before the name and the one after it tie the match to a list
    // entry, so "log" is not found inside a summary or a longer name.
    for (const auto& c : commands)
      EXPECT_NE(r.out.find("\n  " + c + " "), std::string::npos) << word << " " << c;
    EXPECT_EQ(r.out.find("__engine"), std::string::npos) << "the hidden command is not listed";
  }
  for (const auto& c : commands) {
    // Before anything runs: the daemon does not start, log does not print the log, redact does
    // not wait for standard input, and "-h" after other arguments counts as well.
    for (const auto& args : {std::vector<std::string>{c, "--help"}, std::vector<std::string>{c, "x", "-h"}}) {
      // In the second form "x" alone would be a usage error with status 2, but the request for
      // help wins and the status is 0.
      auto r = Wm(args);
      EXPECT_EQ(r.status, 0) << c;
      EXPECT_EQ(r.err, "") << c;
      EXPECT_TRUE(r.out.starts_with("usage: wyvernmoat " + c)) << r.out;
    }
    auto h = Wm({"help", c});
    EXPECT_TRUE(h.out.starts_with("usage: wyvernmoat " + c)) << h.out;
  }
  auto v = Wm({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("wyvernmoat v")) << v.out;
  // By now the program has run 22 times: three general help calls, three for each of the six
  // commands, and the version. None may have left a file.
  EXPECT_EQ(Created(), std::vector<std::string>{});
}

TEST_F(CliTest, ReadOnlyCommandsOnAnEmptyMachineCreateNothingAndSaySo) {
  // The data directory exists but holds no vault, which is the state the German hint below
  // describes.
  test::MkdirAll(dir_ / "data");
  const std::string none = "Noch nichts eingerichtet: kein Vault unter " + (dir_ / "data/vault") +
                           " (der Daemon lief hier noch nie).\n";
  // The quarantine list differs from status and log: its hint follows the report on standard
  // output. An id that does not exist gives status 1 and no output.
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // empty: not checked
  } cases[] = {
      // The inspection commands keep standard output to their report; the hint goes to stderr.
      {{"status"},
       0,
       "Wyvernmoat status\n"
       "  Daemon:         not running (no liveness marker)\n"
       "  Evaluator:      not known (the daemon has not said)\n"
       "  Last decision:  none yet\n"
       "  Changes:        0 allowed, 0 reverted, 0 renamed, 0 flagged\n"
       "  Open cases:     0\n"
       "  Audit entries:  0 (the changes above, 0 settlements, 0 not judged, 0 symlink escapes, 0 other)\n"
        "  Server:         none\n",
       none},
      {{"log"}, 0, "The audit log is empty: no change has been judged yet.\n", none},
      {{"stats"}, 0, "Wyvernmoat \u2014 no statistics yet: the daemon has not blocked or counted a change.\n", ""},
      {{"quarantine"}, 0, "No open quarantine cases.\n" + none, ""},
      {{"quarantine", "list"}, 0, "No open quarantine cases.\n" + none, ""},
      {{"quarantine", "show", "abc"}, 1, "", ""},
      {{"quarantine", "discard", "abc"}, 1, "", ""},
  };
  for (auto& c : cases) {
    auto r = Wm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Only the directory made by the test may be there: looking must not create a vault.
  EXPECT_EQ(Created(), std::vector<std::string>{dir_ / "data"});
}

// The exact output of the inspection commands on the files the daemon leaves.
TEST_F(CliTest, InspectionCommandsPrintTheirExactOutput) {
  const std::string data = dir_ / "data";
  test::MkdirAll(data + "/vault");
  auto v = vault::Vault::Open(data + "/vault").value();
  // Each kind of entry once or twice: reverted, renamed and flagged quarantines (one written before
  // the outcome was recorded), an old-style revert, a settlement, a deferral, an escape.
  struct {
    // The outcome decides how a quarantine_reversible entry counts, and an empty one counts as
    // reverted. So the ten entries give 2 allowed, 3 reverted (the recorded outcome, the old
    // "revert" and the empty outcome), 1 renamed and 1 flagged, plus one each of settlement, not
    // judged and symlink escape. A new row changes the totals expected from status below.
    const char *action, *outcome, *threat;
  } entries[] = {
      {"allow", "", ""},           {"quarantine_reversible", "reverted", "high"},
      {"allow", "", ""},           {"quarantine_reversible", "renamed", "high"},
      {"revert", "", "high"},      {"quarantine_reversible", "flagged", "medium"},
      {"deferred", "", ""},        {"quarantine_reversible", "", "high"},
      {"symlink_escape", "", ""},  {"decision_applied", "", ""},
  };
  for (const auto& a : entries) {
    vault::AuditEntry e;
    // All entries carry the same time, so the "Last decision" line depends on the order of
    // appending: decision_applied has to stay the last row.
    e.Ts = "2025-03-01T00:00:00Z";
    e.Action = a.action;
    e.Outcome = a.outcome;
    e.ThreatLevel = a.threat;
    e.Path = std::string("/p/") + a.action;
    e.Reason = "why";
    ASSERT_TRUE(v.AppendAudit(e));
  }
  // The store opens the path the vault itself names, so the program finds these cases when it
  // opens the same vault.
  decisions::Store store(v.DecisionsPath());
  for (int i = 0; i < 4; ++i) {
    auto r = store.CreateWithMeta("/p/" + std::to_string(i), "h", "r", std::nullopt, {});
    ASSERT_TRUE(r);
    // Settles the last of the four cases, which leaves the 3 open ones that status must report.
    if (i == 3) ASSERT_TRUE(store.Update(r->ID, [](decisions::Record& rec) { rec.Status = "applied"; }));
  }
  // A fresh statistics file, a daemon whose last beat is 90 s old.
  const auto now = std::chrono::system_clock::now();
  // Category "b" is written before "a", while the report must list them sorted. The byAction
  // counts do not appear in the plain report.
  test::WriteFile(data + "/stats.json",
                  R"({"blocked":2,"byCategory":{"b":1,"a":1},"byAction":{"quarantine":2},)"
                  R"("period":"2025-03","since":"2025-03-01T00:00:00Z","updatedAt":")" +
                      FormatRFC3339UTC(now) + "\"}");
  // Although the marker exists, a beat this old must read as "not running" in both status and the
  // status line. The text is kept in a variable because the expected status output repeats it
  // exactly.
  const std::string beat = FormatRFC3339UTC(now - std::chrono::seconds(90));
  // The evaluator text is free wording from the daemon, which status and egress must both repeat
  // unchanged.
  test::WriteFile(data + "/liveness.json",
                  R"({"version":"v1.7.1","heartbeat":")" + beat +
                      R"(","evaluator":"local model on this device; second opinion: the on-premises evaluation server"})");
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"status"},
       0,
       "Wyvernmoat status\n"
       "  Daemon:         not running (last heartbeat " + beat + ")\n"
       "  Evaluator:      local model on this device; second opinion: the on-premises evaluation server\n"
       "  Last decision:  2025-03-01T00:00:00Z \u2014 case settled, the change restored: /p/decision_applied\n"
       "  Changes:        2 allowed, 3 reverted, 1 renamed, 1 flagged\n"
       "  Open cases:     3 (see 'wyvernmoat quarantine list')\n"
       "  Audit entries:  10 (the changes above, 1 settlements, 1 not judged, 1 symlink escapes, 0 other)\n"
        "  Server:         none\n"},
      {{"log"},
       0,
       "2025-03-01T00:00:00Z [allow] /p/allow \u2014 why\n"
       "2025-03-01T00:00:00Z [quarantine_reversible] /p/quarantine_reversible \u2014 why\n"},
      {{"stats"},
       0,
       "Wyvernmoat \u2014 this month (2025-03)\n  Total blocked: 2\n  By category:\n    a: 1\n    b: 1\n"},
      {{"stats", "--statusline"}, 0, "\U0001F6E1 Wyvernmoat \U0001F534 not running\n"},
      {{"timeline"},
       0,
       "Ferngesteuerte \u00c4nderungen \u2014 zuletzt gemeldeter Ist-Zustand:\n  (noch keine Ereignisse "
       "aufgezeichnet)\n\nVerlauf (neueste zuerst):\n"},
      {{"egress"},
       0,
       "No request has been sent to the management backend (the only requests this ledger lists).\n"
       "Evaluations: local model on this device; second opinion: the on-premises evaluation server. Requests "
       "to a local model or an on-premises server are not in this ledger.\n"},
      {{"redact"}, 0, ""},
  };
  for (auto& c : cases) {
    auto r = Wm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    if (c.args[0] == "log")  // the log's first lines only
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    else
      EXPECT_EQ(r.out, c.out) << c.args[0];
    // With a vault in place the setup hint must be gone, so standard error stays empty for every
    // command.
    EXPECT_EQ(r.err, "") << c.args[0];
  }

  // Without a statistics file --json prints zero counters, empty strings and null maps.
  std::filesystem::remove(data + "/stats.json");
  // Unlike the plain form, which prints a sentence when there is nothing to report, the JSON form
  // keeps all its fields so that scripts can still parse it.
  auto j = Wm({"stats", "--json"});
  EXPECT_EQ(j.out,
            "{\n  \"blocked\": 0,\n  \"byCategory\": null,\n  \"byAction\": null,\n  \"period\": \"\",\n  "
            "\"since\": \"\",\n  \"updatedAt\": \"\"\n}\n");
  // A damaged statistics file or an unreadable timeline fails with the reason.
  test::WriteFile(data + "/stats.json", "{broken");
  // A missing file means no statistics yet and is no error, but one that does not parse must not
  // be shown as zero.
  auto bad = Wm({"stats"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("stats: "), std::string::npos) << bad.err;
  // A directory in place of the file makes reading fail even for root, whom permission bits would
  // not stop.
  test::MkdirAll(data + "/timeline/events.jsonl");
  auto tl = Wm({"timeline"});
  EXPECT_EQ(tl.status, 1);
  EXPECT_TRUE(tl.err.starts_with("timeline lesen fehlgeschlagen: ")) << tl.err;
  // The heading must not be printed before the events could be read.
  EXPECT_EQ(tl.out, "");
}

TEST_F(CliTest, RootCommandsRunAsAnotherUserSayTheyNeedRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  for (const char* c : {"daemon", "status", "log", "quarantine"}) {
    // setpriv replaces itself with the program, so the status and output are the program's own.
    // Clearing the groups keeps the child from holding on to any of root's.
    auto r = test::Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", test::Binary(), c},
                       Env());
    EXPECT_EQ(r.status, 1) << c;
    EXPECT_EQ(r.err, std::string("wyvernmoat ") + c +
                         ": needs root (the daemon's files belong to root); try: sudo wyvernmoat " + c +
                         "\n");
    EXPECT_EQ(r.out, "");
  }
  // Help needs no rights, and redact none either.
  auto h = test::Run("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", test::Binary(), "status", "--help"},
                     Env());
  // Help has to be answered before the check for root.
  EXPECT_EQ(h.status, 0);
  auto r = test::Run("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", test::Binary(), "redact"}, Env(),
                     "plain\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The line sent to standard input holds nothing to redact and must come back unchanged.
  EXPECT_EQ(r.out, "plain\n");
  // The refused commands must stop before they create anything.
  EXPECT_EQ(Created(), std::vector<std::string>{});
}

}  // namespace
}  // namespace wm
