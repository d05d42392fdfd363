// The hidden command the daemon starts the engine through; it returns only when it failed.
#include "cli/commands.h"
#include "eval/sandbox.h"

namespace wm::cli {

Status RunEngineSandbox(const Invocation& inv) { return Fail(sandbox::RunSandboxHelper(inv.args)); }

}  // namespace wm::cli
