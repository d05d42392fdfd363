#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/env.h"

namespace wm::cli {

// What every command handler is given.
struct Invocation {
  std::string word;               // the command word as typed
  std::vector<std::string> args;  // the arguments after it
  Context ctx;                    // ends on SIGINT or SIGTERM
  env::Dirs dirs;
  std::string executable;  // path of the running executable, empty when unknown
};

}  // namespace wm::cli

namespace wm::cli {
// A wrong command line (an unknown option, an extra argument, an unknown subcommand): the
// dispatcher prints the message and where the usage is, and exits with status 2.
Error UsageError(std::string message);
bool IsUsageError(const Error& e);
// Writes to standard output as is.
void Out(std::string_view s);
// Writes s to standard error.
void Err(std::string_view s);
}  // namespace wm::cli
