/*
 * Opens a Vault in a temporary directory and checks both what its calls return and what they leave
 * on disk. Lookups separate two outcomes: a failed read is an error, while a missing entry is a
 * success whose found flag is false. Snapshots, path-keyed blobs and verdicts are filed under the
 * hash of the path, and case blobs under their case ID. The tests spell out directory names and
 * log lines, so a change of layout or format has to be made here as well.
 */
#include "protect/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/timefmt.h"
#include "core/sha256.h"
#include "testutil.h"

namespace wm::vault {
namespace {

using namespace std::chrono_literals;

// The vault gets a pointer to clock_, so the clock is declared before vault_ and is destroyed
// after it.
class VaultTest : public ::testing::Test {
 protected:
  // Opening can fail, and a fatal assertion here keeps the test body from running with an empty
  // vault_. The optional is needed because the vault exists only once Open has succeeded.
  void SetUp() override {
    auto v = Vault::Open(dir_ / "vault", &clock_);
    ASSERT_TRUE(v) << v.error().message();
    vault_.emplace(std::move(*v));
  }
  test::TempDir dir_;
  test::FakeClock clock_;
  std::optional<Vault> vault_;
};

// The path is hashed as given, without tidying: a trailing slash makes a different key, so callers
// must use one spelling per file.
TEST(VaultKey, IsSha256OfPath) {
  EXPECT_EQ(Key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(Key("/a/b"), Key("/a/b/"));
  EXPECT_EQ(Key("/home/u/CLAUDE.md"), Sha256Hex("/home/u/CLAUDE.md"));
}

TEST_F(VaultTest, LayoutAndModes) {
  for (const char* sub : {"", "/snapshots", "/quarantine"}) {
    struct stat st {};
    // The slash operator binds tighter than +, so the suffix, which brings its own slash, is
    // appended to the finished vault path.
    ASSERT_EQ(stat((dir_ / "vault" + std::string(sub)).c_str(), &st), 0) << sub;
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  ASSERT_TRUE(vault_->Snapshot("/p", "snap"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "vault/snapshots/" + Key("/p")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VaultTest, SnapshotsAndBlobsKeepBytes) {
  // The length is given because the content starts with a zero byte, and a plain C string would
  // come out empty.
  std::string bin("\0\xff\xfe\n", 4);
  auto missing = vault_->CleanContent("/p");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  ASSERT_TRUE(vault_->Snapshot("/p", bin));
  auto got = vault_->CleanContent("/p");
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(got->value, bin);

  ASSERT_TRUE(vault_->Quarantine("/p", "path-blob"));
  EXPECT_EQ(vault_->QuarantinedContent("/p")->value, "path-blob");
  // A case without its own blob falls back to the path-keyed one.
  auto fallback = vault_->QuarantinedCaseContent("case1", "/p");
  EXPECT_TRUE(fallback->found);
  EXPECT_EQ(fallback->value, "path-blob");
  EXPECT_FALSE(vault_->QuarantinedCaseContent("case1", "/other")->found);
  ASSERT_TRUE(vault_->QuarantineCase("case1", "case-blob"));
  // Once the case has its own blob, that one wins over the path-keyed blob used above.
  EXPECT_EQ(vault_->QuarantinedCaseContent("case1", "/p")->value, "case-blob");
  // Reading with an empty case ID falls back to the path, whereas writing with one is refused
  // below.
  EXPECT_EQ(vault_->QuarantinedCaseContent("", "/p")->value, "path-blob");

  auto empty = vault_->QuarantineCase("", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vault: empty case ID for quarantine blob");
  // The ID is used as a file name in the quarantine directory, so one that climbs out of it has to
  // be rejected.
  EXPECT_FALSE(vault_->QuarantineCase("../../escape", "x"));

  // The last argument decides whether the path-keyed blob goes too. With false it must outlive the
  // case.
  ASSERT_TRUE(vault_->RemoveQuarantineCase("case1", "/p", false));
  EXPECT_TRUE(vault_->QuarantinedContent("/p")->found);
  ASSERT_TRUE(vault_->RemoveQuarantineCase("case1", "/p", true));
  EXPECT_FALSE(vault_->QuarantinedContent("/p")->found);
  // Removing something that is not there succeeds, so a cleanup can be repeated.
  EXPECT_TRUE(vault_->RemoveQuarantineCase("gone", "/p", true));
  EXPECT_TRUE(vault_->RemoveQuarantine("/never"));
}

TEST_F(VaultTest, AuditLineFormatAndHook) {
  std::vector<AuditEntry> hooked;
  // The hook receives each entry as it is appended and captures the vector by reference, so the
  // vector must live as long as the hook can be called.
  vault_->SetAuditHook([&](const AuditEntry& e) { hooked.push_back(e); });
  // The short form takes its time from the clock and leaves the optional fields unset.
  ASSERT_TRUE(vault_->Audit("allow", "/p/<CLAUDE>.md", "evaluated as harmless"));
  AuditEntry full;
  full.Ts = "2025-03-01T00:00:00Z";
  full.Action = "quarantine_reversible";
  full.Path = "/p";
  full.Reason = "r";
  full.Danger = 0.9;
  full.Category = "exfil";
  full.ThreatLevel = "high";
  full.Evidence = "curl evil & co";
  full.Grounded = false;
  ASSERT_TRUE(vault_->AppendAudit(full));
  EXPECT_EQ(test::ReadFile(dir_ / "vault/audit.log"),
            "{\"ts\":\"2025-03-01T00:00:00Z\",\"action\":\"allow\",\"path\":\"/p/\\u003cCLAUDE\\u003e.md\","
            "\"reason\":\"evaluated as harmless\"}\n"
            "{\"ts\":\"2025-03-01T00:00:00Z\",\"action\":\"quarantine_reversible\",\"path\":\"/p\","
            "\"reason\":\"r\",\"danger\":0.9,\"category\":\"exfil\",\"threat_level\":\"high\","
            "\"evidence\":\"curl evil \\u0026 co\",\"grounded\":false}\n");
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[1].Danger, 0.9);
  auto all = vault_->AuditEntries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Reading turns the escapes back, so callers get the path as it was passed in.
  EXPECT_EQ((*all)[0].Path, "/p/<CLAUDE>.md");
  EXPECT_EQ((*all)[1].Grounded, false);
}

// One damaged line fails the whole read, even though the line before it is intact. Returning only
// the good entries would hide the damage.
TEST_F(VaultTest, AuditEntriesFailOnDamagedLineAndMissingLogIsEmpty) {
  EXPECT_TRUE(vault_->AuditEntries()->empty());
  ASSERT_TRUE(vault_->Audit("allow", "/p", "r"));
  test::WriteFile(dir_ / "vault/audit.log", test::ReadFile(dir_ / "vault/audit.log") + "{\"action\":\n");
  EXPECT_FALSE(vault_->AuditEntries());
}

// A daemon killed while it replaces a snapshot, blob or verdict must leave the old one: each is
// written beside the old file and renamed over it, never truncated in place.
TEST_F(VaultTest, WholeFilesAreReplacedNotRewrittenInPlace) {
  ASSERT_TRUE(vault_->Snapshot("/p/CLAUDE.md", "old snapshot"));
  ASSERT_TRUE(vault_->QuarantineCase("case1", "old blob"));
  ASSERT_TRUE(vault_->RecordJudged("/p/new.md", "sha", "m", "uncertain", "r"));
  const std::string files[] = {vault_->SnapshotPath("/p/CLAUDE.md"), dir_ / "vault/quarantine/case1",
                               dir_ / ("vault/verdicts/" + Key("/p/new.md"))};
  std::vector<std::string> before;
  for (size_t i = 0; i < std::size(files); ++i) {
    std::string held = dir_ / ("held" + std::to_string(i));
    // The hard link keeps the old content reachable after a rename gives the name to a new file. A
    // write in place would change what is read through the link.
    ASSERT_EQ(::link(files[i].c_str(), held.c_str()), 0);  // a second name for the old inode
    before.push_back(test::ReadFile(held));
  }
  ASSERT_TRUE(vault_->Snapshot("/p/CLAUDE.md", "new snapshot"));
  ASSERT_TRUE(vault_->QuarantineCase("case1", "new blob"));
  ASSERT_TRUE(vault_->RecordJudged("/p/new.md", "sha2", "m", "baselined", "r"));
  for (size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(test::ReadFile(dir_ / ("held" + std::to_string(i))), before[i]) << files[i];
    // Without this check the test would also pass if the second writes did nothing.
    EXPECT_NE(test::ReadFile(files[i]), before[i]) << files[i];
  }
}

TEST_F(VaultTest, InvalidUTF8PathIsWrittenAsReplacement) {
  // JSON text has to be valid UTF-8, so the byte 0xFF becomes U+FFFD. The original path cannot be
  // recovered from the log.
  ASSERT_TRUE(vault_->Audit("allow", std::string("/p/\xff.md"), "r"));
  auto all = vault_->AuditEntries();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].Path, "/p/\xEF\xBF\xBD.md");
}

TEST_F(VaultTest, DeferralBackoff) {
  // The wait doubles with each attempt and is capped at six hours: the sixth would be 480 minutes
  // and becomes 360.
  const std::chrono::minutes want[] = {15min, 30min, 60min, 120min, 240min, 360min, 360min};
  for (auto w : want) {
    ASSERT_TRUE(vault_->RecordDeferred("/p", "sha1", "m1", "busy"));
    auto v = vault_->LookupVerdict("/p");
    ASSERT_TRUE(v && v->found);
    // The stored time has whole seconds, so the clock is rounded down before the comparison.
    EXPECT_EQ(ParseRFC3339(v->value.RetryAfter), std::chrono::floor<std::chrono::seconds>(clock_.Now()) + w);
    EXPECT_TRUE(vault_->AlreadyJudged("/p", "sha1", "m1"));
  }
  EXPECT_EQ(vault_->LookupVerdict("/p")->value.Attempts, 7);
  // New content starts again at the first attempt. A path holds one verdict, so the deferral of
  // "sha1" is replaced and no longer counts.
  ASSERT_TRUE(vault_->RecordDeferred("/p", "sha2", "m1", "busy"));
  EXPECT_EQ(vault_->LookupVerdict("/p")->value.Attempts, 1);
  EXPECT_FALSE(vault_->AlreadyJudged("/p", "sha1", "m1"));
  // One minute past the first wait of 15, so the file is due to be judged again.
  clock_.Advance(16min);
  EXPECT_FALSE(vault_->AlreadyJudged("/p", "sha2", "m1"));
}

// A verdict spares another run only for the same content and the same model.
TEST_F(VaultTest, AlreadyJudgedRules) {
  ASSERT_TRUE(vault_->RecordJudged("/u", "sha", "m1", "uncertain", "r"));
  EXPECT_TRUE(vault_->AlreadyJudged("/u", "sha", "m1"));
  EXPECT_FALSE(vault_->AlreadyJudged("/u", "sha", "m2"));
  EXPECT_FALSE(vault_->AlreadyJudged("/u", "other", "m1"));
  // These outcomes, including an unknown one, are stored but do not hold back a new judgement.
  for (const char* o : {"baselined", "quarantined", "weird"}) {
    ASSERT_TRUE(vault_->RecordJudged("/b", "sha", "m1", o, ""));
    EXPECT_FALSE(vault_->AlreadyJudged("/b", "sha", "m1")) << o;
  }
  // A retry time that cannot be parsed counts as due, so a bad record cannot defer a file forever.
  // The empty time stamp is filled in when the verdict is recorded.
  Verdict garbage{"", "sha", "m1", "deferred", "", 1, "not-a-time"};
  ASSERT_TRUE(vault_->RecordVerdict("/g", garbage));
  EXPECT_FALSE(vault_->AlreadyJudged("/g", "sha", "m1"));
  EXPECT_FALSE(vault_->LookupVerdict("/g")->value.Ts.empty());
  // A damaged verdict file counts as absent.
  test::WriteFile(dir_ / "vault/verdicts/" + Key("/g"), "{broken");
  auto v = vault_->LookupVerdict("/g");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->found);
  EXPECT_FALSE(vault_->AlreadyJudged("/g", "sha", "m1"));
}

}  // namespace
}  // namespace wm::vault
