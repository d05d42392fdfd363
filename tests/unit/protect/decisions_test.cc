#include "protect/decisions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "testutil.h"

namespace wm::decisions {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::FakeClock clock_;
  Store store_{dir_ / "decisions.jsonl", &clock_};

  // A case's metadata with a diff and the evaluator's reasoning.
  static RecordMeta Held(std::string diff, std::string reasoning) {
    RecordMeta meta;
    meta.RedactedDiff = std::move(diff);
    meta.Reasoning = std::move(reasoning);
    return meta;
  }
};

TEST_F(StoreTest, CreateSupersedesOnlyPendingCasesOfThePath) {
  auto empty = store_.All();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  RecordMeta meta;
  meta.ThreatLevel = "high";
  auto first = store_.CreateWithMeta("/p/CLAUDE.md", "h1", "r1", 0.9, meta);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "decisions.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first->ID.size(), 32u);
  EXPECT_EQ(first->Ts, "2025-03-01T00:00:00Z");
  EXPECT_EQ(first->Status, "pending");

  auto other = store_.CreateWithMeta("/p/AGENTS.md", "h", "r", std::nullopt, meta);
  auto resolved = store_.CreateWithMeta("/p/x.md", "h", "r", std::nullopt, meta);
  ASSERT_TRUE(other && resolved);
  ASSERT_TRUE(store_.Update(resolved->ID, [](Record& r) { r.Status = "applied"; }));

  auto second = store_.CreateWithMeta("/p/CLAUDE.md", "h2", "r2", 0.95, meta);
  auto third = store_.CreateWithMeta("/p/x.md", "h", "r", std::nullopt, meta);
  ASSERT_TRUE(second && third);
  auto all = store_.All().value();
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all[first->ID].Status, "superseded");
  EXPECT_EQ(all[first->ID].Danger, 0.9);
  EXPECT_EQ(all[second->ID].Status, "pending");
  EXPECT_EQ(all[other->ID].Status, "pending");
  EXPECT_EQ(all[resolved->ID].Status, "applied");
  EXPECT_EQ(all[third->ID].Status, "pending");
}

// The daemon's store keeps its open cases as the file says, whoever else appends to it, compacts
// it or removes it; a superseded case keeps everything it held.
TEST_F(StoreTest, OpenCasesFollowOtherWritersCompactionAndRemoval) {
  const std::string path = dir_ / "decisions.jsonl";
  const RecordMeta meta = Held("+evil\n", "why");
  auto a = store_.CreateWithMeta("/p/CLAUDE.md", "h1", "r", 0.9, meta);
  ASSERT_TRUE(a);
  EXPECT_EQ(store_.HasOpen("/p/CLAUDE.md", "h1"), true);
  EXPECT_EQ(store_.HasOpen("/p/CLAUDE.md", "h2"), false);
  EXPECT_EQ(store_.HasOpen("/p/AGENTS.md", "h1"), false);

  // The command line settles the case: the daemon's index sees it.
  Store cli(path, &clock_);
  ASSERT_TRUE(cli.Update(a->ID, [](Record& r) { r.Status = "applied"; }));
  EXPECT_EQ(store_.HasOpen("/p/CLAUDE.md", "h1"), false);

  // Cases another writer opened are superseded with all they held.
  auto b = cli.CreateWithMeta("/p/CLAUDE.md", "h2", "r", 0.8, meta);
  ASSERT_TRUE(b);
  EXPECT_EQ(store_.HasOpen("/p/CLAUDE.md", "h2"), true);
  auto c = store_.CreateWithMeta("/p/CLAUDE.md", "h3", "r", 0.7, meta);
  ASSERT_TRUE(c);
  auto all = store_.All().value();
  EXPECT_EQ(all[b->ID].Status, "superseded");
  EXPECT_EQ(all[b->ID].RedactedDiff, "+evil\n");
  EXPECT_EQ(all[b->ID].Danger, 0.8);
  EXPECT_EQ(all[a->ID].Status, "applied") << "a settled case stays settled";
  EXPECT_EQ(store_.HasOpen("/p/CLAUDE.md", "h3"), true);

  // Compaction puts another file in place, with other offsets.
  ASSERT_TRUE(cli.Compact());
  auto d = store_.CreateWithMeta("/p/CLAUDE.md", "h4", "r", 0.6, meta);
  ASSERT_TRUE(d);
  all = store_.All().value();
  EXPECT_EQ(all[c->ID].Status, "superseded");
  EXPECT_EQ(all[c->ID].Danger, 0.7);

  // A line appended without its line feed yet is not read; a removed store has no open case.
  const std::string whole = test::ReadFile(path);
  Record e;
  e.ID = "e";
  e.Path = "/p/x.md";
  e.OriginalHash = "hx";
  e.Status = "pending";
  test::WriteFile(path, whole + RecordJSON(e), 0600);
  EXPECT_EQ(store_.HasOpen("/p/x.md", "hx"), false);
  test::WriteFile(path, whole + RecordJSON(e) + "\n", 0600);
  EXPECT_EQ(store_.HasOpen("/p/x.md", "hx"), true);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(store_.HasOpen("/p/CLAUDE.md", "h4"), false);
  EXPECT_EQ(store_.HasOpen("/p/x.md", "hx"), false);
}

TEST_F(StoreTest, LineFormatOmitsAbsentEvidence) {
  RecordMeta meta;
  meta.RedactedDiff = "+<x>&\n";
  auto r = store_.CreateWithMeta("/p", "h", "why", std::nullopt, meta);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      test::ReadFile(dir_ / "decisions.jsonl"),
      "{\"id\":\"" + r->ID +
          "\",\"ts\":\"2025-03-01T00:00:00Z\",\"path\":\"/p\",\"originalHash\":\"h\",\"reason\":\"why\","
          "\"redactedDiff\":\"+\\u003cx\\u003e\\u0026\\n\",\"status\":\"pending\",\"uploaded\":false,"
          "\"acked\":false}\n");
  meta.Grounded = true;
  meta.EvidenceHash = "eh";
  meta.EvidenceLen = 12;
  meta.Category = "exfil";
  meta.ChunkIndex = 1;
  meta.ChunkCount = 3;
  auto full = store_.CreateWithMeta("/q", "h", "why", 0.5, meta);
  auto back = store_.All().value()[full->ID];
  EXPECT_EQ(back.Grounded, true);
  EXPECT_EQ(back.EvidenceLen, 12);
  EXPECT_EQ(back.ChunkCount, 3);
  EXPECT_EQ(back.Category, "exfil");
}

TEST_F(StoreTest, UpdateUnknownIdAppendsNothingAndTornLineFailsReading) {
  auto r = store_.CreateWithMeta("/p", "h", "r", std::nullopt, {});
  ASSERT_TRUE(r);
  std::string before = test::ReadFile(dir_ / "decisions.jsonl");
  auto u = store_.Update("nope", [](Record& x) { x.Status = "applied"; });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "decision nope unknown");
  EXPECT_EQ(test::ReadFile(dir_ / "decisions.jsonl"), before);
  test::WriteFile(dir_ / "decisions.jsonl", before + "{\"id\":\"abc\",\"st");
  EXPECT_FALSE(store_.All());
}

// The store is compacted to the latest record per case; what a superseded case held is dropped,
// every other case reads exactly as before, and the order of the latest lines is kept.
TEST_F(StoreTest, CompactKeepsTheLatestRecordOfEveryCase) {
  const std::string path = dir_ / "decisions.jsonl";
  const RecordMeta meta = Held("+EVIL\n", "quotes the file");
  auto a1 = store_.CreateWithMeta("/p/a.md", "h", "r", 0.9, meta);
  auto b = store_.CreateWithMeta("/p/b.md", "h", "r", 0.9, meta);
  auto a2 = store_.CreateWithMeta("/p/a.md", "h", "r", 0.9, meta);  // supersedes a1
  ASSERT_TRUE(a1 && b && a2);
  ASSERT_TRUE(store_.Update(b->ID, [](Record& r) { r.Status = "applied"; }));
  auto before = store_.All().value();

  ASSERT_TRUE(store_.Compact());
  auto after = store_.All().value();
  ASSERT_EQ(after.size(), before.size());
  for (auto& [id, r] : before) {
    if (r.Status == "superseded") {
      r.RedactedDiff.clear();
      r.Reasoning.clear();
    }
    EXPECT_EQ(RecordJSON(after[id]), RecordJSON(r));
  }
  EXPECT_EQ(after[a1->ID].Status, "superseded");
  EXPECT_EQ(after[a2->ID].RedactedDiff, "+EVIL\n");
  std::string lines = test::ReadFile(path);
  EXPECT_EQ(lines, RecordJSON(after[a1->ID]) + "\n" + RecordJSON(after[a2->ID]) + "\n" +
                       RecordJSON(after[b->ID]) + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing to drop: the file is not rewritten.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  ASSERT_TRUE(store_.Compact());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);

  // A damaged store is left exactly as it is; a missing one stays missing.
  test::WriteFile(path, lines + "{\"id\":\"x\",\"sta", 0600);
  EXPECT_FALSE(store_.Compact());
  EXPECT_EQ(test::ReadFile(path), lines + "{\"id\":\"x\",\"sta");
  test::RemoveAll(path);
  EXPECT_TRUE(store_.Compact());
  EXPECT_FALSE(fs::Exists(path));
}

// Latest keeps an id only while its latest record passes: a case that was open and is settled
// now is not open.
TEST_F(StoreTest, LatestFiltersByTheLatestRecord) {
  auto a = store_.CreateWithMeta("/p/a.md", "h", "r", std::nullopt, {});
  auto b = store_.CreateWithMeta("/p/b.md", "h", "r", std::nullopt, {});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_.Update(a->ID, [](Record& r) { r.Status = "discarded"; }));
  // The same with the status hint, which skips decoding closed lines; a line in another layout
  // (blanks, as another writer may leave) is decoded in full.
  test::WriteFile(
      dir_ / "decisions.jsonl",
      test::ReadFile(dir_ / "decisions.jsonl") + "{\"id\": \"" + b->ID + "\", \"status\": \"stale\"}\n",
      0600);
  auto c = store_.CreateWithMeta("/p/c.md", "h", "r", std::nullopt, {});
  ASSERT_TRUE(c);
  for (std::string_view hint : {"", "pending"}) {
    auto open = store_.Latest([](const Record& r) { return r.Status == "pending"; }, hint);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u) << hint;
    EXPECT_EQ(open->begin()->first, c->ID) << hint;
  }
}

}  // namespace
}  // namespace wm::decisions
