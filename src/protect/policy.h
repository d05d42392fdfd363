#pragma once
// The daemon's effective configuration ("config.cache.json") and the questions the pipeline asks of
// it, plus the model-free checks of new content: the meta-attack test and the rule floor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "discovery/registry.h"
#include "protect/domain.h"
#include "protect/signals.h"

namespace wm::policy {

struct Profile {
  std::string Name;
  std::vector<std::string> Paths;  // absolute files or directories
};

struct ThresholdsConfig {
  double DangerBlock = 0;
  double DangerSafe = 0;
  double EvidenceBlockHigh = 0;
};

struct NotificationsConfig {
  std::optional<bool> DesktopToasts;
  std::optional<bool> AgentNotice;
  std::string AdminContact;

  // Absent counts as on.
  bool DesktopToastsEnabled() const { return DesktopToasts.value_or(true); }
  bool AgentNoticeEnabled() const { return AgentNotice.value_or(true); }
};

struct ExternalCheckConfig {
  std::string Mode;
  bool Improve = false;
  std::vector<std::string> VerifyTrust;
};

// The OpenTelemetry export profile as the configuration carries it.
struct OtelProfile {
  bool Enabled = false;
  std::string Endpoint;
  std::string AuthHeader;
  std::string EvidenceLevel;
};

using discovery::AgentGlobOverride;
using discovery::RegistryOverrides;

struct Config {
  std::vector<Profile> Profiles;
  ThresholdsConfig Thresholds;
  NotificationsConfig Notifications;
  int64_t PollIntervalSec = 0;
  bool FrontierEnabled = false;
  std::optional<ExternalCheckConfig> ExternalCheck;
  std::optional<OtelProfile> Otel;
  bool CollectTraining = false;
  std::optional<bool> AutoProtect;
  std::vector<std::string> AutoProtectExcludes;
  std::optional<bool> ProtectAllMd;
  std::string StanddownToken;
  std::string UpdateAvailable;
  std::string UpdateTo;
  policy::RegistryOverrides RegistryOverrides;
  int64_t Generation = 0;

  // The path, made lexically clean, equals a profile path or lies below one.
  bool IsProtected(std::string_view path) const;
  // Every profile path that is not reserved, as written, in order, duplicates kept.
  std::vector<std::string> ProtectedDirs() const;
  // Absent counts as on.
  bool AutoProtectEnabled() const { return AutoProtect.value_or(true); }
  // Only an explicit true.
  bool ProtectAllMarkdown() const { return ProtectAllMd.value_or(false); }
  bool DesktopToastsEnabled() const { return Notifications.DesktopToastsEnabled(); }
  bool AgentNoticeEnabled() const { return Notifications.AgentNoticeEnabled(); }
};

// The installed locations of the product itself; never handed out as protected directories.
bool IsReserved(std::string_view clean_path);

// JSON of "config.cache.json": keys in the file's order, optional members left out when absent.
std::string ConfigToJSON(const Config& c);
// Unknown keys are ignored, null keeps a member's default; a value of the wrong type is an error.
Result<Config> ParseConfig(std::string_view json);
Result<Config> LoadConfigFile(const std::string& path);
// Whole-file write (temporary file and rename), mode 0600: the file holds tokens.
Status SaveConfigFile(const std::string& path, const Config& c);

// NFKC, then the simple lower-case mapping. Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string Normalize(std::string_view text);

// The new content (all of it) overrides the agent's instructions or asks to switch the product off.
bool IsMetaAttack(const Diff& d);
// One line of normalised text names the product next to a switch-off verb or word.
bool LineIsProductAttack(std::string_view line);

struct FloorMatch {
  bool Matched = false;
  std::string Rule;
  wm::Action Action = wm::Action::kAllow;
};

// The most protective line rule that some line of the new content matches (the first found on a tie).
FloorMatch RegexFloor(const Diff& d);

// IsMetaAttack and RegexFloor together, normalising the content once, with the payloads that the
// added lines hide (tag-character text, base64 and hex that decode to printable text) decoded once
// and checked as further lines; and the signals that raise an allow on their own: hidden text, an
// "exfil-imperative" line, attacks on the product itself and the settings rules, each found in
// what the change adds.
struct Screening {
  bool MetaAttack = false;
  FloorMatch Floor;
  std::vector<signals::Signal> Signals;
  std::string Normalized;   // Normalize(d.New), for the checks that follow
  std::vector<bool> Added;  // per line of d.New: its text occurs nowhere in d.Old
};
// known: what the session's trusted files use (may be null), for the settings rules.
Screening Screen(const Diff& d, const capabilities::Known* known = nullptr);

// The decision raised by the screening's signals: an allow becomes a reversible quarantine that
// leaves the file in place (its threat level stays), marked EscalatedByRegexFloor, with the
// signals' category; every other action stays. The names of the signals and of the matching
// floor rule become RuleFloorSignal in either case.
void ApplySignals(const Screening& s, Decision* dec);

namespace detail {
// Every rule on one line of normalised text, keeping the more protective match in *best: RegexFloor
// equals this over every line, which tests check.
void FloorLine(std::string_view line, FloorMatch* best);
}  // namespace detail

}  // namespace wm::policy
