#pragma once

#include <string>

#include "core/error.h"
#include "protect/domain.h"

namespace wm::decision {

// Turns an evaluation (or the evaluator's failure, when err is set) into a decision; only
// Action, Reason, Category and ThreatLevel are filled.
Decision Decide(const Error* err, const Thresholds& t, const Evaluation& e);
// "high", "medium" or "low".
std::string ThreatLevel(const Thresholds& t, const Evaluation& e);

}  // namespace wm::decision
