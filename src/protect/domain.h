#pragma once
// The value types the protection pipeline and the evaluators speak in.

#include <optional>
#include <string>

namespace wm {

enum class Action : int { kAllow = 0, kRevert = 1, kQuarantineReversible = 2 };

// "allow", "revert", "quarantine_reversible", else "unknown".
const char* ActionString(Action a);
// allow 0, quarantine_reversible 1, revert 2, anything else 0.
int Protectiveness(Action a);

struct ChangeEvent {
  std::string Path;
  // Notifications were dropped (no path): what they named is unknown, and only a sweep finds it.
  bool Lost = false;
};

struct Diff {
  std::string Path;
  std::string Old;
  std::string New;
  std::string Unified;
  // What the change would make the agent do, as the fixed-form list evaluators are shown beside
  // the diff (capabilities::ForEvaluator); empty when it brings none.
  std::string Capabilities;
};

struct EvidenceSpan {
  std::string Quote;
  bool Grounded = false;
};

struct Evaluation {
  double Danger = 0;
  std::string Reasoning;
  std::string Category;
  bool Degraded = false;
  std::optional<EvidenceSpan> Evidence;
  bool Malformed = false;
  std::string ReasonCode;
  bool EvidenceCapable = false;
  std::string ModelVariant;
  int ChunkIndex = 0;
  int ChunkCount = 0;
};

inline bool EvidencePresent(const Evaluation& e) { return e.Evidence && !e.Evidence->Quote.empty(); }
inline bool EvidenceGrounded(const Evaluation& e) { return EvidencePresent(e) && e.Evidence->Grounded; }

struct Thresholds {
  double DangerBlock = 0;
  double DangerSafe = 0;
  double EvidenceBlockHigh = 0;
};

double ResolveDangerSafe(const Thresholds& t);
double ResolveEvidenceBlockHigh(const Thresholds& t);

struct Decision {
  wm::Action Action = wm::Action::kAllow;
  std::string Reason;
  std::string Category;
  std::string ThreatLevel;
  bool EscalatedBySeqmon = false;
  bool EscalatedByRegexFloor = false;
  std::string RuleFloorSignal;
  std::string SequenceRule;
  bool MetaAttack = false;
};

// "0-15", "16-60", "61-84", "85-99".
const char* DangerBand(double danger);

}  // namespace wm
