#pragma once
// Redaction of secrets, personal data and user names in text that leaves the machine or is stored
// for review. The rules are one fixed, ordered table, compiled once per process.

#include <string>
#include <string_view>

namespace wm::redact {

// Applies the evidence rules in table order, each to the whole output of the one before; a rule
// replaces all its non-overlapping matches from left to right. A byte that is not part of valid
// UTF-8 is read, and written, as U+FFFD, so it can neither hide a secret nor stop a rule.
// Thread-safe.
std::string RedactText(std::string_view text);

// The two user-directory rules alone, for file paths.
std::string RedactPath(std::string_view path);

namespace detail {
// The evidence rules one at a time, in table order, for checking RedactText against its plain
// form (every rule over the whole text); text must be valid UTF-8.
size_t EvidenceRuleCount();
void ApplyEvidenceRule(size_t i, std::string* text);
}  // namespace detail

}  // namespace wm::redact
