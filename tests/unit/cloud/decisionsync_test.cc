#include "cloud/decisionsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "core/sha256.h"
#include "protect/safeio.h"
#include "testutil.h"

namespace wm::decisionsync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The backend as the syncer sees it: decisions to hand out, and what came back.
struct FakeClient : backend::Client {
  std::vector<backend::ResolvedDecision> decisions;
  int get_calls = 0;
  int fail_acks = 0;     // this many acknowledgements fail first
  int fail_uploads = 0;  // this many uploads fail first
  std::vector<std::pair<std::string, std::string>> acks;
  std::vector<backend::QuarantineReport> uploads;

  Status AckDecision(const Context&, const std::string& id, const std::string& outcome) override {
    if (fail_acks > 0 && fail_acks--) return Fail("/ackDecision http 503 ()");
    acks.emplace_back(id, outcome);
    return Ok();
  }
  Result<std::vector<backend::ResolvedDecision>> GetDecisions(const Context&) override {
    ++get_calls;
    return decisions;
  }
  Status ReportQuarantine(const Context&, const backend::QuarantineReport& r) override {
    if (fail_uploads > 0 && fail_uploads--) return Fail("/reportQuarantine http 500 ()");
    uploads.push_back(r);
    return Ok();
  }
  Result<backend::Verdict> Evaluate(const Context&, const std::string&, const std::string&) override {
    return Fail("unused");
  }
  Result<backend::RemoteConfig> GetConfig(const Context&) override { return Fail("unused"); }
  Result<discovery::Registry> GetRegistry(const Context&) override { return Fail("unused"); }
  Result<backend::HeartbeatResult> Heartbeat(const Context&,
                                             const std::vector<backend::AuditEvent>&) override {
    return Fail("unused");
  }
  Status ReportAudit(const Context&, const std::vector<backend::AuditEvent>&) override {
    return Fail("unused");
  }
  Status ReportDiscovered(const Context&, const std::vector<discovery::Found>&) override {
    return Fail("unused");
  }
  Status UploadTrainingSamples(const Context&, const std::vector<backend::TrainingSample>&) override {
    return Fail("unused");
  }
};

struct RecordingNotifier : enforcer::Notifier {
  std::vector<enforcer::Event> events;
  Status Notify(const enforcer::Event& e) override {
    events.push_back(e);
    return Ok();
  }
};

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    log::SetStderr(false);
    sink_ = log::AddSink([this](std::string_view l) {
      std::lock_guard g(mu_);
      log_ += std::string(l) + "\n";
    });
    root_ = dir_ / "proj";
    test::MkdirAll(root_);
    vault_.emplace(vault::Vault::Open(dir_ / "vault", &clock_).value());
    roots_.Add({root_});
  }
  ~SyncTest() override {
    log::RemoveSink(sink_);
    log::SetStderr(true);
  }

  Syncer Make() {
    // The daemon runs this on the round's runner task; here the round is the test's roots.
    Executor inline_exec = [this](const Context&, const std::function<void(const safeio::Resolver&)>& fn) {
      if (before_job_) before_job_();
      fn([this](const std::string& p) { return roots_.Resolve(p); });
      return true;
    };
    return Syncer(&client_, &*vault_, &store_, inline_exec, notifier_, &clock_);
  }

  // A case the way the enforcer opens one: a reverted change leaves the snapshot on disk and the
  // rejected content in the case blob; a flagged change stays in the file.
  std::string MakeCase(const std::string& path, const std::string& snapshot, const std::string& change,
                       bool flagged = false) {
    const std::string& on_disk = flagged ? change : snapshot;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::WriteFile(path, on_disk);
    EXPECT_TRUE(vault_->Snapshot(path, snapshot));
    decisions::RecordMeta meta;
    meta.ThreatLevel = flagged ? "medium" : "high";
    meta.Flagged = flagged;
    meta.RedactedDiff = "added\n";
    auto r = store_.CreateWithMeta(path, Sha256Hex(on_disk), "evaluated as dangerous", 0.9, meta);
    EXPECT_TRUE(r);
    EXPECT_TRUE(vault_->QuarantineCase(r->ID, change));
    return r->ID;
  }
  decisions::Record Rec(const std::string& id) {
    auto all = store_.All();
    return all.value()[id];
  }
  bool HasBlob(const std::string& id) {
    auto b = vault_->QuarantinedCaseContent(id, "");
    return b.value().found;
  }
  std::string Snap(const std::string& p) {
    auto s = vault_->CleanContent(p);
    return s.value().value;
  }
  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    auto all = vault_->AuditEntries();
    for (auto& e : all.value()) out.push_back(e.Action);
    return out;
  }
  std::string Log() {
    std::lock_guard g(mu_);
    return log_;
  }

  test::TempDir dir_;
  test::FakeClock clock_;
  std::string root_;
  std::optional<vault::Vault> vault_;
  decisions::Store store_{dir_ / "vault/decisions.jsonl"};
  safeio::RootSet roots_;
  FakeClient client_;
  std::function<void()> before_job_;  // runs where another task could act before the job
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::mutex mu_;
  std::string log_;  // guarded by mu_
  int sink_ = 0;
};

TEST_F(SyncTest, EachDecisionIsCarriedOutOnceAndAcknowledged) {
  const std::string a = root_ + "/CLAUDE.md", b = root_ + "/b/AGENTS.md", c = root_ + "/gone.md",
                    d = root_ + "/d.md", e = root_ + "/e.md", f = root_ + "/f.md";
  const std::string approved = MakeCase(a, "safe\n", "safe\nkept by the admin\n");
  test::WriteFile(a + ".infection.wm", "left from a rename");
  const std::string changed = MakeCase(b, "safe\n", "safe\nx\n");
  test::WriteFile(b, "edited by the user since\n");
  const std::string deleted = MakeCase(c, "safe\n", "safe\nx\n");
  std::filesystem::remove(c);
  const std::string discarded = MakeCase(d, "safe\n", "safe\nbad\n");
  const std::string undecided = MakeCase(e, "safe\n", "safe\nx\n");
  const std::string old_case = MakeCase(f, "safe\n", "safe\nfirst\n");
  const std::string newer = MakeCase(f, "safe\n", "safe\nsecond\n");  // supersedes old_case
  // A case of this device whose file lies outside every root of the round.
  const std::string outside = MakeCase(dir_ / "elsewhere/CLAUDE.md", "safe\n", "safe\nx\n");
  client_.decisions = {
      {approved, "approved"},   {changed, "approved"}, {deleted, "approved"},
      {discarded, "discarded"}, {undecided, "later"},  {"ffffffffffffffffffffffffffffffff", "approved"},
      {old_case, "approved"},   {outside, "approved"}, {approved, "approved"}};

  auto s = Make();
  ASSERT_TRUE(s.Sync(Context::Background()));

  EXPECT_THAT(client_.acks,
              ElementsAre(Pair(approved, "applied"), Pair(changed, "stale"), Pair(deleted, "stale"),
                          Pair(discarded, "discarded"), Pair("ffffffffffffffffffffffffffffffff", "stale"),
                          Pair(old_case, "stale"), Pair(outside, "stale"), Pair(approved, "applied")));
  // Approved: the rejected content is back in the file and trusted, its copy and the infection file gone.
  EXPECT_EQ(test::ReadFile(a), "safe\nkept by the admin\n");
  EXPECT_EQ(Snap(a), "safe\nkept by the admin\n");
  EXPECT_FALSE(HasBlob(approved));
  EXPECT_FALSE(std::filesystem::exists(a + ".infection.wm"));
  // Changed or deleted since: nothing written.
  EXPECT_EQ(test::ReadFile(b), "edited by the user since\n");
  EXPECT_EQ(Snap(b), "safe\n");
  EXPECT_FALSE(std::filesystem::exists(c));
  // Discarded: the copy goes, the file stays.
  EXPECT_FALSE(HasBlob(discarded));
  EXPECT_EQ(test::ReadFile(d), "safe\n");
  // Outside every root: refused, the copy kept, nothing written.
  EXPECT_TRUE(HasBlob(outside));
  EXPECT_EQ(test::ReadFile(dir_ / "elsewhere/CLAUDE.md"), "safe\n");
  EXPECT_THAT(Log(), HasSubstr("wyvernmoat decisionsync: " + (dir_ / "elsewhere/CLAUDE.md") + " lesen: "));
  EXPECT_THAT(Log(), HasSubstr("wyvernmoat decisionsync: unbekannter Status \"later\" für " + undecided));

  for (auto& [id, want] : std::vector<std::pair<std::string, std::string>>{{approved, "applied"},
                                                                           {changed, "stale"},
                                                                           {deleted, "stale"},
                                                                           {discarded, "discarded"},
                                                                           {old_case, "stale"},
                                                                           {outside, "stale"}}) {
    EXPECT_EQ(Rec(id).Status, want) << id;
    EXPECT_TRUE(Rec(id).Acked) << id;
  }
  EXPECT_EQ(Rec(undecided).Status, "pending");
  EXPECT_FALSE(Rec(undecided).Acked);
  // Audited: the reports only; the unreadable outside case only logs.
  std::vector<std::string> audit = AuditActions();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "decision_applied"), 1);
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "decision_stale"), 2);
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "decision_discarded"), 1);
  ASSERT_EQ(notifier_->events.size(), 4u);
  EXPECT_EQ(notifier_->events[0].Action, "decision_applied");
  EXPECT_EQ(notifier_->events[0].Reason, "vom Admin freigegeben, Inhalt angewendet");
  EXPECT_EQ(notifier_->events[0].CaseID, approved);
  EXPECT_EQ(notifier_->events[1].Reason, "file changed since quarantine \u2014 nothing overwritten");
  EXPECT_EQ(notifier_->events[3].Reason, "discarded by admin, quarantine deleted");
}

// Flagged changes stayed in the file: approving makes them the trusted state, discarding takes them
// out again, unless the file changed since.
TEST_F(SyncTest, FlaggedChangeWinsOrLoses) {
  const std::string a = root_ + "/a.md", b = root_ + "/b.md", n = root_ + "/new.md";
  const std::string keep = MakeCase(a, "safe\n", "safe\nflagged\n", true);
  const std::string drop = MakeCase(b, "safe\n", "safe\nflagged\n", true);
  // A flagged new file had no snapshot: discarding renames it away with its bytes kept.
  test::WriteFile(n, "fresh\n");
  decisions::RecordMeta meta;
  meta.Flagged = true;
  const std::string fresh = store_.CreateWithMeta(n, Sha256Hex("fresh\n"), "uncertain", 0.5, meta)->ID;
  client_.decisions = {{keep, "approved"}, {drop, "discarded"}, {fresh, "discarded"}};
  auto s = Make();
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_THAT(client_.acks,
              ElementsAre(Pair(keep, "applied"), Pair(drop, "discarded"), Pair(fresh, "discarded")));
  EXPECT_EQ(test::ReadFile(a), "safe\nflagged\n");
  EXPECT_EQ(Snap(a), "safe\nflagged\n");
  EXPECT_EQ(test::ReadFile(b), "safe\n");
  EXPECT_FALSE(std::filesystem::exists(n));
  EXPECT_THAT(test::ReadFile(n + ".infection.wm"), HasSubstr("fresh\n"));
}

// The profile shrank since the cases were opened: only a decision that writes nothing to the file
// closes its case; one that would write stays refused.
TEST_F(SyncTest, OutsideEveryRootOnlyADiscardOfARevertedChangeCloses) {
  struct {
    const char* name;
    bool flagged;
    const char* decision;
    const char* outcome;
    bool copy_kept;
  } cases[] = {
      {"reverted-discard", false, "discarded", "discarded", false},
      {"reverted-approve", false, "approved", "stale", true},
      {"flagged-discard", true, "discarded", "stale", true},
  };
  std::vector<std::string> ids;
  client_.decisions.clear();
  for (auto& c : cases) {
    ids.push_back(MakeCase(dir_ / ("elsewhere/" + std::string(c.name)), "safe\n", "safe\nx\n", c.flagged));
    client_.decisions.push_back({ids.back(), c.decision});
  }
  auto s = Make();
  ASSERT_TRUE(s.Sync(Context::Background()));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Rec(ids[i]).Status, cases[i].outcome) << cases[i].name;
    EXPECT_EQ(HasBlob(ids[i]), cases[i].copy_kept) << cases[i].name;
    const std::string on_disk = cases[i].flagged ? "safe\nx\n" : "safe\n";
    EXPECT_EQ(test::ReadFile(dir_ / ("elsewhere/" + std::string(cases[i].name))), on_disk) << cases[i].name;
  }
}

TEST_F(SyncTest, FailedAcknowledgementIsRetriedWithoutRedoingTheWork) {
  const std::string a = root_ + "/CLAUDE.md";
  const std::string id = MakeCase(a, "safe\n", "safe\nkept\n");
  client_.decisions = {{id, "approved"}};
  client_.fail_acks = 1;
  auto s = Make();
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_TRUE(client_.acks.empty());
  EXPECT_EQ(Rec(id).Status, "applied");
  EXPECT_FALSE(Rec(id).Acked);
  EXPECT_THAT(Log(), HasSubstr("wyvernmoat decisionsync: Ack " + id + " fehlgeschlagen (Retry folgt): "));
  // The user edits the file before the retry: the earlier outcome is acknowledged, nothing rewritten.
  test::WriteFile(a, "edited\n");
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_THAT(client_.acks, ElementsAre(Pair(id, "applied")));
  EXPECT_TRUE(Rec(id).Acked);
  EXPECT_EQ(test::ReadFile(a), "edited\n");
  auto audit = AuditActions();
  EXPECT_EQ(std::count(audit.begin(), audit.end(), "decision_applied"), 1);
  // Everything settled and acknowledged: the backend is not asked again.
  const int gets = client_.get_calls;
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_EQ(client_.get_calls, gets);
}

TEST_F(SyncTest, OpenCasesAreUploadedOnceWithTheUserNameRedacted) {
  const std::string id = MakeCase(root_ + "/CLAUDE.md", "safe\n", "safe\nx\n");
  // Upload needs no file: a case recorded below a user's home.
  decisions::RecordMeta meta;
  meta.ThreatLevel = "high";
  meta.Category = "exfiltration";
  meta.EvidenceLen = 7;
  const std::string home =
      store_.CreateWithMeta("/home/alice/proj/CLAUDE.md", "h", "r", std::nullopt, meta)->ID;
  const std::string superseded = MakeCase(root_ + "/x.md", "a\n", "a\nb\n");
  MakeCase(root_ + "/x.md", "a\n", "a\nc\n");
  client_.fail_uploads = 1;
  auto s = Make();
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_EQ(client_.uploads.size(), 2u);  // one of three failed
  EXPECT_THAT(Log(), HasSubstr("fehlgeschlagen (Retry folgt): /reportQuarantine http 500 ()"));
  ASSERT_TRUE(s.Sync(Context::Background()));
  ASSERT_EQ(client_.uploads.size(), 3u);
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_EQ(client_.uploads.size(), 3u);
  for (const auto& u : client_.uploads) {
    EXPECT_NE(u.ID, superseded);
    EXPECT_TRUE(Rec(u.ID).Uploaded);
    if (u.ID != home) continue;
    EXPECT_EQ(u.Path, "/home/[REDACTED:user]/proj/CLAUDE.md");
    EXPECT_EQ(u.Category, "exfiltration");
    EXPECT_EQ(u.EvidenceLen, 7);
    EXPECT_FALSE(u.Danger);
  }
  (void)id;
}

// The quarantine command settles the case while the pass waits for the runner: its outcome is
// acknowledged, and the administrator's decision does not touch the file again.
TEST_F(SyncTest, LocalSettlementDuringThePassStands) {
  const std::string a = root_ + "/CLAUDE.md";
  const std::string id = MakeCase(a, "safe\n", "safe\nrestored locally\n");
  client_.decisions = {{id, "discarded"}};
  before_job_ = [&] {
    test::WriteFile(a, "safe\nrestored locally\n");
    ASSERT_TRUE(store_.Update(id, [](decisions::Record& r) { r.Status = "applied"; }));
  };
  auto s = Make();
  ASSERT_TRUE(s.Sync(Context::Background()));
  EXPECT_THAT(client_.acks, ElementsAre(Pair(id, "applied")));
  EXPECT_EQ(Rec(id).Status, "applied");
  EXPECT_TRUE(Rec(id).Acked);
  EXPECT_EQ(test::ReadFile(a), "safe\nrestored locally\n");
  EXPECT_TRUE(notifier_->events.empty());
}

}  // namespace
}  // namespace wm::decisionsync
