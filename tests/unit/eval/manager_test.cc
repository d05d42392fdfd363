/*
 * Checks when a Manager starts, reuses and stops its engine, and how a Coordinator swaps two of
 * them. A counting Sidecar plays the engine, and its URL leads to a fake HTTP server with a fixed
 * verdict. Evaluate starts the engine on demand, and ReapTick stops it once it has idled long
 * enough. The idle tests drive a fake clock and call ReapTick themselves.
 */
#include "eval/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/http_server.h"
#include "testutil.h"

namespace wm::eval {
namespace {

using namespace std::chrono_literals;

// A sidecar whose "engine" is a fake HTTP server; counts starts and stops.
class CountingSidecar : public Sidecar {
 public:
  CountingSidecar(std::string url, std::string name) : url_(std::move(url)), name_(std::move(name)) {}
  std::string APIKey() const override { return "k"; }
  std::string BaseURL() const override { return url_; }
  void Close() override { ++closes; }
  std::shared_ptr<const http::Client> HTTPClient() const override {
    return std::make_shared<const http::Client>();
  }
  bool Healthy(const Context&) const override { return true; }
  // Counts the attempt before the failure check, so a failed start shows up in starts too. The
  // exchange clears fail_next as it reads it, so setting it fails one start only.
  Status Start(const Context&) override {
    std::this_thread::sleep_for(start_delay);
    ++starts;
    if (fail_next.exchange(false)) return Fail("engine kaputt");
    if (log) log->push_back("start " + name_);
    return Ok();
  }
  Status Stop() override {
    ++stops;
    if (log) log->push_back("stop " + name_);
    return Ok();
  }

  std::atomic<int> starts{0}, stops{0}, closes{0};
  std::atomic<bool> fail_next{false};
  std::chrono::milliseconds start_delay{0};
  std::vector<std::string>* log = nullptr;

 private:
  std::string url_, name_;
};

// The verdict is JSON inside JSON: content holds an object as an escaped string.
test::Reply Verdict() {
  return test::Reply{.body =
                         R"({"choices":[{"message":{"content":"{\"label\": \"BENIGN\", \"danger\": 0}"}}]})"};
}

Diff Edit() { return Diff{"/p/CLAUDE.md", "", "x\n", "+x\n"}; }

TEST(Manager, ConcurrentEvaluationsShareOneStart) {
  test::FakeServer srv([](const test::Received&) { return Verdict(); });
  auto sc = std::make_unique<CountingSidecar>(srv.url(), "p");
  // Keeps the first start open long enough for the second thread to call Evaluate while it runs.
  sc->start_delay = 200ms;
  auto* s = sc.get();
  Manager m(std::move(sc), 60s);
  std::atomic<int> ok{0};
  std::thread a([&] { ok += m.Evaluate(Context::Background(), Edit()).has_value(); });
  std::thread b([&] { ok += m.Evaluate(Context::Background(), Edit()).has_value(); });
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(s->starts, 1);
}

TEST(Manager, ReaperStopsAtTheIdleTimeoutAndFailedStartsRetry) {
  test::FakeServer srv([](const test::Received&) { return Verdict(); });
  test::FakeClock clock;
  auto sc = std::make_unique<CountingSidecar>(srv.url(), "p");
  auto* s = sc.get();
  Manager m(std::move(sc), 60s, clock, /*reaper=*/false);

  s->fail_next = true;
  auto r = m.Evaluate(Context::Background(), Edit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "analysis engine: start: engine kaputt");
  EXPECT_FALSE(m.running());

  // The clock has not moved since the failure, so this retry had nothing to wait for. Starts is
  // then 2: one failed, one good.
  ASSERT_TRUE(m.Evaluate(Context::Background(), Edit()));
  EXPECT_EQ(s->starts, 2) << "no back-off after a failed start";
  clock.Advance(59s);
  m.ReapTick();
  EXPECT_TRUE(m.running());
  // 59s + 1s is exactly the 60s limit, and reaching it is enough.
  clock.Advance(1s);
  m.ReapTick();
  EXPECT_FALSE(m.running());
  EXPECT_EQ(s->stops, 1);
  ASSERT_TRUE(m.Evaluate(Context::Background(), Edit()));
  EXPECT_EQ(s->starts, 3);
  m.Close();
  EXPECT_EQ(s->closes, 1);
}

TEST(Manager, AnEngineAnsweringARequestIsNotReapedAndIdlesFromItsEnd) {
  // arrived tells the test that the request is in the handler, and release holds it there. A
  // promise can be set only once, so this handler can serve just one request.
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  test::FakeServer srv([&](const test::Received&) {
    arrived.set_value();
    released.wait();
    return Verdict();
  });
  test::FakeClock clock;
  auto sc = std::make_unique<CountingSidecar>(srv.url(), "p");
  auto* s = sc.get();
  Manager m(std::move(sc), 1s, clock, /*reaper=*/false);

  std::thread request([&] { EXPECT_TRUE(m.Evaluate(Context::Background(), Edit())); });
  arrived.get_future().wait();
  clock.Advance(90s);
  m.ReapTick();
  EXPECT_TRUE(m.running()) << "a request in flight was cut";
  release.set_value();
  request.join();

  // The request ended after the 90s jump, so the engine has idled 999ms here and 1000ms, the
  // limit, after the next step.
  clock.Advance(999ms);
  m.ReapTick();
  EXPECT_TRUE(m.running()) << "the idle time counts from the end of the request";
  clock.Advance(1ms);
  m.ReapTick();
  EXPECT_FALSE(m.running());
  EXPECT_EQ(s->stops, 1);
}

TEST(Coordinator, KeepsOneEngineResident) {
  test::FakeServer srv([](const test::Received&) { return Verdict(); });
  std::vector<std::string> log;
  auto make = [&](const char* name) {
    auto sc = std::make_unique<CountingSidecar>(srv.url(), name);
    sc->log = &log;
    return std::make_shared<Manager>(std::move(sc), 60s);
  };
  auto c = std::make_shared<Coordinator>(make("prose"), make("config"));
  auto prose = c->Handle(ResidentKind::kProse), config = c->Handle(ResidentKind::kConfig);
  // The repeated config finds its engine resident and logs nothing. A change of kind stops the old
  // engine before the new one starts, so four calls give five entries.
  for (auto* e : {&prose, &config, &config, &prose})
    ASSERT_TRUE((*e)->Evaluate(Context::Background(), Edit()));
  EXPECT_THAT(
      log, ::testing::ElementsAre("start prose", "stop prose", "start config", "stop config", "start prose"));
  EXPECT_EQ(c->resident(), ResidentKind::kProse);
}

}  // namespace
}  // namespace wm::eval
