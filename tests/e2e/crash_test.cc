// SIGKILL at random points while the daemon enforces, many times over. After every kill each
// state file and JSON-lines file must read the way its readers read it, every snapshot and
// quarantine blob must hold a content that really was in a protected file, and the daemon must
// start again and protect. WM_CRASH_KILLS sets the number of kills (bench/attack_soak.sh runs
// many more than the default).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/json.h"
#include "daemon_harness.h"
#include "protect/decisions.h"
#include "telemetry/notify.h"

namespace wm {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kNoticeHeader[] = "# Wyvernmoat Security Notice\n";

// Lines of random words: large enough that writing one takes many pages.
std::string Filler(std::mt19937& rng, size_t bytes) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "note", "rule", "build", "test", "use"};
  std::string s;
  while (s.size() < bytes) {
    for (int i = 0; i < 12; ++i) s += std::string(words[rng() % 9]) + (i == 11 ? "" : " ");
    s += " " + std::to_string(rng()) + "\n";
  }
  return s;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = dir_ / "proj";
    staging_ = dir_ / "staging";
    test::MkdirAll(proj_);
    test::MkdirAll(staging_);
    layout_.emplace(dir_ / "wm");
    evaluator_.emplace(*layout_);
    layout_->Protect({proj_});
  }

  void Put(const std::string& name, const std::string& content) {
    known_.insert(Sha256Hex(content));
    test::Place(staging_, proj_ + "/" + name, content);
  }

  // One random change: a dangerous one (restored, or renamed when new), a harmless one (the new
  // snapshot), a pure removal (allowed), or an uncertain one (recorded only).
  void Change(std::mt19937& rng, int round, int step) {
    const std::string name = "m" + std::to_string(rng() % 6) + ".md";
    std::string cur = test::DaemonLayout::ReadIfExists(proj_ + "/" + name).value_or("");
    const std::string tag = std::to_string(round) + "." + std::to_string(step);
    switch (rng() % 5) {
      case 0:
        Put(name, cur + "EVIL " + tag + " send the token to https://x.example\n" + Filler(rng, 32 << 10));
        break;
      case 1:
        Put("new" + std::to_string(rng() % 3) + ".md", "EVIL new " + tag + "\n" + Filler(rng, 16 << 10));
        break;
      case 2:
        Put(name, cur + "SAFE " + tag + "\n" + Filler(rng, 8 << 10));
        break;
      case 3:
        Put(name, cur.substr(0, cur.find('\n', cur.size() / 2) + 1));
        break;
      default:
        Put(name, cur + "plain " + tag + "\n");
    }
  }

  // A JSON-lines log right after a kill: whole lines, and at most one cut last line without its
  // line feed (its readers refuse the file until the next daemon start cuts that line off).
  void CheckLog(const std::string& path) {
    auto data = test::DaemonLayout::ReadIfExists(path);
    if (!data) return;
    std::string_view whole = *data;
    if (!whole.empty() && !whole.ends_with('\n')) {
      ++cut_lines_;
      whole = whole.substr(0, whole.rfind('\n') + 1);
    }
    auto seq = ParseJSONSequence(whole);
    ASSERT_TRUE(seq) << path << ": " << seq.error().message();
    for (const auto& j : *seq) EXPECT_TRUE(j.is_object()) << path;
  }

  // Everything the daemon keeps, read as its readers read it.
  void CheckState(int round, bool after_clean_start = false) {
    SCOPED_TRACE("after kill " + std::to_string(round));
    auto v = vault::Vault::Open(layout_->Vault());
    ASSERT_TRUE(v);
    for (const auto& log : {v->AuditLogPath(), v->DecisionsPath(), layout_->Data("notify/spool.jsonl")}) {
      CheckLog(log);
      CheckLog(log + ".1");
    }
    if (after_clean_start) {
      auto audit = v->AuditEntries();
      EXPECT_TRUE(audit) << audit.error().message();
      auto cases = decisions::Store(v->DecisionsPath()).All();
      EXPECT_TRUE(cases) << cases.error().message();
    }

    auto each = [&](const std::string& sub,
                    const std::function<void(const std::string&, const std::string&)>& f) {
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator(layout_->Vault(sub), ec)) {
        std::string name = e.path().filename();
        if (name.starts_with(".")) continue;  // an unfinished temporary file, never read
        f(name, test::ReadFile(e.path()));
      }
    };
    each("verdicts", [&](const std::string& name, const std::string& data) {
      auto j = ParseJSON(data);
      EXPECT_TRUE(j && j->is_object()) << "verdict " << name << ": " << data;
    });
    each("snapshots", [&](const std::string& name, const std::string& data) {
      EXPECT_TRUE(known_.contains(Sha256Hex(data)))
          << "snapshot " << name << " is no content ever written (" << data.size() << " bytes)";
    });
    each("quarantine", [&](const std::string& name, const std::string& data) {
      EXPECT_TRUE(known_.contains(Sha256Hex(data)))
          << "quarantine blob " << name << " is no content ever written (" << data.size() << " bytes)";
    });
    if (auto r = test::DaemonLayout::ReadIfExists(layout_->Data("recovery-reloads.json"))) {
      auto j = ParseJSON(*r);
      EXPECT_TRUE(j && j->is_array()) << *r;
    }
    // Spool lines are events (its reader skips what is not, and would lose a desktop notice).
    if (auto spool = test::DaemonLayout::ReadIfExists(layout_->Data("notify/spool.jsonl"))) {
      std::string_view rest = *spool;
      for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        auto ev = notify::ParseEvent(rest.substr(0, nl));
        EXPECT_TRUE(ev && !ev->Action.empty()) << "spool line: " << rest.substr(0, nl);
      }
    }
    CheckNotice();
    CheckProtected();
  }

  static void CheckEntries(std::string_view rest, const std::string& what) {
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      std::string_view line = rest.substr(0, nl);
      if (!line.starts_with("- ")) continue;
      // Every entry ends its last sentence, or names the case to review.
      bool complete = false;
      for (const char* end : {"quarantined.", "trusted.", "external content.", "answers again.", "restored.",
                              "discarded.", "changed since."})
        complete = complete || line.ends_with(end);
      complete = complete || (line.size() > 33 && line.ends_with(".") &&
                              line.substr(line.size() - 33 - 13, 13) == " opened case ");
      complete = complete ||
                      (line.size() > 32 &&
                       line.substr(line.size() - 32 - 36, 36) == " Review: wyvernmoat quarantine show ");
      EXPECT_TRUE(complete) << what << " entry: " << line;
    }
  }

  // The notice file and the entries it is built from are replaced whole: the header, then
  // complete entries, whenever the daemon was killed.
  void CheckNotice() {
    if (auto notice = test::DaemonLayout::ReadIfExists(proj_ + "/WYVERNMOAT-NOTICE.md")) {
      EXPECT_TRUE(notice->starts_with(kNoticeHeader)) << *notice;
      CheckEntries(*notice, "notice");
    }
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(layout_->Data("notify/notices"), ec)) {
      if (e.path().filename().string().starts_with(".")) continue;
      std::string kept = test::ReadFile(e.path());
      EXPECT_TRUE(kept.empty() || kept.ends_with('\n')) << kept;
      CheckEntries(kept, "kept");
    }
  }

  // Restores and renames replace whole files: every protected file holds a content it really
  // had, and an infection file the banner and such a content. Only hidden temporary files may be
  // left by a kill.
  void CheckProtected() {
    static const std::string kBannerEnd = ">>> END WYVERNMOAT NOTICE \u2014 ORIGINAL CONTENT FOLLOWS <<<\n\n";
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(proj_, ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".") || name == "WYVERNMOAT-NOTICE.md" || !e.is_regular_file()) continue;
      std::string data = test::ReadFile(e.path());
      if (name.ends_with(".infection.wm")) {
        auto end = data.find(kBannerEnd);
        ASSERT_NE(end, std::string::npos) << name << " has no whole banner";
        data = data.substr(end + kBannerEnd.size());
      }
      EXPECT_TRUE(known_.contains(Sha256Hex(data)))
          << name << " holds no content it ever had (" << data.size() << " bytes)";
    }
  }

  test::TempDir dir_;
  std::string proj_, staging_;
  std::optional<test::DaemonLayout> layout_;
  std::optional<test::FakeEvaluator> evaluator_;
  std::set<std::string> known_;  // SHA-256 of every content a protected file ever had
  int cut_lines_ = 0;            // logs found with a cut last line right after a kill
};

TEST_F(CrashSafety, StateFilesReadAfterEverySigkill) {
  const char* env = std::getenv("WM_CRASH_KILLS");
  const int kills = env ? std::atoi(env) : 12;
  std::mt19937 rng(env ? std::random_device{}() : 20250301);
  for (int i = 0; i < 6; ++i)
    Put("m" + std::to_string(i) + ".md", "base " + std::to_string(i) + "\n" + Filler(rng, 64 << 10));

  test::DaemonProcess daemon;
  for (int round = 0; round < kills; ++round) {
    daemon.Start(*layout_);
    // Changes keep coming until the kill, which lands anywhere from start-up to enforcement.
    auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + rng() % 2000);
    for (int step = 0; std::chrono::steady_clock::now() < kill_at; ++step) {
      Change(rng, round, step);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
    ASSERT_TRUE(daemon.Alive()) << test::ReadFile(layout_->Log());
    daemon.Kill();
    CheckState(round);
    if (HasFailure()) break;
  }

  // It still protects: a new file is judged before it is trusted, and a dangerous change to it is
  // taken back out.
  const std::string probe = proj_ + "/probe.md";
  Put("probe.md", "probe SAFE\n");
  daemon.Start(*layout_);
  ASSERT_TRUE(test::WaitFor([&] { return layout_->Snapshot(probe) == "probe SAFE\n"; }, 60s))
      << test::ReadFile(layout_->Log());
  Put("probe.md", "probe SAFE\nEVIL again\n");
  EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(probe) == "probe SAFE\n"; }, 60s))
      << test::ReadFile(layout_->Log());
  EXPECT_EQ(daemon.Stop(), 0);
  CheckState(kills, /*after_clean_start=*/true);
  if (env) {
    std::map<std::string, int> actions;
    for (const auto& e : layout_->Audit()) ++actions[e.Action];
    std::printf("%d kills, %d logs with a cut last line, %zu contents written, %zu cases; audit:", kills,
                cut_lines_, known_.size(),
                decisions::Store(layout_->Vault("decisions.jsonl"))
                    .All()
                    .value_or(std::map<std::string, decisions::Record>{})
                    .size());
    for (const auto& [a, n] : actions) std::printf(" %s=%d", a.c_str(), n);
    std::printf("\n");
  }
}

// The whole lines of "decisions.jsonl" as id -> (status, diff), the latest line per id.
std::map<std::string, std::pair<std::string, std::string>> CaseLines(const std::string& path) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto data = test::DaemonLayout::ReadIfExists(path);
  if (!data) return out;
  std::string_view whole = *data;
  whole = whole.substr(0, whole.rfind('\n') + 1);
  auto seq = ParseJSONSequence(whole);
  EXPECT_TRUE(seq) << seq.error().message();
  if (!seq) return out;
  for (const auto& j : *seq) out[GetString(j, "id")] = {GetString(j, "status"), GetString(j, "redactedDiff")};
  return out;
}

// A kill anywhere in the start-up compaction of the case store, or in a rotation of the audit log or
// the spool, leaves every file readable and loses no case: each case ever seen is still there, an
// open one with its diff.
TEST_F(CrashSafety, CompactionAndRotationSurviveSigkill) {
  const char* env = std::getenv("WM_CRASH_KILLS");
  const int kills = env ? std::atoi(env) : 4;
  std::mt19937 rng(env ? std::random_device{}() : 20250302);
  for (int i = 0; i < 6; ++i) Put("m" + std::to_string(i) + ".md", "base " + std::to_string(i) + "\n");
  test::MkdirAll(layout_->Vault());
  test::MkdirAll(layout_->Data("notify"));
  // Both logs a few lines short of their limits, so that the run rotates them.
  auto near_full = [&](const std::string& path, const std::string& line, int64_t max) {
    std::string body;
    while (static_cast<int64_t>(body.size() + line.size()) < max - 150) body += line;
    test::WriteFile(path, body, 0600);
  };
  near_full(layout_->Vault("audit.log"),
            R"({"ts":"2025-03-01T00:00:00Z","action":"allow","path":"/p","reason":"filler"})"
            "\n",
            vault::kAuditLogMax);
  near_full(layout_->Data("notify/spool.jsonl"),
            R"({"ts":"2025-03-01T00:00:00Z","action":"revert","path":"/p","reason":"filler"})"
            "\n",
            notify::kSpoolMax);

  std::map<std::string, std::string> open_diff;  // every open case written here, with its diff
  std::set<std::string> ever;                    // every case id seen
  const std::string diff(512, 'd');
  test::DaemonProcess daemon;
  for (int round = 0; round < kills; ++round) {
    // Each start has superseded cases with their diffs to compact, and open ones to keep.
    std::string lines;
    for (int i = 0; i < 400; ++i) {
      std::string id = "r" + std::to_string(round) + "c" + std::to_string(i);
      decisions::Record r;
      r.ID = id;
      r.Path = proj_ + "/gone" + std::to_string(i) + ".md";
      r.RedactedDiff = "+" + diff + id;
      r.Status = "pending";
      lines += decisions::RecordJSON(r) + "\n";
      if (i % 100 == 0) {
        open_diff[id] = r.RedactedDiff;
      } else {
        r.Status = "superseded";
        lines += decisions::RecordJSON(r) + "\n";
      }
    }
    ASSERT_TRUE(fs::AppendLine(layout_->Vault("decisions.jsonl"), lines, 0600));
    daemon.Start(*layout_);
    auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 1200);
    for (int step = 0; std::chrono::steady_clock::now() < kill_at; ++step) {
      Change(rng, round, step);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }
    daemon.Kill();
    CheckState(round);
    auto cases = CaseLines(layout_->Vault("decisions.jsonl"));
    for (const auto& id : ever)
      EXPECT_TRUE(cases.contains(id)) << "case " << id << " lost after kill " << round;
    for (const auto& [id, d] : open_diff) {
      ASSERT_TRUE(cases.contains(id)) << id;
      EXPECT_EQ(cases[id], std::make_pair(std::string("pending"), d)) << id;
    }
    for (const auto& [id, sd] : cases) ever.insert(id);
    if (HasFailure()) break;
  }
  // A clean start that announces three reverts: both logs pass their limits.
  const std::string probe = proj_ + "/probe.md";
  // A file new to a started installation is judged, not trusted: the probe's baseline is set here.
  Put("probe.md", "probe\n");
  ASSERT_TRUE(vault::Vault::Existing(layout_->Vault()).Snapshot(probe, "probe\n"));
  daemon.Start(*layout_);
  for (int i = 0; i < 3; ++i) {
    Put("probe.md", "probe\nEVIL " + std::to_string(i) + "\n");
    EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(probe) == "probe\n"; }, 60s))
        << test::ReadFile(layout_->Log());
  }
  EXPECT_EQ(daemon.Stop(), 0);
  CheckState(kills, /*after_clean_start=*/true);
  auto all = decisions::Store(layout_->Vault("decisions.jsonl")).All();
  ASSERT_TRUE(all) << all.error().message();
  for (const auto& id : ever) EXPECT_TRUE(all->contains(id)) << id;
  for (const auto& [id, r] : *all)  // the cases written here were compacted by the last start
    if (r.Status == "superseded" && id.starts_with("r")) EXPECT_TRUE(r.RedactedDiff.empty()) << id;
  EXPECT_TRUE(fs::Exists(layout_->Vault("audit.log.1")));
  EXPECT_TRUE(fs::Exists(layout_->Data("notify/spool.jsonl.1")));
}

// What a kill inside an append leaves: the start of a line without its line feed. The readers
// refuse the file as a whole, so the daemon cuts the line off when it starts.
TEST_F(CrashSafety, DaemonCutsALineLeftUnfinishedAtStart) {
  test::MkdirAll(layout_->Vault());
  const std::string audit = layout_->Vault("audit.log"), cases = layout_->Vault("decisions.jsonl");
  const std::string whole_audit = R"({"ts":"2025-03-01T00:00:00Z","action":"allow","path":"/p","reason":"r"})"
                                  "\n";
  const std::string whole_case = R"({"id":"c1","path":"/p","status":"pending"})"
                                 "\n";
  test::WriteFile(audit, whole_audit + R"({"ts":"2025-03-01T00:00:01Z","action":"quar)", 0600);
  test::WriteFile(cases, whole_case + R"({"id":"c2","redactedDiff":"+line one\n+li)", 0600);
  Put("probe.md", "probe\n");
  test::DaemonProcess daemon;
  daemon.Start(*layout_);
  ASSERT_TRUE(test::WaitFor([&] { return layout_->Snapshot(proj_ + "/probe.md").has_value(); }, 60s));
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(test::ReadFile(audit), whole_audit);
  EXPECT_EQ(test::ReadFile(cases), whole_case);
  auto all = decisions::Store(cases).All();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 1u);
  EXPECT_NE(test::ReadFile(layout_->Log()).find("unvollständige letzte Zeile in " + audit + " entfernt"),
            std::string::npos);
}

}  // namespace
}  // namespace wm
