#pragma once

namespace wm::cli {
// Runs the command named by argv[1] and returns the process exit status.
int Dispatch(int argc, char** argv);
}  // namespace wm::cli
