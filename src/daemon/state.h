#pragma once
// Small stores of the daemon: the recovery-reload budget and the pause state at start.

#include <string>

#include "core/clock.h"

namespace wm::daemon {

// At most 5 recovery reloads per hour, remembered in "recovery-reloads.json" across restarts.
// Serialised by one process-wide mutex.
bool RecoveryReloadBudgetAllow(const std::string& data_dir, const Clock& clock = SystemClock());
void RecoveryReloadBudgetReset(const std::string& data_dir);

}  // namespace wm::daemon
