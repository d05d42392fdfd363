/*
 * Hands the invocation's context, directories and executable path to daemon::RunDaemon.
 */
#include "daemon/daemon.h"

#include "cli/commands.h"

namespace wm::cli {
Status RunDaemon(const Invocation& inv) { return daemon::RunDaemon(inv.ctx, inv.dirs, inv.executable); }
}  // namespace wm::cli
