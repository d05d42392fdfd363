#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wm {

// A duration in its short form with units: "1h0m0s", "850ms", "2m3.5s", "1.234s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

using SysTime = std::chrono::system_clock::time_point;

// "2025-03-01T00:00:00Z" (whole seconds).
std::string FormatRFC3339UTC(SysTime t);
// "2025-03-01T01:00:00+01:00" in the local zone (whole seconds).
std::string FormatRFC3339Local(SysTime t);
// RFC 3339 with optional fractional seconds and "Z" or a numeric offset; nothing for a time the
// clock cannot hold (before 1678 or after 2261).
std::optional<SysTime> ParseRFC3339(std::string_view s);

}  // namespace wm
