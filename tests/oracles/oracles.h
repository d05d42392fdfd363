#pragma once
// The plain forms that the fast paths must equal, for the unit tests, the fuzz targets and the
// benchmarks: every redaction rule over the whole text in table order, and every rule-floor rule
// on every line of the normalised text.

#include <string>
#include <string_view>

#include "core/strings.h"
#include "protect/domain.h"
#include "protect/policy.h"
#include "telemetry/redact.h"

namespace wm::oracle {

inline std::string RedactTextSequential(std::string_view text) {
  std::string cur = IsValidUTF8(text) ? std::string(text) : ToValidUTF8(text);
  for (size_t i = 0; i < redact::detail::EvidenceRuleCount(); ++i) redact::detail::ApplyEvidenceRule(i, &cur);
  return cur;
}

inline policy::FloorMatch RegexFloorLineByLine(const Diff& d) {
  const std::string norm = policy::Normalize(d.New);
  const std::string_view text = norm;
  policy::FloorMatch best;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    policy::detail::FloorLine(text.substr(start, end - start), &best);
    start = end + 1;
  }
  return best;
}

}  // namespace wm::oracle
