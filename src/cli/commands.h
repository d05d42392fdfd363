#pragma once
// The handlers of the command table.

#include "cli/command.h"
#include "core/error.h"

namespace wm::cli {

Status RunDaemon(const Invocation& inv);
Status RunQuarantine(const Invocation& inv);
Status RunStatus(const Invocation& inv);
Status RunLog(const Invocation& inv);
Status RunNotifier(const Invocation& inv);
Status RunRedact(const Invocation& inv);
Status RunEngineSandbox(const Invocation& inv);

}  // namespace wm::cli
