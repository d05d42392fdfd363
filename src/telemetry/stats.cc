/*
 * Counts blocked decisions per local month, keeps the counts in a JSON file and formats them for
 * people. Recorder::New starts from what Load finds; Record then updates the counters under mu_
 * and either saves at once or, once StartWriter has run, marks them dirty and wakes the writer
 * thread. Flush copies the counters under mu_ but writes the file holding save_mu_ alone, so a
 * slow disk does not hold up Record in that mode. ToJSON and the two text formatters work on plain
 * Stats values and take no lock.
 */
#include "telemetry/stats.h"

#include <fmt/core.h>
#include <time.h>

#include "core/fs.h"
#include "core/i18n.h"
#include "core/json.h"

namespace wm::stats {
namespace {

Json CountsJSON(const std::optional<Counts>& c) {
  // An absent map becomes null and an empty one {}, so the two states stay distinct in the file.
  if (!c) return nullptr;
  Json j = Json::object();
  for (auto& [k, v] : *c) j[k] = v;
  return j;
}

Error StatsTypeError(const Json&, std::string_view field, JsonWant want) {
  return Error(
      fmt::format("stats: {} ist {}", field, want == JsonWant::kObject ? "kein Objekt" : "keine Zahl"),
      Errc::kInvalid);
}

// Has three outcomes: an error, an empty optional when the reader yields no object, or the filled
// map. One bad value rejects the whole map.
Result<std::optional<Counts>> CountsFrom(const Json& j, std::string_view key) {
  const JsonReader r(StatsTypeError);
  auto counts = r.Object(j, key);
  if (!counts) return Fail(counts.error());
  if (!*counts) return std::optional<Counts>();
  Counts c;
  for (auto& [k, v] : (*counts)->items()) {
    // The type is checked before the value is fetched, and the error names the full key, such as
    // "byCategory.x".
    if (auto st = r.Check(v, fmt::format("{}.{}", key, k), JsonWant::kInteger); !st) return Fail(st.error());
    c[k] = v.get<int64_t>();
  }
  return std::optional<Counts>(std::move(c));
}

// Also hands back year and month as numbers, from which Record builds the Since date. localtime_r
// fills a local struct, where localtime would share a static one between threads.
std::string LocalMonth(SysTime t, int* year, int* month) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  *year = tm.tm_year + 1900;
  *month = tm.tm_mon + 1;
  return fmt::format("{:04d}-{:02d}", *year, *month);
}

// Whole units, truncated; negative ages count as zero.
std::string HumanizeSince(std::chrono::seconds d) {
  // Examples: 59 gives "59s", 3599 gives "59m", 86399 gives "23h" and 90000 gives "1d". A time
  // stamp slightly in the future gives "0s".
  int64_t s = std::max<int64_t>(0, d.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s >= 86400) return fmt::format("{}d", s / 3600 / 24);
  return fmt::format("{}h", s / 3600);
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

std::string ToJSON(const Stats& s) {
  Json j;
  j["blocked"] = s.Blocked;
  j["byCategory"] = CountsJSON(s.ByCategory);
  j["byAction"] = CountsJSON(s.ByAction);
  // The escalation counters are left out while they are zero, unlike the blocked total, which is
  // written even then.
  if (s.EscalatedBySeqmon != 0) j["escalatedBySeqmon"] = s.EscalatedBySeqmon;
  if (s.EscalatedByRegexFloor != 0) j["escalatedByRegexFloor"] = s.EscalatedByRegexFloor;
  j["period"] = s.Period;
  j["since"] = s.Since;
  j["updatedAt"] = s.UpdatedAt;
  return DumpJSON(j, 2);
}

Result<Stats> Load(const std::string& path) {
  auto data = fs::ReadFile(path, 16u << 20);
  if (!data) {
    // No file yet is the normal state before the first save, so it counts as zero counters; other
    // read errors are passed on.
    if (data.error().IsNotFound()) return Stats{};
    return Fail(data.error());
  }
  auto j = ParseJSON(*data);
  if (!j) return Fail(Error::Wrap("stats: " + path, j.error()));
  if (!j->is_object()) return Fail("stats: " + path + ": kein JSON-Objekt", Errc::kInvalid);
  Stats s;
  s.Blocked = GetInt(*j, "blocked");
  auto cat = CountsFrom(*j, "byCategory");
  if (!cat) return Fail(cat.error());
  auto act = CountsFrom(*j, "byAction");
  if (!act) return Fail(act.error());
  s.ByCategory = std::move(*cat);
  s.ByAction = std::move(*act);
  s.EscalatedBySeqmon = GetInt(*j, "escalatedBySeqmon");
  s.EscalatedByRegexFloor = GetInt(*j, "escalatedByRegexFloor");
  s.Period = GetString(*j, "period");
  s.Since = GetString(*j, "since");
  s.UpdatedAt = GetString(*j, "updatedAt");
  return s;
}

Result<std::unique_ptr<Recorder>> Recorder::New(const std::string& path, const Clock* clock) {
  auto s = Load(path);
  if (!s) return Fail(s.error());
  // Record dereferences both maps without a check, so they must exist from here on, even when the
  // file was missing or held null.
  if (!s->ByCategory) s->ByCategory.emplace();
  if (!s->ByAction) s->ByAction.emplace();
  return std::unique_ptr<Recorder>(new Recorder(path, clock, std::move(*s)));
}

Status Recorder::Record(const std::string& action, const std::string& category, bool escalated_by_seqmon,
                        bool escalated_by_regex_floor) {
  MutexLock lock(mu_);
  // One clock reading serves both the month and UpdatedAt, so the two cannot fall on different
  // sides of a month's end.
  const SysTime now = clock_->Now();
  int year, month;
  std::string period = LocalMonth(now, &year, &month);
  // Any difference starts afresh: a new month, a clock set back into an earlier one, or the empty
  // period of a first run. The old counts are discarded, and both maps are created again for the
  // increments below.
  if (period != s_.Period) {
    s_ = Stats{};
    s_.ByCategory.emplace();
    s_.ByAction.emplace();
    s_.Period = period;
    s_.Since = fmt::format("{:04d}-{:02d}-01T00:00:00Z", year, month);
  }
  ++s_.Blocked;
  ++(*s_.ByAction)[action];
  ++(*s_.ByCategory)[category];
  if (escalated_by_seqmon) ++s_.EscalatedBySeqmon;
  if (escalated_by_regex_floor) ++s_.EscalatedByRegexFloor;
  s_.UpdatedAt = FormatRFC3339Local(now);
  // A running writer thread takes over the save, so this call does no file work.
  if (writer_.joinable()) {
    dirty_ = true;
    wake_.notify_one();
    if (!save_err_) return Ok();
    // An earlier background failure is reported once. Moving the value out leaves the optional
    // engaged, so it has to be reset as well.
    Error e = std::move(*save_err_);
    save_err_.reset();
    return Fail(std::move(e));
  }
  // Without a writer thread the save happens under mu_, so concurrent calls write the file one
  // after another in counting order.
  return fs::AtomicWriteVia(path_, path_ + ".tmp", ToJSON(s_), 0644);
}

Recorder::~Recorder() {
  // The writer must have ended before the last Flush, which picks up what it left behind. Without
  // a writer nothing is marked dirty, and Flush returns at once.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  (void)Flush();
}

// Call it before other threads use Record, which looks at writer_ to choose between the two ways
// of saving.
void Recorder::StartWriter(std::chrono::milliseconds every) {
  writer_ = std::jthread([this, every](std::stop_token stop) { WriterLoop(stop, every); });
}

Status Recorder::Flush() {
  // Held from the snapshot to the end of the write, so an older snapshot cannot overwrite a newer
  // file.
  MutexLock save(save_mu_);
  std::string data;
  {
    MutexLock lock(mu_);
    if (!dirty_) return Ok();
    data = ToJSON(s_);
    // Cleared together with the snapshot: a decision recorded during the write sets it again and
    // is saved next time.
    dirty_ = false;
  }
  Status st = fs::AtomicWriteVia(path_, path_ + ".tmp", data, 0644);
  if (!st) {
    MutexLock lock(mu_);
    dirty_ = true;  // the next save writes these counts too
  }
  return st;
}

void Recorder::WriterLoop(std::stop_token stop, std::chrono::milliseconds every) {
  while (!stop.stop_requested()) {
    {
      UniqueLock lock(mu_);
      // The wait yields false when a stop is requested with nothing pending; pending counts get
      // one more pass or are left to the destructor.
      if (!wake_.wait(lock, stop, [this]() WM_REQUIRES(mu_) { return dirty_; })) return;
    }
    if (auto st = Flush(); !st) {
      MutexLock lock(mu_);
      save_err_ = st.error();
    }
    // Coalesces: what is recorded meanwhile goes into the next save.
    UniqueLock lock(mu_);
    // The constant false predicate keeps new records from shortening the pause, while a stop
    // request ends it. After a failed save the counts are still dirty, so this is also the delay
    // before the next try.
    wake_.wait_for(lock, stop, every, [] { return false; });
  }
}

std::string FormatHuman(const Stats& s) {
  // An empty period marks counters that have not been recorded into yet.
  if (s.Period.empty()) return Tr("Wyvernmoat \u2014 no statistics yet: the daemon has not blocked or counted a change.\n");
  std::string out =
      fmt::format("Wyvernmoat \u2014 this month ({})\n  Total blocked: {}\n", s.Period, s.Blocked);
  if (s.ByCategory && !s.ByCategory->empty()) {
    out += "  By category:\n";
    for (auto& [k, v] : *s.ByCategory) out += fmt::format("    {}: {}\n", k, v);
  }
  return out;
}

std::string FormatStatusline(const std::string& version, const std::string& marker_updated_at,
                             const std::string& heartbeat, bool unhealthy, const Stats& s, SysTime now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto beat = heartbeat.empty() ? std::nullopt : ParseRFC3339(heartbeat);
  // A missing or unparsable heartbeat counts as stopped, like one 90 seconds old or more; at 89
  // seconds the daemon still counts as running.
  if (!beat || now - *beat >= seconds(90)) return "\U0001F6E1 Wyvernmoat \U0001F534 not running";
  std::string out = "\U0001F6E1 Wyvernmoat ";
  out += unhealthy ? "\U0001F7E1" : "\U0001F7E2";
  // Release versions already carry their "v"; a second one would print "vv1.7.1".
  if (std::string v = Trim(version); !v.empty()) out += (v[0] == 'v' ? " " : " v") + v;
  // An unreadable marker time just leaves out the date, which otherwise looks like "(07 Mar)".
  if (auto up = ParseRFC3339(marker_updated_at)) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t tt = std::chrono::system_clock::to_time_t(*up);
    struct tm tm {};
    // The day and month as the marker wrote them: its offset is UTC.
    gmtime_r(&tt, &tm);
    out += fmt::format(" ({:02d} {})", tm.tm_mday, kMonths[tm.tm_mon]);
  }
  out += fmt::format(" \u00b7 {} blocked", s.Blocked);
  // The age is that of the last recorded decision, not of the heartbeat; without a valid time this
  // part is omitted.
  if (auto at = ParseRFC3339(s.UpdatedAt))
    out += " \u00b7 active " + HumanizeSince(duration_cast<seconds>(now - *at)) + " ago";
  return out;
}

}  // namespace wm::stats
