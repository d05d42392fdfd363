/*
 * Tests a spool that collects samples of evaluated changes and holds them until someone approves
 * them for upload. Observe decides whether an observation becomes a pending sample; Approve and
 * Discard act on pending ones, and DrainApproved hands out approved ones that its commit then
 * counts as uploaded. All of this lives in files in one directory, which two Spool objects may
 * share. The tests therefore check counts and order after each move, and also what happens with a
 * full file, damaged lines and concurrent use.
 */
#include "telemetry/training.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "protect/diff.h"
#include "testutil.h"

namespace wm::training {
namespace {

// Passing a frontier score fills in a second evaluation and changes the source. Without it
// Frontier stays empty, which is how the spool tells a local-only observation from a compared one.
Observation Obs(std::string action, double local, std::optional<double> frontier = std::nullopt,
                std::string path = "/home/u/p/CLAUDE.md") {
  Observation o{diff::Build(std::move(path), "old\n", "old\nnew line\n"), std::move(action),
                frontier ? kSourceFrontier : kSourceLocal, Evaluation{}, std::nullopt};
  o.Local.Danger = local;
  if (frontier) {
    o.Frontier = Evaluation{};
    o.Frontier->Danger = *frontier;
    o.Frontier->Category = "exfil";
  }
  return o;
}

class TrainingSpool : public ::testing::Test {
 protected:
  // Returns the ids in file order, which is the order of observation, so tests can address samples
  // by index.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    auto pending = spool_.ListPending();
    EXPECT_TRUE(pending);
    for (const auto& s : *pending) ids.push_back(s.ID);
    return ids;
  }

  // The spool takes the directory and the clock in its initializer, so both must be declared
  // before it.
  test::TempDir dir_;
  test::FakeClock clock_;
  Spool spool_{dir_ / "data", &clock_};
  std::string File(const char* name) const { return dir_ / ("data/" + std::string(name)); }
};

TEST_F(TrainingSpool, SamplesPriorityObservationsAndEveryEighthBorderlineOne) {
  spool_.Observe(Obs("revert", 0.05));                 // priority
  spool_.Observe(Obs("quarantine_reversible", 0.95));  // priority
  spool_.Observe(Obs("", 0.1, 0.2));                   // agree, not borderline
  spool_.Observe(Obs("allow", 0.9));                   // not borderline
  spool_.Observe(Obs("", 0.3, 0.7));                   // disagree: priority
  EXPECT_EQ(spool_.Count().pending, 3u);
  for (int i = 1; i <= 16; ++i) {
    spool_.Observe(Obs("", 0.55, 0.6));  // agree (both dangerous), borderline
    // Integer division gives the expected steps: nothing is added up to i = 7, the fourth sample
    // comes at 8 and the fifth at 16. The earlier observations were priority or not borderline, so
    // none of them moved this counter.
    EXPECT_EQ(spool_.Count().pending, 3u + i / 8) << i;
  }
  auto pending = spool_.ListPending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 5u);
  const Sample& revert = (*pending)[0];
  EXPECT_EQ(revert.ID.size(), 32u);
  EXPECT_EQ(revert.TS, "2025-03-01T00:00:00Z");
  // The user name is removed from the path before the sample reaches the disk.
  EXPECT_EQ(revert.Path, "/home/[REDACTED:user]/p/CLAUDE.md");
  EXPECT_EQ(revert.Added, "+new line\n");
  EXPECT_EQ(revert.Source, "local-borderline");
  // With no second evaluation there is nothing to disagree with. The compared samples further down
  // do carry a Disagree value, true for 0.3 against 0.7 and false for 0.55 against 0.6.
  EXPECT_FALSE(revert.FrontierDanger);
  EXPECT_FALSE(revert.Disagree);
  EXPECT_EQ((*pending)[2].Disagree, true);
  EXPECT_EQ((*pending)[2].FrontierDanger, 0.7);
  EXPECT_EQ((*pending)[2].FrontierCategory, "exfil");
  EXPECT_EQ((*pending)[3].Disagree, false);
  // The wire form leaves out what is empty or absent.
  Sample bare;
  // Seven keys are written even when they hold nothing; the frontier fields and the disagreement
  // are among those that disappear.
  bare.ID = "a";
  EXPECT_EQ(SampleToJson(bare),
            R"({"id":"a","ts":"","path":"","added":"","action":"","source":"","localDanger":0.0})");
}

TEST_F(TrainingSpool, FullPendingFileDropsOnlyBorderlineSamples) {
  // A sampling step of 1 accepts each borderline observation, so only the full file can explain
  // why the first one is dropped.
  Spool every(dir_ / "data", &clock_, 1, kMaxPending);
  std::string lines;
  for (int i = 0; i < kMaxPending; ++i) lines += "{\"id\":\"x" + std::to_string(i) + "\"}\n";
  test::MkdirAll(dir_ / "data");
  test::WriteFile(File(kPendingFile), lines, 0600);
  every.Observe(Obs("", 0.5));
  EXPECT_EQ(every.Count().pending, 500u);
  // Priority samples ignore the limit and take the file to 501.
  every.Observe(Obs("quarantine_reversible", 0.5));
  EXPECT_EQ(every.Count().pending, 501u);
  EXPECT_EQ(std::filesystem::status(File(kPendingFile)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
}

TEST_F(TrainingSpool, ApproveDiscardAndDrainMoveExactlyTheirSamples) {
  EXPECT_EQ(spool_.Count().pending + spool_.Count().approved + spool_.Count().uploaded, 0u);
  for (int i = 0; i < 5; ++i) spool_.Observe(Obs("revert", 0.9));
  auto ids = Ids();
  EXPECT_EQ(*spool_.Approve({"nope", ids[0].substr(0, 8)}), 0u);  // no prefixes
  // The repeated id counts once, since a sample can leave the pending file only once.
  EXPECT_EQ(*spool_.Approve({ids[1], ids[3], ids[3]}), 2u);
  EXPECT_EQ(Ids(), (std::vector<std::string>{ids[0], ids[2], ids[4]}));
  EXPECT_EQ(*spool_.Discard({ids[0]}), 1u);

  // Drained, then more approved before the commit: those stay approved.
  auto drain = spool_.DrainApproved(1);
  // Draining only reads: the oldest approved sample, ids[1], stays in the file until commit. The
  // commit must remove just that one, because ids[2] was approved in between.
  ASSERT_TRUE(drain);
  ASSERT_EQ(drain->samples.size(), 1u);
  EXPECT_EQ(drain->samples[0].ID, ids[1]);
  EXPECT_EQ(*spool_.Approve({ids[2]}), 1u);
  ASSERT_TRUE(drain->commit());
  auto c = spool_.Count();
  EXPECT_EQ(c.pending, 1u);
  EXPECT_EQ(c.approved, 2u);
  EXPECT_EQ(c.uploaded, 1u);
  // Zero means no limit. This drain is never committed, so both samples are still approved at the
  // end.
  auto rest = spool_.DrainApproved(0);
  ASSERT_EQ(rest->samples.size(), 2u);
  EXPECT_EQ(rest->samples[0].ID, ids[3]);
  EXPECT_EQ(rest->samples[1].ID, ids[2]);

  EXPECT_EQ(*spool_.DiscardAll(), 1u);
  EXPECT_EQ(spool_.Count().pending, 0u);
  EXPECT_EQ(spool_.Count().approved, 2u);
  EXPECT_EQ(*spool_.ApproveAll(), 0u);
}

TEST_F(TrainingSpool, TwoSpoolsOnOneDirectoryLoseNothing) {
  // The second spool shares no memory with the first, so only their handling of the files keeps an
  // append from being lost while an approval rewrites the pending file.
  Spool other(dir_ / "data", &clock_);
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) spool_.Observe(Obs("revert", 0.9));
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) other.Observe(Obs("revert", 0.9));
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.ApproveAll());
  a.join();
  b.join();
  // Collects what the threads added after the last approval in the loop; 50 + 50 samples must then
  // be approved.
  ASSERT_TRUE(other.ApproveAll());
  EXPECT_EQ(spool_.Count().approved, 100u);
  EXPECT_EQ(spool_.Count().pending, 0u);
}

TEST_F(TrainingSpool, UnreadableAndOverlongLinesAreSkipped) {
  spool_.Observe(Obs("revert", 0.9));
  // Adds a line that is not JSON, an empty one and one of 2 MiB behind a good sample. The next
  // Observe appends after them, and reading must get past all three to find it.
  test::WriteFile(File(kPendingFile),
                  test::ReadFile(File(kPendingFile)) + "garbage\n\n" + std::string(2 << 20, 'x') + "\n",
                  0600);
  spool_.Observe(Obs("revert", 0.9));
  EXPECT_EQ(spool_.ListPending()->size(), 2u);
  EXPECT_EQ(*spool_.ApproveAll(), 2u);
  // A huge change still makes a sample that reads back.
  Observation big = Obs("revert", 0.9);
  std::string text;
  while (text.size() < (3u << 20)) text += "words of a long rule ";
  // The text exceeds 3 MiB, more than the line skipped above. Cutting it before writing, with a
  // marker at the end, is what keeps the sample readable.
  big.Change = diff::Build("/p/CLAUDE.md", "", text + "\n");
  spool_.Observe(big);
  auto pending = spool_.ListPending();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_TRUE((*pending)[0].Added.ends_with("\n[TRUNCATED]"));
}

}  // namespace
}  // namespace wm::training
