/*
 * Turns durations and clock times into text and parses RFC 3339 text back into a clock time. The
 * formatters write whole seconds for times, while durations and the parser keep fractions down to
 * nanoseconds. ParseRFC3339 checks the text strictly from left to right, and only then converts it
 * to seconds since 1970 and applies the offset.
 */
#include "core/timefmt.h"

#include <fmt/core.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace wm {
namespace {

// Leading zeros are kept because exactly `digits` places are produced before trimming: Frac(50, 3)
// builds "050" and returns ".05".
std::string Frac(uint64_t v, int digits) {
  // v has `digits` fractional digits; returns ".ddd" trimmed of trailing zeros, or "".
  std::string s;
  bool any = false;
  for (int i = 0; i < digits; ++i) {
    s.insert(s.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  any = !s.empty();
  return any ? "." + s : "";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t directly would overflow. Adding 1 first keeps the negation in
  // range, and the 1 is put back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second a single unit is used with its fraction: 1500 ns gives "1.5µs".
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
      out = fmt::format("{}{}µs", u / 1000, Frac(u % 1000, 3));
    } else {
      out = fmt::format("{}{}ms", u / 1000000, Frac(u % 1000000, 6));
    }
  } else {
    // Built from the right, so smaller units appear even when zero: 3600 s gives "0s", then
    // "0m0s", then "1h0m0s".
    uint64_t secs = u / 1000000000ULL;
    std::string s = fmt::format("{}{}s", secs % 60, Frac(u % 1000000000ULL, 9));
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = fmt::format("{}m", mins % 60) + s;
      if (hours > 0) s = fmt::format("{}h", hours) + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339UTC(SysTime t) {
  // The cast truncates toward zero, which is too late for times before 1970: half a second before
  // the epoch becomes 0, and the next line corrects it to -1, 23:59:59.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  if (std::chrono::time_point_cast<std::chrono::seconds>(t) > t) --secs;  // floor
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatRFC3339Local(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive once the sign is saved, since division and remainder would otherwise yield
  // negative parts: -12600 becomes "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off / 60) % 60);
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // Reads exactly len digits and checks the bounds itself, so it may be called at positions past
  // the end.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The size test comes before the first direct index into s; 20 is the length of the shortest
  // accepted form, with "Z" and no fraction.
  if (!num(0, 4, &Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &M) || s[7] != '-' || !num(8, 2, &D) ||
      s[10] != 'T' || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &m) || s[16] != ':' || !num(17, 2, &sec))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The weight of the first digit in nanoseconds, so ".5" gives 500000000. After nine digits it
    // reaches 0, and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  long off = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole input invalid.
  if (i != s.size()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // The clock counts nanoseconds in 64 bits: years before 1678 or after 2261 do not fit, and
  // converting them would overflow.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  // timegm reads the fields as UTC whatever the local zone is. The offset is subtracted because
  // local time is UTC plus offset: 01:00:00+01:00 becomes 00:00:00 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - off;
  // The limits themselves are excluded, which leaves room for the fraction of under one second
  // added below.
  if (secs <= -kLimit || secs >= kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac_ns));
}

}  // namespace wm
