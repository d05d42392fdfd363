/*
 * Maps actions, thresholds and danger scores to fixed names, ranks and defaults.
 */
#include "protect/domain.h"

namespace wm {

const char* ActionString(Action a) {
  switch (a) {
    case Action::kAllow:
      return "allow";
    case Action::kRevert:
      return "revert";
    case Action::kQuarantineReversible:
      return "quarantine_reversible";
  }
  return "unknown";
}

int Protectiveness(Action a) {
  switch (a) {
    case Action::kQuarantineReversible:
      return 1;
    case Action::kRevert:
      return 2;
    default:
      return 0;
  }
}

// Zero or a negative value counts as unset, so a threshold of exactly 0 cannot be configured.
double ResolveDangerSafe(const Thresholds& t) { return t.DangerSafe > 0 ? t.DangerSafe : 0.3; }
double ResolveEvidenceBlockHigh(const Thresholds& t) {
  return t.EvidenceBlockHigh > 0 ? t.EvidenceBlockHigh : 0.85;
}

const char* DangerBand(double d) {
  // Upper bounds are inclusive and tested in ascending order: 0.60 gives "16-60", 0.605 already
  // "61-84".
  if (d <= 0.15) return "0-15";
  if (d <= 0.60) return "16-60";
  if (d <= 0.84) return "61-84";
  return "85-99";
}

}  // namespace wm
