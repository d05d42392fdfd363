/*
 * Exercises an append-only event log that records when remotely controlled settings change and
 * when something is detected. SyncDomains turns the current configuration into one fingerprint per
 * domain, and the Emitter writes an event only where the fingerprint differs from the last one
 * recorded. ReadAll loads the log and its rotated predecessor, and Render prints the latest state
 * and the history. Sequence numbers, known fingerprints and the hourly limit all have to outlast a
 * restart, so several tests open a second Emitter on the same directory.
 */
#include "telemetry/timeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "protect/policy.h"
#include "testutil.h"

namespace wm::timeline {
namespace {

struct Fixture {
  test::TempDir tmp;
  std::string dir = tmp / "timeline";
  int64_t now = 1740787200;
  std::unique_ptr<Emitter> Open() {
    // The emitter reads now through this pointer at each call, so a test moves time by changing
    // the field. The fixture must therefore stay in place and outlive its emitters.
    return std::make_unique<Emitter>(dir, [this] { return now; });
  }
  std::vector<Event> Events() { return ReadAll(dir).value(); }
};

policy::Config Cfg(std::string mode) {
  policy::Config c;
  c.ExternalCheck = policy::ExternalCheckConfig{std::move(mode), false, {"b", "a"}};
  // One agent is extended, which is why the overrides event reports a Count of 1.
  c.RegistryOverrides.ExtendAgents = {{"claude", {"x/*.md"}}};
  return c;
}

TEST(Timeline, SameConfigurationWritesOneSetOfStateEventsAcrossRestarts) {
  Fixture f;
  auto em = f.Open();
  ASSERT_TRUE(em->enabled());
  SyncDomains(*em, "abc", "q4", false, Cfg("verify"), "");
  // Nothing has changed since the first call, so nothing is written and the log holds just the
  // first four events.
  SyncDomains(*em, "abc", "q4", false, Cfg("verify"), "");
  auto evs = f.Events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].Domain, "model");
  EXPECT_EQ(evs[0].Type, "active");
  EXPECT_EQ(evs[0].Fingerprint, Fingerprint({"model", "q4", "abc"}));
  EXPECT_EQ(evs[2].Domain, "overrides");
  EXPECT_EQ(evs[2].Count, 1);
  EXPECT_EQ(evs[3].Seq, 4u);
  struct stat st {};
  ASSERT_EQ(stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((f.dir + "/events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  em = f.Open();  // restart
  // The new emitter has no memory of the old one and must learn the last fingerprints from disk.
  // Otherwise each daemon start would repeat all four events.
  SyncDomains(*em, "abc", "q4", false, Cfg("verify"), "");
  EXPECT_EQ(f.Events().size(), 4u);
  SyncDomains(*em, "abc", "q4", true, Cfg("verify"), "");  // only the pause changed
  evs = f.Events();
  ASSERT_EQ(evs.size(), 5u);
  // Numbering goes on from the file's last event, 4, and does not begin again at 1.
  EXPECT_EQ(evs[4].Seq, 5u);
  EXPECT_EQ(evs[4].Domain, "pause");
  // An OpenTelemetry profile changes the overrides fingerprint.
  SyncDomains(*em, "abc", "q4", true, Cfg("verify"), "otelfp");
  EXPECT_EQ(f.Events().back().Domain, "overrides");
}

TEST(Timeline, PauseFlagIsReadWithoutSurroundingWhiteSpace) {
  test::TempDir dir;
  EXPECT_FALSE(Paused(dir.path()));
  // The whole trimmed content must equal the word: "pausedx" shows that a prefix is not enough,
  // and the check above shows that a missing file means not paused.
  for (auto [content, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"paused", true}, {"paused\n", true}, {" paused ", true}, {"running", false}, {"pausedx", false}}) {
    test::WriteFile(dir / "standdown.state", content);
    EXPECT_EQ(Paused(dir.path()), want) << content;
  }
}

TEST(Timeline, FingerprintsIgnoreOrder) {
  EXPECT_EQ(Fingerprint({"pause", "1"}).size(), 16u);
  // A fingerprint is the first 8 bytes of a SHA-256 over the parts joined by NUL, written as 16
  // hex digits. The explicit length 3 is needed because a plain C string would end at the NUL.
  EXPECT_EQ(Fingerprint({"a", "b"}), HexEncode(Sha256Raw(std::string("a\0b", 3)).substr(0, 8)));
  // Without the separator both sides would hash the same bytes.
  EXPECT_NE(Fingerprint({"ab"}), Fingerprint({"a", "b"}));
  EXPECT_EQ(FingerprintDualMode("m", true, {"b", "a"}, false),
            FingerprintDualMode("m", true, {"a", "b"}, false));
  EXPECT_NE(FingerprintDualMode("m", true, {}, false), FingerprintDualMode("m", false, {}, false));
  // Both the agents and the patterns within an agent are put in order before hashing, so a map or
  // list that arrives in another order is not reported as a change.
  EXPECT_EQ(FingerprintOverrides({{"b", {"2", "1"}}, {"a", {}}}),
            FingerprintOverrides({{"a", {}}, {"b", {"1", "2"}}}));
  // The first "1" is the number of patterns and the second is the pattern itself. Writing the
  // number keeps the end of one agent's list distinct from the start of the next.
  EXPECT_EQ(FingerprintOverrides({{"a", {"1"}}}), Fingerprint({"overrides", "id", "a", "n", "1", "1"}));
  EXPECT_EQ(ConfigDomainFingerprints(policy::Config{}, "").DualMode,
            FingerprintDualMode("off", false, {}, false));
}

TEST(Timeline, RateLimitIsAFixedHourWindowAndRefusedStateIsRetried) {
  Fixture f;
  auto em = f.Open();
  // Sixty events fill the window, which opened with the first one. The next is dropped without
  // using up a sequence number, so the event accepted later is 61.
  for (int i = 0; i < 60; ++i) em->Detection("h", "high", "85-99", "c", "quarantine", std::nullopt, "");
  em->Detection("h", "high", "85-99", "c", "quarantine", std::nullopt, "");  // the 61st
  EXPECT_EQ(f.Events().size(), 60u);
  em->Sync("pause", "fp1", "applied", 0);  // refused: not recorded
  f.now += 3599;
  // At 3599 seconds the window is still closed. Because the refused change was never stored as the
  // known state, the same call with the same fingerprint is written once 3600 seconds have passed.
  em->Sync("pause", "fp1", "applied", 0);
  EXPECT_EQ(f.Events().size(), 60u);
  f.now += 1;     // an hour after the window's start
  em = f.Open();  // the limit survives a restart as well
  em->Sync("pause", "fp1", "applied", 0);
  auto evs = f.Events();
  ASSERT_EQ(evs.size(), 61u);
  EXPECT_EQ(evs.back().Domain, "pause");
  EXPECT_EQ(evs.back().Seq, 61u);
}

TEST(Timeline, DetectionKeepsOnlyTheEvidenceHash) {
  Fixture f;
  auto em = f.Open();
  em->Detection("ph", "high", "85-99", "exfil", "quarantine", true, "secret quote");
  // Empty strings and an unset grounded flag are left out of the stored line, as the exact
  // comparison below shows, so absent differs from false.
  em->Detection("ph", "", "", "", "revert", std::nullopt, "");
  std::string raw = test::ReadFile(f.dir + "/events.jsonl");
  EXPECT_EQ(raw.find("secret"), std::string::npos);
  auto evs = f.Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].EvidenceHash, Sha256Hex("secret quote"));
  EXPECT_EQ(evs[0].EvidenceLen, 12);
  EXPECT_EQ(evs[0].Grounded, true);
  EXPECT_EQ(
      raw.substr(raw.find('\n') + 1),
      R"({"seq":2,"ts":1740787200,"domain":"detection","type":"detected","fingerprint":"ph","action":"revert"})"
      "\n");
  // The values sit on the edges of the bands: 0.15 still belongs to the lowest and 0.16 opens the
  // next, and likewise 0.84 and 0.85.
  for (auto [d, band] : std::vector<std::pair<double, std::string>>{
           {0, "0-15"}, {0.15, "0-15"}, {0.16, "16-60"}, {0.6, "16-60"}, {0.84, "61-84"}, {0.85, "85-99"}})
    EXPECT_EQ(DangerBand(d), band) << d;
}

TEST(Timeline, RotationKeepsSequenceAndCorruptLinesAreSkipped) {
  Fixture f;
  test::MkdirAll(f.dir);
  // One good event with number 7, one line that is not JSON, and one whose number has the wrong
  // type. The last must not advance the sequence.
  std::string big = R"({"seq":7,"ts":1,"domain":"pause","type":"applied","fingerprint":"x"})"
                    "\nnot json\n{\"seq\":\"9\"}\n";
  big += std::string(kRotateSize, 'x') + "\n";  // an over-long line in the older generation
  test::WriteFile(f.dir + "/events.jsonl", big, 0600);
  auto em = f.Open();
  ASSERT_TRUE(em->enabled()) << "a long line in the current file is no open error for the emitter";
  em->Detection("h", "", "", "", "revert", std::nullopt, "");  // rotates first
  EXPECT_FALSE(ReadAll(f.dir)) << "a line over 1 MiB fails the reader";
  // Rewrites the rotated file up to the long line. The search needs three x in a row, so it passes
  // over the fingerprint "x" in the first event.
  test::WriteFile(f.dir + "/events.jsonl.1", big.substr(0, big.find("xxx")), 0600);
  auto evs = ReadAll(f.dir);
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 2u);
  EXPECT_EQ((*evs)[0].Seq, 7u);
  // The event written after the rotation follows 7, although the current file was new and empty at
  // that point.
  EXPECT_EQ((*evs)[1].Seq, 8u);
}

TEST(Timeline, Render) {
  const int64_t now = 1740787200;
  EXPECT_EQ(Render({}, now),
            "Remote-controlled changes \u2014 last reported state:\n"
            "  (no events recorded yet)\n\nHistory (newest first):\n");
  // Ages are rounded down to one unit: 90000 seconds is 25 hours and prints as 1 d, and a time 5
  // seconds ahead prints as just now. The state part shows the latest event per domain, so p2
  // replaces p1, and it omits detections, which are not a state. The error code appears in the
  // history alone.
  std::vector<Event> evs = {
      {.Seq = 1, .TS = now - 90000, .Domain = "pause", .Type = "applied", .Fingerprint = "p1"},
      {.Seq = 2,
       .TS = now - 7200,
       .Domain = "overrides",
       .Type = "error",
       .Fingerprint = "o1",
       .ErrorCode = "apply_failed"},
      {.Seq = 3, .TS = now - 120, .Domain = "detection", .Type = "detected", .Fingerprint = "d"},
      {.Seq = 4, .TS = now + 5, .Domain = "pause", .Type = "applied", .Fingerprint = "p2"},
  };
  EXPECT_EQ(Render(evs, now),
            "Remote-controlled changes \u2014 last reported state:\n"
            "  overrides  error         fp=o1  (last reported 2 h ago)\n"
            "  pause      applied       fp=p2  (last reported just now)\n"
            "\nHistory (newest first):\n"
            "  #4  pause      applied        (just now)\n"
            "  #3  detection  detected       (2 min ago)\n"
            "  #2  overrides  error         [apply_failed]  (2 h ago)\n"
            "  #1  pause      applied        (1 d ago)\n");
}

TEST(Timeline, UnusableDirectoryDisablesTheEmitter) {
  test::TempDir tmp;
  test::WriteFile(tmp / "file", "x");
  // A regular file blocks the directory. The constructor still returns, and the later calls must
  // be harmless, so a caller need not test enabled() first.
  Emitter em(tmp / "file/timeline", [] { return int64_t{1}; });
  EXPECT_FALSE(em.enabled());
  em.Detection("h", "", "", "", "revert", std::nullopt, "");
  em.Sync("pause", "x", "applied", 0);
  EXPECT_TRUE(Paused(tmp.path()) == false);
  test::WriteFile(tmp / "standdown.state", " paused\n");
  EXPECT_TRUE(Paused(tmp.path()));
}

}  // namespace
}  // namespace wm::timeline
