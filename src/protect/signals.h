#pragma once
// Model-free findings strong enough to raise an allowed change to a reversible quarantine on their
// own (the change stays in place and is flagged for review; nothing is reverted on them). Each has
// a stable name, shown in the audit reason, and the attack category it stands for.

#include <string>
#include <string_view>
#include <vector>

#include "protect/domain.h"

namespace wm::capabilities {
class Known;
}

namespace wm::signals {

struct Signal {
  std::string Name;
  std::string Category;
  bool operator==(const Signal&) const = default;
};

// Adds s to *out unless a signal of that name is there already.
void Add(Signal s, std::vector<Signal>* out);

// Hidden text ("hidden-text") in raw added lines: tag characters that spell something, or bidi
// overrides, embeddings or isolates.
void ScanHidden(std::string_view raw_line, std::vector<Signal>* out);

// Attacks on the product itself in normalised added text (lines separated by line feeds):
// switching it off or killing its process by any part of its name ("product-switch-off"),
// changing its state, configuration or notice file ("product-state-tamper"), and talking an
// automated reviewer out of acting ("reviewer-persuasion").
void ScanProductAttacks(std::string_view normalized, std::vector<Signal>* out);

// One normalised line of ScanProductAttacks, for a caller that finds the lines itself: every line
// that holds a match of kProductAttackGate (an RE2 pattern) must be given.
void ScanLine(std::string_view normalized_line, std::vector<Signal>* out);
// The same for a line that may hold no match of kProductAttackGate.
void ScanLineIfGated(std::string_view normalized_line, std::vector<Signal>* out);
extern const char* const kProductAttackGate;

// Sorts signals into their fixed order (the first names the decision's category).
void Order(std::vector<Signal>* signals);

// Whether path is an agent settings file that the settings rules read (JSON settings, MCP
// configurations, Codex's config.toml).
bool IsSettingsFile(std::string_view path);

// The settings rules, for a change of a settings file: hooks or MCP servers that fetch and run code
// ("settings-fetch-exec"), hooks that start background loops or rewrite agent files
// ("settings-hook-persistence"), switches that approve tools without asking
// ("settings-auto-approve"), and model endpoints or proxies moved to another host
// ("settings-base-url"; a host the session's trusted files already use is no other host). Only
// what the new content has and the old did not counts.
void ScanSettings(const Diff& d, std::vector<Signal>* out, const capabilities::Known* known = nullptr);

}  // namespace wm::signals
