#pragma once
// The console's pages, rendered on the server from the records: plain HTML that links only to the
// console's own addresses, one style sheet and one script. Every text a device reported goes
// through html::Untrusted; nothing of it becomes markup, an address or an attribute name.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/admin.h"
#include "server/store.h"

namespace wm::server::pages {

// Who looks at a page, and the token that their forms carry.
struct Viewer {
  std::string user, role, csrf;
  int64_t now = 0;
  bool Admin() const;
};

// A signed-in page: navigation, the user, and body (already HTML).
std::string Layout(const Viewer& v, std::string_view section, std::string_view title, std::string_view body,
                   std::string_view flash = {}, std::string_view error = {});
// A page without navigation.
std::string Bare(std::string_view title, std::string_view body);

std::string Login(std::string_view login_token, std::string_view next, std::string_view error);
// The page a one-time login link opens: one button that uses the link.
std::string OnceLogin(std::string_view login_token, std::string_view link_token, std::string_view error);

struct CasesView {
  CaseFilter filter;
  std::vector<CaseRecord> cases;  // without diffs
  std::vector<DeviceRecord> devices;
  bool more = false;  // older cases follow
};
std::string Cases(const Viewer& v, const CasesView& view, std::string_view flash);

std::string Case(const Viewer& v, const CaseRecord& c, const std::optional<DeviceRecord>& device,
                 std::string_view flash, std::string_view error);
// How the device's outcome of a decided case reads, and how a decision reads.
std::string OutcomeText(const CaseRecord& c);
std::string DecisionText(std::string_view decision);

// A reason as the daemon writes it: the evaluator's words, then the model-free layers' findings in
// brackets ("[rule-floor-signal: a, b]", "[capabilities: x; y]", or a reason that starts with
// "capabilities: ").
struct Reasoning {
  std::string text;
  std::vector<std::string> signals, capabilities;
};
Reasoning SplitReason(std::string_view reason);

struct DeviceRow {
  DeviceRecord device;
  int64_t open_cases = 0;
  std::string evaluator;  // what judges the device's changes, in words
};
std::string Devices(const Viewer& v, const std::vector<DeviceRow>& rows, bool signing, std::string_view flash,
                    std::string_view error);

struct PolicyView {
  std::vector<ProfileRecord> profiles;
  std::vector<CodeRecord> codes;
  std::map<std::string, int64_t> devices_per_profile;
  std::optional<NewCode> made;  // a code made just now: its enrolment file is shown this once
};
std::string Policy(const Viewer& v, const PolicyView& view, std::string_view flash, std::string_view error);

struct ActivityView {
  AuditFilter filter;
  std::vector<FleetAuditRecord> events;
  bool more = false;
  std::vector<DayCount> days;
  std::string last_day;  // "YYYY-MM-DD" of today
  std::vector<ActionRecord> actions;
  std::vector<DeviceRecord> devices;
};
std::string Activity(const Viewer& v, const ActivityView& view);
// Decisions per day by outcome for the `days` days up to last_day, as an SVG element.
std::string DecisionPlot(const std::vector<DayCount>& counts, std::string_view last_day, int days);

struct ReleasesView {
  std::vector<ReleaseRecord> releases;
  std::vector<DeviceRecord> devices;
  std::vector<ProfileRecord> profiles;
  bool signing = false;
  int64_t max_upload = 0;  // bytes
};
std::string Releases(const Viewer& v, const ReleasesView& view, std::string_view flash, std::string_view error);

// "2026-01-05 14:03 UTC"; "-" for 0.
std::string When(int64_t unix);

}  // namespace wm::server::pages
