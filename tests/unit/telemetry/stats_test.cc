/*
 * Covers the monthly block counters from recording to display. Recorder::New loads the file,
 * Record counts and saves through a temporary file, Load reads the result back, and the two
 * formatters turn it into text for people. A fake clock drives the month change, and a directory
 * placed at the temporary file's path makes saves fail on demand. Once StartWriter has been
 * called, Record only counts and a background task saves, so errors surface on a later call.
 */
#include "telemetry/stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "core/timefmt.h"
#include "testutil.h"

namespace wm::stats {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Dereferences the parse result without a check, so pass well-formed literals only.
SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The period follows the local month; a fixed POSIX zone keeps the test independent of the host.
class ZoneCET : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) old_ = tz;
    // POSIX zone offsets count westward, so "CET-1" means one hour ahead of UTC, and without a
    // rule for summer time it stays there all year. The C library picks up the change through
    // tzset.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Empty means TZ was not set at all, which TearDown restores by unsetting it. The environment
  // belongs to the whole process, so a leftover zone would reach later tests.
  std::optional<std::string> old_;
};

TEST_F(ZoneCET, RecordCountsSavesAndRollsOverWithTheLocalMonth) {
  test::TempDir dir;
  const std::string p = dir / "stats.json";
  test::FakeClock clock(At("2025-03-31T12:00:00Z"));
  auto r = Recorder::New(p, &clock);
  ASSERT_TRUE(r);
  // The third argument feeds EscalatedBySeqmon and the fourth EscalatedByRegexFloor; each is set
  // once, so each counter reads 1.
  ASSERT_TRUE((*r)->Record("quarantine", "ai-evaluated", true, false));
  ASSERT_TRUE((*r)->Record("quarantine", "exfiltration", false, true));
  auto s = Load(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Blocked, 2);
  EXPECT_EQ(s->Period, "2025-03");
  // The period start carries a Z suffix, while UpdatedAt carries the local offset: 12:00 UTC is
  // written as 13:00+01:00.
  EXPECT_EQ(s->Since, "2025-03-01T00:00:00Z");
  EXPECT_EQ(s->UpdatedAt, "2025-03-31T13:00:00+01:00");
  EXPECT_EQ((*s->ByAction)["quarantine"], 2);
  EXPECT_EQ(s->EscalatedBySeqmon, 1);
  EXPECT_EQ(s->EscalatedByRegexFloor, 1);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // 23:30 UTC is already April here: every counter starts again.
  clock.Set(At("2025-03-31T23:30:00Z"));
  ASSERT_TRUE((*r)->Record("quarantine", "", false, false));
  // The exact text shows that escalation counters at zero are left out and that an empty category
  // is counted under an empty key.
  EXPECT_EQ(test::ReadFile(p), R"({
  "blocked": 1,
  "byCategory": {
    "": 1
  },
  "byAction": {
    "quarantine": 1
  },
  "period": "2025-04",
  "since": "2025-04-01T00:00:00Z",
  "updatedAt": "2025-04-01T00:30:00+01:00"
})");

  // A restarted recorder continues from the file.
  auto again = Recorder::New(p, &clock);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Record("quarantine", "x", false, false));
  EXPECT_EQ(Load(p)->Blocked, 2);
}

// A directory at the temporary path blocks the first save, but its count stays in memory. The next
// successful save writes both, hence 2.
TEST(Stats, FailedSaveKeepsCountsForTheNextSave) {
  test::TempDir dir;
  test::MkdirAll(dir / "sub");
  const std::string p = dir / "sub/stats.json";
  test::FakeClock clock;
  auto r = Recorder::New(p, &clock);
  ASSERT_TRUE(r);
  test::MkdirAll(p + ".tmp");  // the temporary file cannot be created
  EXPECT_FALSE((*r)->Record("quarantine", "a", false, false));
  test::RemoveAll(p + ".tmp");
  ASSERT_TRUE((*r)->Record("quarantine", "a", false, false));
  EXPECT_EQ(Load(p)->Blocked, 2);
}

// With the writer task the enforcement path only counts; no count is lost at a clean shutdown,
// and a failed background save still reaches the caller once.
TEST(Stats, CoalescingWriterLosesNoCountAndReportsFailedSaves) {
  test::TempDir dir;
  const std::string p = dir / "stats.json";
  test::FakeClock clock;
  {
    auto r = Recorder::New(p, &clock).value();
    // With an hour between saves, the timer cannot write the later counts during the test. The
    // total of 1000 therefore depends on the recorder's destructor saving the rest when the block
    // ends.
    r->StartWriter(std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(r->Record("quarantine", i % 2 ? "a" : "b", i % 10 == 0, false));
    // Safe to dereference before the first save, because Load returns zeros for a missing file.
    ASSERT_TRUE(test::WaitFor([&] { return Load(p)->Blocked >= 1; }));  // the first save comes at once
  }
  auto s = Load(p).value();
  EXPECT_EQ(s.Blocked, 1000);
  EXPECT_EQ(s.ByCategory.value()["a"], 500);
  EXPECT_EQ(s.EscalatedBySeqmon, 100);

  auto r = Recorder::New(p, &clock).value();
  r->StartWriter(std::chrono::milliseconds(1));
  test::MkdirAll(p + ".tmp");  // saves fail
  // Still succeeds, since the writer has not yet tried to save this count. The failure comes back
  // from a later Record, and every attempt in the loop adds one more.
  ASSERT_TRUE(r->Record("quarantine", "a", false, false));
  bool reported = test::WaitFor([&] { return !r->Record("quarantine", "a", false, false); });
  EXPECT_TRUE(reported);
  test::RemoveAll(p + ".tmp");
  EXPECT_TRUE(r->Flush());
  // A lower bound, because the number of polling attempts varies: 1000 from the file, 1 from the
  // first Record and at least 1 from the loop.
  EXPECT_GE(Load(p)->Blocked, 1002);
}

TEST(Stats, LoadMissingCorruptAndZeroForms) {
  test::TempDir dir;
  auto missing = Load(dir / "none.json");
  ASSERT_TRUE(missing);
  // A missing file is no error and yields zero values. Count maps that were never set are written
  // as null, not as empty objects.
  EXPECT_EQ(ToJSON(*missing), R"({
  "blocked": 0,
  "byCategory": null,
  "byAction": null,
  "period": "",
  "since": "",
  "updatedAt": ""
})");
  EXPECT_EQ(FormatHuman(*missing),
            "Wyvernmoat \u2014 no statistics yet: the daemon has not blocked or counted a change.\n");
  // Broken syntax, a wrong top-level type and a wrong value type all fail. The recorder refuses
  // such a file too and does not start over from zero.
  for (const char* bad : {"{", "[]", R"({"byCategory": {"a": "x"}})"}) {
    test::WriteFile(dir / "bad.json", bad);
    EXPECT_FALSE(Load(dir / "bad.json")) << bad;
    EXPECT_FALSE(Recorder::New(dir / "bad.json")) << bad;
  }
  Stats s;
  s.Period = "2025-03";
  s.Blocked = 3;
  // ByAction stays unset, so the text has no section for it.
  s.ByCategory = Counts{{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(FormatHuman(s),
            "Wyvernmoat \u2014 this month (2025-03)\n  Total blocked: 3\n  By category:\n    alpha: 2\n    "
            "zeta: 1\n");
}

TEST(Stats, Statusline) {
  const SysTime now = At("2025-03-10T12:00:00Z");
  auto ago = [&](seconds d) { return FormatRFC3339UTC(now - d); };
  Stats s;
  s.Blocked = 4;
  s.UpdatedAt = ago(seconds(59));
  const std::string down = "\U0001F6E1 Wyvernmoat \U0001F534 not running";
  // The heartbeat alone decides whether the daemon counts as running: 89 seconds old is alive,
  // while 90 seconds, unreadable or empty is down. The statistics time only supplies the "active"
  // part, rounded down, so 61 minutes gives 1h and 49 hours give 2d; a time in the future shows
  // 0s. A version is trimmed and gets a "v" if it lacks one, and an unreadable update date is left
  // out.
  struct Case {
    std::string version, updated, beat;
    bool unhealthy;
    std::string stats_at;
    std::string want;
  } cases[] = {
      {"v1.7.1", "2025-03-07T08:00:00Z", ago(seconds(89)), false, ago(seconds(59)),
       "\U0001F6E1 Wyvernmoat \U0001F7E2 v1.7.1 (07 Mar) \u00b7 4 blocked \u00b7 active 59s ago"},
      {" 1.7.1\n", "junk", ago(seconds(0)), true, ago(minutes(61)),
       "\U0001F6E1 Wyvernmoat \U0001F7E1 v1.7.1 \u00b7 4 blocked \u00b7 active 1h ago"},
      {"", "", ago(seconds(1)), false, ago(hours(49)),
       "\U0001F6E1 Wyvernmoat \U0001F7E2 \u00b7 4 blocked \u00b7 active 2d ago"},
      {"v1", "", ago(seconds(1)), false, "", "\U0001F6E1 Wyvernmoat \U0001F7E2 v1 \u00b7 4 blocked"},
      {"v1", "", ago(seconds(1)), false, FormatRFC3339UTC(now + minutes(5)),
       "\U0001F6E1 Wyvernmoat \U0001F7E2 v1 \u00b7 4 blocked \u00b7 active 0s ago"},
      {"v1", "", ago(seconds(90)), false, "", down},
      {"v1", "", "yesterday", false, "", down},
      {"v1", "", "", false, "", down},
  };
  for (auto& c : cases) {
    s.UpdatedAt = c.stats_at;
    EXPECT_EQ(FormatStatusline(c.version, c.updated, c.beat, c.unhealthy, s, now), c.want) << c.beat;
  }
}

}  // namespace
}  // namespace wm::stats
