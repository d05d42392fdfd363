#pragma once
// The handlers of the command table.

#include <string>

#include "cli/command.h"
#include "core/error.h"

namespace wm::cli {

Status RunDaemon(const Invocation& inv);
Status RunQuarantine(const Invocation& inv);
Status RunStatus(const Invocation& inv);
Status RunLog(const Invocation& inv);
Status RunNotifier(const Invocation& inv);
Status RunRedact(const Invocation& inv);
Status RunStats(const Invocation& inv);
Status RunTimeline(const Invocation& inv);
Status RunEgress(const Invocation& inv);
Status RunEngineSandbox(const Invocation& inv);
Status RunEngine(const Invocation& inv);
Status RunEnroll(const Invocation& inv);
Status RunTraining(const Invocation& inv);
// setup-claude, setup-codex, setup-gemini, setup-cursor
Status RunSetup(const Invocation& inv);

// "vault" in the data directory.
std::string VaultRoot(const env::Dirs& dirs);
// One line saying that nothing is set up when the vault does not exist, else "".
std::string NothingSetUp(const env::Dirs& dirs);

}  // namespace wm::cli
