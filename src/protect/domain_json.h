#pragma once
// JSON conversions of the domain types; include only from .cc files.

#include "core/json.h"
#include "protect/domain.h"

namespace wm {
Json ToJson(const Evaluation& e);
// Lenient: missing or mistyped keys keep their zero values.
Evaluation EvaluationFromJson(const Json& j);
}  // namespace wm
