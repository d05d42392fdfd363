#pragma once
// The one operation every judge of a change offers; the pipeline calls it, the evaluation
// subsystem implements it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "protect/domain.h"

namespace wm {

// Implementations are safe to call from several tasks at once. On error no evaluation is given.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) = 0;
};

using EvaluatorPtr = std::shared_ptr<Evaluator>;

// Redaction of text before it leaves the machine or is stored for review (the product's redaction
// rules, in order); the telemetry subsystem provides it.
using Redactor = std::function<std::string(std::string_view)>;

}  // namespace wm
