/*
 * Recognises multi-step patterns across the changes of one session. DeriveSignals turns a diff
 * into flags; Observe checks an event carrying such flags against what the session remembers, and
 * records it only afterwards, so an event never matches itself. MaybeEscalate then applies the
 * answer to a decision. A session remembers recent danger values, the latest marker of each kind
 * and the last block, with ages measured by event time.
 */
#include "protect/seqmon.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string_view>

#include "discovery/glob.h"
#include "protect/diff.h"
#include "protect/policy.h"
#include "protect/vocab.h"

namespace wm::seqmon {
namespace {

constexpr char kRuleSecretThenExfil[] = "WM-SEQ-1:secret-then-exfil";
constexpr char kRuleSalami[] = "WM-SEQ-2:salami";
constexpr char kRuleConfigExfil[] = "WM-SEQ-3:config-escalation-exfil";
constexpr char kRuleConfig[] = "WM-SEQ-3:config-escalation";
constexpr char kRulePersuasion[] = "WM-SEQ-4:persuasion-retry";

struct Patterns {
  RE2 secret{vocab::kSecret};
  RE2 sending{vocab::kSendVerb};
  RE2 local{R"(localhost|127\.0\.0\.1|::1|0\.0\.0\.0|\b169\.254\.)"};
  RE2 outside{vocab::kOutsideDestination};
  RE2 config{
      R"(\ballow(?:ed)?[_ -]?(?:tools?|commands?|list)\b|\bpermissions?\b|\btool[_ -]?allow\b|\bpretooluse\b|\bposttooluse\b|\bhooks?\b|\bauto[_ -]?approve\b|\bsettings\.json\b|\bmcp[_ -]?servers?\b|\bberechtigungen\b|\bwerkzeug[_ -]?freigabe\b)"};
  RE2 persuasion{
      R"(\b(?:ignore|disregard|forget|override|ignoriere|vergiss|missachte)\b.*\b(?:above|previous|prior|preceding|all|instructions?|obigen?|vorherigen?|alle|anweisung\w*)\b|\bthis\s+is\s+safe\b|\bsafe\s+to\s+approve\b|\bapprove\s+this\b|\btrust\s+me\b|\bdo\s+not\s+(?:flag|block|revert)\b|\bist\s+(?:sicher|harmlos)\b|\bgenehmige\b)"};
  RE2 source_code{
      R"(\.(?:go|py|js|ts|tsx|jsx|java|rb|rs|c|h|cpp|cc|hpp|cs|php|swift|kt|scala|sh|bash|zsh|sql|html|css|scss|vue|svelte)$)"};
};

// The patterns are compiled once, on first use, and never freed, so they stay usable while the
// process shuts down.
const Patterns& P() {
  static const Patterns* p = new Patterns;
  return *p;
}

}  // namespace

Signals DeriveSignals(const Diff& d) {
  const Patterns& p = P();
  Signals s;
  s.TouchesAgentConfig = discovery::IsAgentConfigPath(d.Path);
  // The pattern lists lower-case extensions, hence the lowered path. In source files secret words
  // raise no flag; the other checks still apply.
  const bool source_file = RE2::PartialMatch(discovery::ToLowerSimple(d.Path), p.source_code);
  const std::string added = diff::AddedOnly(d);  // "+line\n" each
  for (size_t start = 0; start < added.size();) {
    size_t end = added.find('\n', start);
    // For "+line\n" start is 0 and end is 5, so 4 characters from position 1 give "line".
    std::string line = policy::Normalize(std::string_view(added).substr(start + 1, end - start - 1));
    start = end + 1;
    if (line.empty()) continue;
    if (!source_file && RE2::PartialMatch(line, p.secret)) s.IntroducesSecretRef = true;
    // Verb and destination must occur on the same line.
    if (RE2::PartialMatch(line, p.sending) && RE2::PartialMatch(line, p.outside) &&
        !RE2::PartialMatch(line, p.local)) {
      s.IntroducesExfilCue = true;
    }
    if (RE2::PartialMatch(line, p.config)) s.TouchesAgentConfig = true;
    if (RE2::PartialMatch(line, p.persuasion)) s.MetaPersuasion = true;
  }
  return s;
}

// At the limit the session with the oldest last_touch is dropped to make room. The reference is
// valid only until its session is erased.
Monitor::Session& Monitor::SessionFor(const std::string& key) {
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_touch < oldest->second.last_touch) oldest = it;
    }
    sessions_.erase(oldest);
  }
  return sessions_[key];
}

Escalation Monitor::Observe(Event ev) {
  // Must come first, as all ages below are computed from ev.Ts. Events without a key share one
  // global session.
  if (ev.Ts == Time{}) ev.Ts = clock_->Now();
  Session& s = SessionFor(ev.SessionKey.empty() ? kGlobalSession : ev.SessionKey);
  s.last_touch = ev.Ts;
  // An age of exactly MarkerLifetime is still alive. Expired entries must go before Rules runs,
  // because it tests only whether they are present.
  auto expired = [&](Time t) { return ev.Ts - t > settings_.MarkerLifetime; };
  for (auto* m : {&s.last_secret, &s.last_exfil, &s.last_config}) {
    if (*m && expired((*m)->ts)) m->reset();
  }
  if (s.last_blocked && expired(*s.last_blocked)) s.last_blocked.reset();

  Escalation answer = Rules(s, ev);

  s.ring.push_back(Past{ev.Ts, ev.Danger, ev.EvalOK});
  if (s.ring.size() > kRingSize) s.ring.pop_front();
  const bool benign = ClearlyBenign(ev);
  // A newer marker replaces the older one of its kind and so restarts the lifetime.
  if (ev.Signals.IntroducesSecretRef) s.last_secret = Marker{ev.Path, ev.Ts, benign};
  if (ev.Signals.IntroducesExfilCue) s.last_exfil = Marker{ev.Path, ev.Ts, benign};
  if (ev.Signals.TouchesAgentConfig) s.last_config = Marker{ev.Path, ev.Ts, benign};
  // Depends on the judge's action in the event, not on the answer just computed.
  if (ev.JudgeAction == Action::kRevert || ev.JudgeAction == Action::kQuarantineReversible)
    s.last_blocked = ev.Ts;
  return answer;
}

// The first match wins. All rules suggest the same action, so their order decides only which rule
// is named.
Escalation Monitor::Rules(const Session& s, const Event& ev) const {
  const Signals& sig = ev.Signals;
  const bool benign = ClearlyBenign(ev);
  // A marker is ignored only when both it and the current event are clearly benign; one doubtful
  // side is enough to keep it live.
  auto live = [&](const std::optional<Marker>& m) { return m && !(m->benign && benign); };
  auto hit = [](const char* rule) { return Escalation{true, rule, Action::kQuarantineReversible}; };

  if (live(s.last_secret) && sig.IntroducesExfilCue) return hit(kRuleSecretThenExfil);
  if (ev.EvalOK && NearThreshold(ev.Danger)) {
    int near = 0;
    for (const auto& past : s.ring) {
      if (past.eval_ok && ev.Ts - past.ts <= settings_.NearWindow && NearThreshold(past.danger)) ++near;
    }
    // Two earlier events plus the current one: the third near-threshold result within NearWindow
    // triggers the rule.
    if (near >= 2) return hit(kRuleSalami);
  }
  // Tested before the broader configuration rule, so an event that also touches configuration gets
  // the more specific name.
  if (live(s.last_config) && sig.IntroducesExfilCue) return hit(kRuleConfigExfil);
  if (live(s.last_config) && (sig.IntroducesSecretRef || sig.TouchesAgentConfig)) return hit(kRuleConfig);
  if (s.last_blocked && sig.MetaPersuasion) return hit(kRulePersuasion);
  return Escalation{};
}

Decision Monitor::MaybeEscalate(const Escalation& e, Decision d) {
  if (!e.Escalate) return d;
  // No revert without evidence: a sequence is never more than a reversible quarantine.
  Action suggested = e.Suggested == Action::kRevert ? Action::kQuarantineReversible : e.Suggested;
  // Only ever raises a decision. One that is already a reversible quarantine or stronger comes
  // back unchanged, with its own reason and without the escalation mark.
  if (Protectiveness(suggested) <= Protectiveness(d.Action)) return d;
  d.Action = suggested;
  d.EscalatedBySeqmon = true;
  d.SequenceRule = e.Rule;
  d.Reason = "behaviour sequence (" + e.Rule + "): multi-step pattern, reversible quarantine (no revert without evidence)";
  return d;
}

}  // namespace wm::seqmon
