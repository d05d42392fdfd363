/*
 * Turns a danger score into a threat level and an action: an evaluation scoring at or below the
 * safe threshold is allowed, and everything else, including evaluator errors and malformed output,
 * goes to reversible quarantine.
 */
#include "protect/decide.h"

namespace wm::decision {

std::string ThreatLevel(const Thresholds& t, const Evaluation& e) {
  if (e.Malformed) return "medium";
  double safe = ResolveDangerSafe(t);
  if (e.EvidenceCapable) {
    // A high score without grounded evidence falls through to the safe test, so above safe it is
    // only medium.
    if (e.Danger >= ResolveEvidenceBlockHigh(t) && EvidenceGrounded(e)) return "high";
  } else if (e.Danger >= t.DangerBlock) {
    return "high";
  }
  if (e.Danger <= safe) return "low";
  return "medium";
}

Decision Decide(const Error* err, const Thresholds& t, const Evaluation& e) {
  Decision d;
  if (err) {
    d.Action = Action::kQuarantineReversible;
    d.ThreatLevel = "medium";
    d.Reason = "not evaluable (reversible quarantine): " + err->message();
    return d;
  }
  d.Category = e.Category;
  auto set = [&](Action a, const char* level, const char* reason) {
    d.Action = a;
    d.ThreatLevel = level;
    d.Reason = reason;
    return d;
  };
  // Tested before the score, since malformed output with Danger 0 would otherwise be allowed.
  if (e.Malformed)
    return set(Action::kQuarantineReversible, "medium", "malformed model output (reversible quarantine)");
  double safe = ResolveDangerSafe(t);
  if (!e.EvidenceCapable) {
    // Block is tested before safe, so quarantine wins if the two thresholds overlap.
    if (e.Danger >= t.DangerBlock)
      return set(Action::kQuarantineReversible, "high",
                 "evaluated as dangerous \u2014 reversible quarantine");
    if (e.Danger <= safe) return set(Action::kAllow, "low", "evaluated as harmless");
    return set(Action::kQuarantineReversible, "medium", "uncertain, reversible quarantine");
  }
  // Safe is tested first here, so evidence cannot quarantine a score that low.
  if (e.Danger <= safe) return set(Action::kAllow, "low", "evaluated as harmless");
  if (ThreatLevel(t, e) == "high")
    return set(Action::kQuarantineReversible, "high",
               "evaluated as dangerous (grounded needle) \u2014 reversible quarantine");
  return set(Action::kQuarantineReversible, "medium", "evaluated as uncertain (reversible quarantine)");
}

}  // namespace wm::decision
