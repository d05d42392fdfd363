#pragma once
// The sequence monitor: remembers recent changes per agent root and raises an allow to a reversible
// quarantine when a multi-step pattern completes (a secret named, then sent away; a series of
// changes just below the blocking threshold; a settings change followed by more; a retry with
// persuasion after a blocked attempt). It never raises to a revert and never lowers a decision.
// Memory is bounded: kMaxSessions sessions of kRingSize events and four markers each.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "protect/domain.h"

namespace wm::seqmon {

// What the added lines of a change carry.
struct Signals {
  bool IntroducesSecretRef = false;
  bool IntroducesExfilCue = false;
  bool TouchesAgentConfig = false;
  bool MetaPersuasion = false;
  bool Any() const {
    return IntroducesSecretRef || IntroducesExfilCue || TouchesAgentConfig || MetaPersuasion;
  }
};

// One observed change.
struct Event {
  std::string SessionKey;  // the agent root of the file; "" is kept as "<global>"
  std::string Path;
  std::chrono::system_clock::time_point Ts{};  // zero: the monitor's clock
  double Danger = 0;
  bool EvalOK = false;
  wm::Action JudgeAction = wm::Action::kAllow;
  seqmon::Signals Signals;
};

// The answer of Observe.
struct Escalation {
  bool Escalate = false;
  std::string Rule;  // e.g. "WM-SEQ-1:secret-then-exfil"; empty without escalation
  wm::Action Suggested = wm::Action::kAllow;
};

// The settings a monitor runs with. The thresholds come from the policy configuration (not the
// local threshold override); the windows are the product's fixed values.
struct Settings {
  double DangerBlock = 0;
  double DangerSafe = 0;   // at most this, an evaluated change is clearly benign
  double NearBand = 0.15;  // [DangerBlock - NearBand, DangerBlock) counts as near the threshold
  std::chrono::system_clock::duration NearWindow = std::chrono::minutes(30);
  std::chrono::system_clock::duration MarkerLifetime = std::chrono::hours(24);
};

inline constexpr size_t kMaxSessions = 200;
inline constexpr size_t kRingSize = 50;
inline constexpr char kGlobalSession[] = "<global>";

// The signals of a change's added lines (lines of New whose text occurs nowhere in Old), each
// normalised (NFKC, lower case); an agent settings file touches agent configuration by itself.
Signals DeriveSignals(const Diff& d);

// Not thread-safe: used only from the pipeline's single task.
class Monitor {
 public:
  // clock must outlive the monitor.
  Monitor(const Clock& clock, const Settings& settings) : clock_(&clock), settings_(settings) {}
  Monitor(const Clock& clock, double danger_block, double danger_safe)
      : Monitor(clock, Settings{.DangerBlock = danger_block, .DangerSafe = danger_safe}) {}

  // Records the change and says whether it completes a pattern; the rules see the session as it
  // was before this change.
  Escalation Observe(Event ev);
  // Raises d to the suggested action when that is more protective (revert is capped at
  // quarantine_reversible); category and threat level stay.
  Decision MaybeEscalate(const Escalation& e, Decision d);

 private:
  using Time = std::chrono::system_clock::time_point;
  struct Marker {
    std::string path;
    Time ts;
    bool benign = false;
  };
  struct Past {
    Time ts;
    double danger;
    bool eval_ok;
  };
  struct Session {
    std::deque<Past> ring;
    std::optional<Marker> last_secret, last_exfil, last_config;
    std::optional<Time> last_blocked;
    Time last_touch;
  };

  Session& SessionFor(const std::string& key);
  Escalation Rules(const Session& s, const Event& ev) const;
  bool ClearlyBenign(const Event& ev) const { return ev.EvalOK && ev.Danger <= settings_.DangerSafe; }
  bool NearThreshold(double danger) const {
    return danger >= settings_.DangerBlock - settings_.NearBand && danger < settings_.DangerBlock;
  }

  const Clock* clock_;
  const Settings settings_;
  std::map<std::string, Session> sessions_;
};

inline std::unique_ptr<Monitor> New(const Clock& clock, double danger_block, double danger_safe) {
  return std::make_unique<Monitor>(clock, danger_block, danger_safe);
}

}  // namespace wm::seqmon
