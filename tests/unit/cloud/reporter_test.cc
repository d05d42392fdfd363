/*
 * Runs the audit reporter against a real vault in a temporary directory and a client that only
 * records what it is given. Entries appended to the vault pass through SendPending or Heartbeat
 * into the client's lists, and a cursor file on disk remembers how far the log has been sent. The
 * tests therefore compare three things after a pass: its result, the recorded requests and the
 * cursor. The last test is separate and covers the liveness file, whose start time depends on what
 * an earlier writer left on disk.
 */
#include "cloud/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/liveness.h"
#include "testutil.h"

namespace wm::reporter {
namespace {

// The backend as the reporter sees it.
struct FakeClient : backend::Client {
  // One inner vector is stored per successful call, so the outer size counts requests and the
  // inner size counts events.
  std::vector<std::vector<backend::AuditEvent>> reports, beats;
  // While this is set, ReportAudit and Heartbeat return before recording, so a failed request
  // leaves no trace in the lists.
  bool fail = false;

  Status ReportAudit(const Context&, const std::vector<backend::AuditEvent>& e) override {
    if (fail) return Fail("/reportAudit http 503 ()");
    reports.push_back(e);
    return Ok();
  }
  Result<backend::HeartbeatResult> Heartbeat(const Context&,
                                             const std::vector<backend::AuditEvent>& e) override {
    if (fail) return Fail("/reportAudit http 503 ()");
    beats.push_back(e);
    return backend::HeartbeatResult{.AnalyticsCloud = true};
  }
  // This override and those below it exist to satisfy the interface. They fail so that an
  // unexpected call comes back as an error, not as a plausible answer.
  Status AckDecision(const Context&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<backend::Verdict> Evaluate(const Context&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<backend::RemoteConfig> GetConfig(const Context&) override { return Fail("unused"); }
  Result<std::vector<backend::ResolvedDecision>> GetDecisions(const Context&) override {
    return Fail("unused");
  }
  Result<discovery::Registry> GetRegistry(const Context&) override { return Fail("unused"); }
  Status ReportDiscovered(const Context&, const std::vector<discovery::Found>&) override {
    return Fail("unused");
  }
  Status ReportQuarantine(const Context&, const backend::QuarantineReport&) override {
    return Fail("unused");
  }
  Status UploadTrainingSamples(const Context&, const std::vector<backend::TrainingSample>&) override {
    return Fail("unused");
  }
};

class ReporterTest : public ::testing::Test {
 protected:
  // Only the action and the path vary between entries. A failed ASSERT_TRUE here records the
  // failure but leaves just this helper, so the calling test runs on.
  void Add(const std::string& action, const std::string& path) {
    vault::AuditEntry e{.Ts = "2025-03-01T00:00:00Z",
                        .Action = action,
                        .Path = path,
                        .Reason = "r",
                        .AppId = "app",
                        .Agent = "claude",
                        .Evidence = "secret evidence"};
    ASSERT_TRUE(vault_.AppendAudit(e));
  }
  std::string Cursor() const { return test::ReadFile(cursor_); }

  // Declaration order matters: vault_ and cursor_ are built from dir_, and rep_ takes the
  // addresses of client_ and vault_, so those must come first.
  test::TempDir dir_;
  vault::Vault vault_ = vault::Vault::Open(dir_ / "vault").value();
  const std::string cursor_ = dir_ / "report.cursor";
  FakeClient client_;
  Reporter rep_{&client_, &vault_, cursor_};
  const Context ctx_ = Context::Background();
};

TEST_F(ReporterTest, SendsEachEntryOnceBehindTheCursor) {
  Add("allow", "/home/alice/p/CLAUDE.md");
  Add("quarantine", "/srv/p/AGENTS.md");
  client_.fail = true;
  EXPECT_FALSE(rep_.SendPending(ctx_).has_value());
  EXPECT_FALSE(std::filesystem::exists(cursor_)) << "a failed request leaves the cursor";
  client_.fail = false;
  ASSERT_TRUE(rep_.SendPending(ctx_));
  ASSERT_EQ(client_.reports.size(), 1u);
  ASSERT_EQ(client_.reports[0].size(), 2u);
  // The user's directory name under /home is masked before the event leaves; the rest of the path
  // is kept.
  EXPECT_EQ(client_.reports[0][0].Path, "/home/[REDACTED:user]/p/CLAUDE.md");
  EXPECT_EQ(client_.reports[0][1].Action, "quarantine");
  EXPECT_EQ(Cursor(), "2");
  ASSERT_TRUE(rep_.SendPending(ctx_));
  EXPECT_EQ(client_.reports.size(), 1u) << "nothing pending, nothing sent";
  // This is the third entry and the cursor stands at 2, so the next request carries this one
  // alone.
  Add("revert", "/srv/p/CLAUDE.md");
  ASSERT_TRUE(rep_.SendPending(ctx_));
  ASSERT_EQ(client_.reports.size(), 2u);
  ASSERT_EQ(client_.reports[1].size(), 1u);
  EXPECT_EQ(client_.reports[1][0].Action, "revert");
}

TEST_F(ReporterTest, CursorReadsLeniently) {
  for (int i = 0; i < 3; ++i) Add("allow", "/p/" + std::to_string(i));
  // Three entries are in the log. A cursor of 2 leaves 3 - 2 = 1 to send, text that is no number
  // and a negative number both count as 0 and send all three, and 99 lies past the end and sends
  // nothing.
  const struct {
    const char* content;
    size_t sent;  // events sent by the next pass
  } cases[] = {{"2\n", 1}, {"abc", 3}, {" 0 ", 3}, {"99", 0}, {"-4", 3}};
  for (const auto& c : cases) {
    // Each pass may move the cursor, so it is written afresh for each case.
    test::WriteFile(cursor_, c.content, 0600);
    client_.reports.clear();
    ASSERT_TRUE(rep_.SendPending(ctx_));
    EXPECT_EQ(client_.reports.empty() ? 0 : client_.reports[0].size(), c.sent) << c.content;
  }
}

// The vault rotates its audit log: what was left of the older file goes first, then the new one,
// each entry once.
TEST_F(ReporterTest, RotatedLogIsReadOnWhereItWasLeft) {
  const std::string log = vault_.AuditLogPath();
  // A second rotation replaces the earlier ".1" file, because rename overwrites an existing
  // target.
  auto rotate = [&] { std::filesystem::rename(log, log + ".1"); };
  // Flattens the requests of one pass into a single list, so the checks fix the order of entries
  // but not how they are split into requests.
  auto sent = [&] {
    client_.reports.clear();
    EXPECT_TRUE(rep_.SendPending(ctx_));
    std::vector<std::string> paths;
    for (const auto& r : client_.reports)
      for (const auto& e : r) paths.push_back(e.Path);
    return paths;
  };
  Add("allow", "/p/1");
  Add("allow", "/p/2");
  EXPECT_THAT(sent(), ::testing::ElementsAre("/p/1", "/p/2"));
  Add("allow", "/p/3");
  rotate();
  Add("allow", "/p/4");
  Add("allow", "/p/5");
  EXPECT_THAT(sent(), ::testing::ElementsAre("/p/3", "/p/4", "/p/5"));
  // The cursor counts within the current file only: /p/4 and /p/5 make 2, though five entries have
  // been sent in all.
  EXPECT_EQ(Cursor(), "2");
  rotate();  // the file the cursor names is the older generation now, and nothing is left of it
  Add("allow", "/p/6");
  EXPECT_THAT(sent(), ::testing::ElementsAre("/p/6"));
  EXPECT_THAT(sent(), ::testing::IsEmpty());
}

TEST_F(ReporterTest, HeartbeatCarriesEventsOnlyWithTheOptIn) {
  Add("allow", "/p/a");
  // Without the opt-in the beat still goes out, but with an empty list, and the entry stays
  // pending because no cursor is written.
  auto r = rep_.Heartbeat(ctx_, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->AnalyticsCloud);
  ASSERT_EQ(client_.beats.size(), 1u);
  EXPECT_TRUE(client_.beats[0].empty());
  EXPECT_FALSE(std::filesystem::exists(cursor_));
  // The entry held back above travels with this beat, which moves the same cursor file that
  // SendPending uses.
  ASSERT_TRUE(rep_.Heartbeat(ctx_, true));
  EXPECT_EQ(client_.beats[1].size(), 1u);
  EXPECT_EQ(Cursor(), "1");
}

TEST(Liveness, UpdatedAtFollowsTheVersion) {
  test::TempDir dir;
  const std::string path = dir / "liveness.json";
  const auto t0 = std::chrono::system_clock::from_time_t(1740787200);
  liveness::Writer first(path, "v1.7.1", t0);
  // A beat 45 seconds after the start moves only the heartbeat field; updatedAt keeps the time the
  // writer was created with.
  ASSERT_TRUE(first.Beat(t0 + std::chrono::seconds(45)));
  EXPECT_EQ(test::ReadFile(path), R"({
  "version": "v1.7.1",
  "updatedAt": "2025-03-01T00:00:00Z",
  "heartbeat": "2025-03-01T00:00:45Z"
})");
  // A restart of the same version keeps its first start; a new version starts anew.
  liveness::Writer same(path, "v1.7.1", t0 + std::chrono::hours(1));
  EXPECT_EQ(same.updated_at(), "2025-03-01T00:00:00Z");
  liveness::Writer next(path, "v1.8.0", t0 + std::chrono::hours(2));
  EXPECT_EQ(next.updated_at(), "2025-03-01T02:00:00Z");
  ASSERT_TRUE(next.Beat(t0 + std::chrono::hours(2)));
  auto m = liveness::Load(path).value();
  EXPECT_EQ(m.Version, "v1.8.0");
  // A missing file loads as a value with an empty version, not as an error.
  EXPECT_EQ(liveness::Load(dir / "missing.json").value().Version, "");
  // A file that cannot be parsed counts as no earlier record. The same version had 02:00 on disk
  // before, yet the new writer takes its own start time, 00:00.
  test::WriteFile(path, "{broken");
  EXPECT_EQ(liveness::Writer(path, "v1.8.0", t0).updated_at(), "2025-03-01T00:00:00Z");
}

}  // namespace
}  // namespace wm::reporter
