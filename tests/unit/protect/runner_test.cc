/*
 * Runs the sweep and watch loop on real files in a temporary directory, with a real vault and
 * pipeline and a test double as evaluator. The fixture wires vault, enforcer, evaluator and
 * pipeline together, and the loop gets its own thread. Tests then change files and poll the vault
 * until the accepted content shows up as a snapshot, while the evaluator's record tells which
 * paths were judged and in what order. Where the order of events matters, a queue filled by hand
 * replaces the watcher and an evaluator that blocks until released replaces the counting one.
 */
#include "protect/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "testutil.h"

namespace wm::runner {
namespace {

using namespace std::chrono_literals;

// Three .md files stay out: the one under node_modules, the notice file and the one behind the
// directory link. A link to a file is kept under its own name. The missing root adds nothing and
// does not spoil the result. z.md is written first but expected last in its root, so the order
// comes from the walk and not from creation.
TEST(CollectInScope, WalkOrderLinksAndNotices) {
  test::TempDir dir;
  std::string r = dir / "root";
  test::MkdirAll(r + "/b/deep");
  test::MkdirAll(r + "/a");
  test::MkdirAll(r + "/node_modules/pkg");
  test::MkdirAll(dir / "elsewhere");
  test::WriteFile(dir / "elsewhere/inner.md", "x");
  for (auto f :
       {"/z.md", "/a/1.md", "/b/deep/2.md", "/WYVERNMOAT-NOTICE.md", "/skip.txt", "/node_modules/pkg/x.md"})
    test::WriteFile(r + f, "x");
  std::filesystem::create_symlink(dir / "elsewhere", r + "/dirlink");
  std::filesystem::create_symlink(dir / "elsewhere/inner.md", r + "/filelink.md");
  test::WriteFile(dir / "single.md", "x");
  auto md = [](const std::string& p) { return p.ends_with(".md"); };
  auto got = CollectInScope({r, dir / "single.md", dir / "missing"}, md);
  EXPECT_EQ(got, (std::vector<std::string>{r + "/a/1.md", r + "/b/deep/2.md", r + "/filelink.md", r + "/z.md",
                                           dir / "single.md"}));
}

struct CountingEvaluator : Evaluator {
  std::mutex mu;
  std::vector<std::string> paths;
  Result<Evaluation> Evaluate(const Context&, const Diff& d) override {
    std::lock_guard l(mu);
    paths.push_back(d.Path);
    Evaluation e;
    e.Danger = 0.05;
    return e;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return paths.size();
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetStderr(false);
    root_ = dir_ / "proj";
    test::MkdirAll(root_);
    vault_.emplace(vault::Vault::Open(dir_ / "vault").value());
    enf_.emplace(&*vault_);
    cfg_.Profiles.push_back({"proj", {root_}});
    cfg_.AutoProtect = false;
    eval_ = std::make_shared<CountingEvaluator>();
    pipe_ = std::make_unique<pipeline::Pipeline>(cfg_, &*vault_, eval_, &*enf_, Thresholds{0.7, 0.3, 0});
  }
  void TearDown() override {
    Stop();
    log::SetStderr(true);
  }
  // Sets only the config, sweeper and interval, so whatever else a test put into opts_ beforehand,
  // such as first_pass_done, survives. The context is renewed before the thread starts because the
  // thread reads the member.
  void Start(std::chrono::milliseconds sweep_interval) {
    opts_.config = cfg_;
    opts_.sweeper = &sweeper_;
    opts_.sweep_interval = sweep_interval;
    ctx_ = Context::Background().WithCancel();
    run_ = std::jthread([this] { status_ = RunGatedSwept(ctx_, {}, *watcher_, *pipe_, gate_, opts_); });
  }
  // Cancels before joining, since the loop ends through its context. The joinable check allows a
  // test to stop early and read status_ after the join without a lock, although TearDown calls
  // this again.
  void Stop() {
    ctx_.Cancel();
    if (run_.joinable()) run_.join();
  }
  // A failed lookup and a missing snapshot both give false, so WaitFor can poll this before the
  // vault knows the path.
  bool HasSnapshot(const std::string& p, const std::string& content) {
    auto s = vault_->CleanContent(p);
    return s && s->found && s->value == content;
  }
  size_t AuditCount(const std::string& action) {
    auto all = vault_->AuditEntries();
    if (!all) return 0;
    return std::count_if(all->begin(), all->end(), [&](auto& e) { return e.Action == action; });
  }

  test::TempDir dir_;
  std::string root_;
  policy::Config cfg_;
  std::optional<vault::Vault> vault_;
  std::optional<enforcer::Enforcer> enf_;
  std::shared_ptr<CountingEvaluator> eval_;
  std::unique_ptr<pipeline::Pipeline> pipe_;
  std::unique_ptr<watcher::FSNotify> watcher_ = watcher::NewWithDebounce(20ms);
  Gate gate_;
  Sweeper sweeper_;
  Options opts_;
  Context ctx_ = Context::Background();
  Status status_;
  // Declared last so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread run_;
};

TEST_F(RunnerTest, OnlyTheFirstPassOfAnInstallationTrustsWhatItFinds) {
  std::string p = root_ + "/CLAUDE.md";
  test::WriteFile(p, "before the daemon started\n");
  pipe_->SetFirstSight(true);
  std::atomic<int> done{0};
  opts_.first_pass_done = [&] { ++done; };
  Start(50ms);
  ASSERT_TRUE(test::WaitFor([&] { return done == 1; }));
  EXPECT_TRUE(HasSnapshot(p, "before the daemon started\n"));
  EXPECT_EQ(eval_->Count(), 0u);
  test::WriteFile(p, "before the daemon started\nand an edit\n");
  ASSERT_TRUE(test::WaitFor([&] { return HasSnapshot(p, "before the daemon started\nand an edit\n"); }));
  // The watcher and the 50ms sweep can both come across the edit, yet it must cost one judgement
  // only.
  EXPECT_EQ(eval_->Count(), 1u);
  // A file that appears later, whichever source meets it first, is judged before it is trusted.
  std::string later = root_ + "/AGENTS.md";
  test::WriteFile(later, "from elsewhere\n");
  ASSERT_TRUE(test::WaitFor([&] { return HasSnapshot(later, "from elsewhere\n"); }));
  EXPECT_EQ(eval_->Count(), 2u);
  std::this_thread::sleep_for(200ms);  // more passes: the end of the first is told once
  Stop();
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(status_);
}

TEST_F(RunnerTest, WithoutFirstSightTheFirstPassJudgesUnknownFiles) {
  std::string p = root_ + "/CLAUDE.md";
  test::WriteFile(p, "cloned from elsewhere\n");
  Start(1h);
  ASSERT_TRUE(test::WaitFor([&] { return HasSnapshot(p, "cloned from elsewhere\n"); }));
  EXPECT_EQ(eval_->Count(), 1u);
}

TEST_F(RunnerTest, PausedChangesWaitForTheNextSweep) {
  std::string p = root_ + "/CLAUDE.md";
  test::WriteFile(p, "v1\n");
  ASSERT_TRUE(vault_->Snapshot(p, "v1\n"));
  gate_.SetPaused(true);
  Start(100ms);
  test::WriteFile(p, "v1\nv2\n");
  // Several sweep passes and the write's events go by without a judgement.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(eval_->Count(), 0u);
  EXPECT_EQ(AuditCount("allow"), 0u);
  gate_.SetPaused(false);
  // Lifting the pause is enough: the held-back change is picked up without another write, and the
  // passes that went by meanwhile do not add up to more than one judgement.
  ASSERT_TRUE(test::WaitFor([&] { return HasSnapshot(p, "v1\nv2\n"); }));
  EXPECT_EQ(eval_->Count(), 1u);
}

TEST_F(RunnerTest, EscapeIsReportedOncePerDaemonLife) {
  test::WriteFile(dir_ / "secret", "SECRET");
  std::filesystem::create_symlink(dir_ / "secret", root_ + "/CLAUDE.md");
  Start(50ms);
  // The first report has been made once this turns true. At 50ms the 300ms below leave room for
  // about six more passes, none of which may add an audit entry. The evaluator count of zero shows
  // that the link's target was not handed over for judgement.
  ASSERT_TRUE(test::WaitFor([&] { return sweeper_.AlreadyNotified(root_ + "/CLAUDE.md"); }));
  std::this_thread::sleep_for(300ms);  // several more passes
  EXPECT_EQ(AuditCount("symlink_escape"), 1u);
  EXPECT_EQ(eval_->Count(), 0u);
}

// An evaluator that holds its first call until released, and records the order of calls.
struct HoldingEvaluator : Evaluator {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;           // guarded by mu
  std::vector<std::string> paths;  // guarded by mu
  Result<Evaluation> Evaluate(const Context&, const Diff& d) override {
    std::unique_lock l(mu);
    paths.push_back(d.Path);
    // One condition variable serves both directions: this wakes a test waiting for the first path,
    // and the wait below gives up mu so that the test can read paths and set released. The flag
    // stays set, so later calls do not block.
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return Evaluation{};
  }
};

// The watcher's queue, fed by the test.
struct HandFedWatcher : watcher::Watcher {
  watcher::EventQueue q = std::make_shared<watcher::PendingPaths>();
  Result<watcher::EventQueue> Watch(const Context&, const std::vector<std::string>&, watcher::Filter,
                                    const safeio::Resolver&, watcher::Filter) override {
    return q;
  }
};

// A change the watcher reports is judged before the rest of a sweep pass, which may be long.
TEST_F(RunnerTest, WatcherEventGoesBeforeTheRestOfASweepPass) {
  std::vector<std::string> swept;
  for (int i = 0; i < 20; ++i) {
    // Numbers from 10 to 29 all have two digits, so name order equals creation order, and live.md
    // sorts behind f29.md.
    swept.push_back(root_ + "/f" + std::to_string(10 + i) + ".md");
    test::WriteFile(swept.back(), "changed while the daemon was down\n");
    ASSERT_TRUE(vault_->Snapshot(swept.back(), "old\n"));
  }
  std::string live = root_ + "/live.md";
  test::WriteFile(live, "old\nnew line\n");
  ASSERT_TRUE(vault_->Snapshot(live, "old\n"));
  auto eval = std::make_shared<HoldingEvaluator>();
  pipe_ = std::make_unique<pipeline::Pipeline>(cfg_, &*vault_, eval, &*enf_, Thresholds{0.7, 0.3, 0});
  HandFedWatcher w;
  opts_ = Options{cfg_, &sweeper_, 1h};
  ctx_ = Context::Background().WithCancel();
  run_ = std::jthread([&] { status_ = RunGatedSwept(ctx_, {}, w, *pipe_, gate_, opts_); });

  {
    std::unique_lock l(eval->mu);
    eval->cv.wait(l, [&] { return !eval->paths.empty(); });
  }
  std::jthread sender([&] { w.q->Send(ctx_, ChangeEvent{live}); });
  // The event must be queued while the first judgement is still held; released earlier, the sweep
  // could go on without seeing it.
  ASSERT_TRUE(test::WaitFor([&] { return w.q->Size() == 1; }));
  {
    std::lock_guard l(eval->mu);
    eval->released = true;
    eval->cv.notify_all();
  }
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard l(eval->mu);
    return eval->paths.size() == swept.size() + 1;
  }));
  Stop();
  std::lock_guard l(eval->mu);
  EXPECT_EQ(eval->paths[0], swept[0]);
  // In walk order live.md would come last, at index 20; finding it at index 1 proves that the
  // event overtook the sweep.
  EXPECT_EQ(eval->paths[1], live);
  EXPECT_EQ(eval->paths.back(), swept.back());
}

// Lost notifications start a pass at once instead of at the next tick.
TEST_F(RunnerTest, LostNotificationsStartASweepAtOnce) {
  std::string p = root_ + "/CLAUDE.md";
  test::WriteFile(p, "v1\n");
  ASSERT_TRUE(vault_->Snapshot(p, "v1\n"));
  HandFedWatcher w;
  opts_ = Options{cfg_, &sweeper_, 1h};
  ctx_ = Context::Background().WithCancel();
  run_ = std::jthread([&] { status_ = RunGatedSwept(ctx_, {}, w, *pipe_, gate_, opts_); });
  std::this_thread::sleep_for(100ms);  // the first pass is over
  test::WriteFile(p, "v1\nv2\n");      // and nothing reports this write
  // With the next tick an hour away and no event sent, this mark is what has to bring the new
  // content in within five seconds.
  w.q->MarkLost();
  ASSERT_TRUE(test::WaitFor([&] { return HasSnapshot(p, "v1\nv2\n"); }, 5s));
  EXPECT_EQ(eval_->Count(), 1u);
}

// A job (an administrator's decision) never runs beside a judgement: it waits for the one in
// progress and then runs on the runner's task with the round's pinned roots.
TEST_F(RunnerTest, JobWaitsForTheJudgementInProgress) {
  std::string p = root_ + "/CLAUDE.md";
  test::WriteFile(p, "old\nnew line\n");
  ASSERT_TRUE(vault_->Snapshot(p, "old\n"));
  auto eval = std::make_shared<HoldingEvaluator>();
  pipe_ = std::make_unique<pipeline::Pipeline>(cfg_, &*vault_, eval, &*enf_, Thresholds{0.7, 0.3, 0});
  HandFedWatcher w;
  Jobs jobs;
  opts_ = Options{cfg_, &sweeper_, 1h};
  opts_.jobs = &jobs;
  ctx_ = Context::Background().WithCancel();
  run_ = std::jthread([&] { status_ = RunGatedSwept(ctx_, {}, w, *pipe_, gate_, opts_); });
  {
    std::unique_lock l(eval->mu);
    eval->cv.wait(l, [&] { return !eval->paths.empty(); });
  }
  std::atomic<bool> ran{false};
  std::atomic<bool> judged_before{false};
  // Both start as failures, so the checks below fail if the job does not fill them in.
  Result<safeio::Pinned> inside = Fail("not run"), outside = Fail("not run");
  std::jthread poster([&] {
    EXPECT_TRUE(RunOnPipeline(Context::Background(), jobs, [&](const safeio::Resolver& pin) {
      {
        std::lock_guard l(eval->mu);
        judged_before = eval->released;
      }
      inside = pin(p);
      outside = pin(dir_ / "elsewhere/CLAUDE.md");
      ran = true;
    }));
  });
  // The job is queued but not taken while the evaluator holds the runner. The short sleep gives a
  // job that wrongly runs alongside time to show itself.
  ASSERT_TRUE(test::WaitFor([&] { return jobs.Size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  {
    std::lock_guard l(eval->mu);
    eval->released = true;
    eval->cv.notify_all();
  }
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(judged_before);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->rel, "CLAUDE.md");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(Errc::kEscape));

  // Without a round nothing takes the job, and it is not run.
  Stop();
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  bool late = false;
  // With the runner stopped nobody empties the queue, so the cancelled context is what makes this
  // call return, with a failure.
  EXPECT_FALSE(RunOnPipeline(gone, jobs, [&](const safeio::Resolver&) { late = true; }));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace wm::runner
