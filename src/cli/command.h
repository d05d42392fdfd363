#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/env.h"

namespace wm::cli {

// What every command handler is given.
struct Invocation {
  std::string word;               // the command word as typed
  std::vector<std::string> args;  // the arguments after it
  Context ctx;                    // ends on SIGINT or SIGTERM
  env::Dirs dirs;
  std::string executable;         // path of the running executable, empty when unknown
};

}  // namespace wm::cli
