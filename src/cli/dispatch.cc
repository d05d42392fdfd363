#include "cli/dispatch.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string_view>

#include "cli/command.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "core/error.h"

namespace wm::cli {
namespace {

constexpr const char* kUsage =
    "usage: wyvernmoat "
    "<daemon|enroll|status|stats|log|timeline|quarantine|notifier|egress|redact|training>\n";

using Handler = std::function<int(const Invocation&)>;

struct Command {
  std::string_view word;
  Handler run;
  // The engine sandbox becomes the engine: no signal task, and no signal blocked across its exec.
  bool bind_signals = true;
};

void PrintErr(std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }

// Turns a handler's error into its message on standard error (behind prefix) and status 1.
Handler Reporting(std::string_view prefix, std::function<Status(const Invocation&)> fn) {
  return [prefix, fn = std::move(fn)](const Invocation& inv) {
    auto st = fn(inv);
    if (st) return 0;
    std::string m(prefix);
    m += st.error().message();
    m += '\n';
    PrintErr(m);
    return 1;
  };
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> cmds = {
      {"daemon", Reporting("daemon error: ", RunDaemon)},
      {"status", Reporting("", RunStatus)},
      {"log", Reporting("", RunLog)},
      {"quarantine", Reporting("", RunQuarantine)},
      {"notifier", Reporting("notifier error: ", RunNotifier)},
      {"redact", Reporting("", RunRedact)},
      {"__engine-sandbox", Reporting("", RunEngineSandbox), false},
  };
  return cmds;
}

std::string Executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void Out(std::string_view s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    PrintErr(kUsage);
    return 2;
  }
  Invocation inv{argv[1], {argv + 2, argv + argc}, Context::Background(), env::ResolveDirs(), Executable()};
  for (const auto& c : Commands()) {
    if (c.word != inv.word) continue;
    if (!c.bind_signals) return c.run(inv);
    SignalBinding bind(inv.ctx);
    return c.run(inv);
  }
  PrintErr("unknown command: " + inv.word + "\n");
  return 2;
}

}  // namespace wm::cli
