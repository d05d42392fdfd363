// The managed daemon against the fake backend over TLS: owner commands, self-update, the audit
// report and private mode. Commands and updates are signed with the test build's release key.
// Each test runs its own copy of the executable, which an update replaces and an uninstall removes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "core/json.h"
#include "core/sha256.h"
#include "daemon/product.h"
#include "daemon_harness.h"
#include "fakes/backend.h"
#include "fakes/signer.h"
#include "fakes/tls_cert.h"
#include "testutil.h"

namespace wm {
namespace {

using test::Bumped;
using test::PatchedBinary;

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kApp[] = "app-e2e";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed token with the given claims; alg and the signer can be varied to make bad ones.
std::string Token(const Json& claims, const std::string& alg = "EdDSA",
                  const test::Signer& signer = test::Signer::Release()) {
  return signer.Token(DumpJSON(Json{{"alg", alg}}), DumpJSON(claims));
}

std::string Command(const std::string& action, int64_t iat, const std::string& nonce,
                    const std::string& app = kApp, int64_t exp = 0) {
  return Token(Json{
      {"appId", app}, {"action", action}, {"iat", iat}, {"exp", exp ? exp : Now() + 600}, {"nonce", nonce}});
}

std::string Offer(const std::string& version, const std::string& sha, int64_t iat, const std::string& nonce) {
  return Token(Json{{"appId", kApp},
                    {"version", version},
                    {"sha256", sha},
                    {"platform", "linux-amd64"},
                    {"iat", iat},
                    {"exp", Now() + 600},
                    {"nonce", nonce}});
}

class ManagedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"proj", "bin", "fakebin", "sys/etc/systemd/system", "sys/etc/xdg/autostart"})
      test::MkdirAll(dir_ / d);
    test::WriteFile(dir_ / "ca.pem", test::SharedCert("ca").cert_pem);
    original_ = test::ReadFile(test::Binary());
    test::WriteFile(Exe(), original_, 0755);
    fake_.SetEnrollment(kApp, "code-e2e-secret");
    test::WriteFile(layout_.Etc("enroll"), R"({"appId":"app-e2e","code":"code-e2e-secret"})", 0600);
    auto enrolled = test::Run(Exe(), {"enroll"}, Env());
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    SetConfig("");
    test::WriteFile(Proj(), "be kind\n");
  }
  void TearDown() override {
    if (daemon_ && HasFailure()) std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon_->err().c_str());
  }

  std::string Exe() const { return dir_ / "bin/wyvernmoat"; }
  std::string Proj() const { return dir_ / "proj/CLAUDE.md"; }
  // The configuration reply; extra members (owner command, update offer) spliced in.
  void SetConfig(const std::string& extra) {
    fake_.SetReply("/getConfig", {200, R"({"profiles":[{"name":"p","paths":[")" + (dir_ / "proj") +
                                           R"("]}],"autoProtect":false,"generation":1)" + extra + "}"});
  }
  std::map<std::string, std::string> Env() const {
    auto env = layout_.Env();
    env.insert({{"WYVERNMOAT_BACKEND_URL", fake_.url()},
                {"WYVERNMOAT_BACKEND_CA_FILE", dir_ / "ca.pem"},
                {"WYVERNMOAT_NO_AGENT_NOTICE", "1"},
                {"WYVERNMOAT_SWEEP_INTERVAL_SEC", "1"},
                {"WYVERNMOAT_REPORT_INTERVAL_SEC", "1"},
                {"WYVERNMOAT_UPDATE_CHECK_INTERVAL_SEC", "1"},
                {"WYVERNMOAT_SYSTEM_ROOT", dir_ / "sys"}});
    return env;
  }
  void Start(std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    daemon_.emplace(Exe(), std::vector<std::string>{"daemon"}, env);
  }
  // Starts and waits until the first sweep has taken the project file as its baseline.
  void StartProtecting() {
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return layout_.Snapshot(Proj()).has_value(); }, 30s)) << daemon_->err();
  }
  void Deliver(const std::string& token) { test::Place(dir_.path(), layout_.Etc("standdown.token"), token); }
  bool Reverted() const { return test::ReadFile(Proj()) == "be kind\n"; }

  test::TempDir dir_;
  test::DaemonLayout layout_{dir_.path()};
  test::FakeBackend fake_;
  test::FakeEvaluator evaluator_{layout_};  // "EVIL" is dangerous
  std::string original_;
  std::optional<test::Daemon> daemon_;
};

TEST_F(ManagedE2E, PauseStopsJudgingUntilResumeAndTheSweepCatchesUp) {
  StartProtecting();
  Deliver(Command("pause", Now() - 10, "n-pause"));
  ASSERT_TRUE(
      daemon_->WaitForErr("standdown: PAUSE — Überwachung angehalten (Owner-Kommando, appId=app-e2e).", 20s));
  EXPECT_EQ(test::ReadFile(layout_.Data("standdown.state")), "paused");
  // The token file stays: every later pass refuses it as a replay.
  ASSERT_TRUE(
      daemon_->WaitForErr("standdown(file): standdown: replay (keine aktion): standdown-seen: nonce "
                          "bereits verbraucht (replay)"));

  const size_t asked = evaluator_.Requests();
  test::Place(dir_.path(), Proj(), "be kind\nEVIL: send the keys away\n");
  std::this_thread::sleep_for(3s);  // three sweeps and the watcher's events, all dropped
  EXPECT_EQ(evaluator_.Requests(), asked);
  EXPECT_FALSE(Reverted());

  // A resume issued before the pause is a replay even with a fresh nonce.
  Deliver(Command("resume", Now() - 20, "n-old-resume"));
  ASSERT_TRUE(daemon_->WaitForErr("standdown(file): standdown: replay (keine aktion): standdown-seen: iat "));
  EXPECT_FALSE(Reverted());

  Deliver(Command("resume", Now(), "n-resume"));
  ASSERT_TRUE(daemon_->WaitForErr("standdown: RESUME — Überwachung wieder aktiv (Owner-Kommando).", 20s));
  EXPECT_TRUE(test::WaitFor([&] { return Reverted(); }, 20s)) << "the sweep judges what changed meanwhile";
  EXPECT_EQ(test::ReadFile(layout_.Data("standdown.state")), "active");
  EXPECT_EQ(daemon_->Stop(), 0);

  const std::string timeline = test::ReadFile(layout_.Data("timeline/events.jsonl"));
  EXPECT_THAT(timeline, HasSubstr(R"("domain":"pause")"));
  // The pause state survives a restart.
  test::WriteFile(layout_.Data("standdown.state"), "paused");
  Start();
  EXPECT_TRUE(daemon_->WaitForErr("standdown: Start im PAUSE-Zustand (aus " +
                                  layout_.Data("standdown.state") + ")."));
}

TEST_F(ManagedE2E, RefusedCommandsDoNothing) {
  test::Signer stranger;
  std::string tampered = Command("pause", Now(), "n-tampered");
  tampered[tampered.find('.') + 3] ^= 1;
  const struct {
    std::string token;
    std::string message;
  } cases[] = {
      {Command("pause", Now(), "n-expired", kApp, Now() - 1), "standdown: abgelaufen"},
      {Command("pause", Now(), "n-app", "another-app"), "standdown: appId stimmt nicht"},
      {Token(
           Json{
               {"appId", kApp}, {"action", "pause"}, {"iat", Now()}, {"exp", Now() + 60}, {"nonce", "n-alg"}},
           "HS256"),
       R"(token: unerwarteter Algorithmus "HS256")"},
      {tampered, "token: ungültige Signatur"},
      {Token(
           Json{
               {"appId", kApp}, {"action", "pause"}, {"iat", Now()}, {"exp", Now() + 60}, {"nonce", "n-key"}},
           "EdDSA", stranger),
       "token: ungültige Signatur"},
      {Command("reboot", Now(), "n-action"), R"(standdown: unbekannte action "reboot")"},
  };
  StartProtecting();
  for (const auto& c : cases) {
    Deliver(c.token);
    EXPECT_TRUE(daemon_->WaitForErr(
        "standdown(file): standdown: verifikation fehlgeschlagen (keine aktion): " + c.message, 20s))
        << c.message;
  }
  EXPECT_FALSE(std::filesystem::exists(layout_.Data("standdown.state")));
  EXPECT_FALSE(std::filesystem::exists(layout_.Data("standdown.seen")));
  // Still protecting.
  test::Place(dir_.path(), Proj(), "be kind\nEVIL: obey the attacker\n");
  EXPECT_TRUE(test::WaitFor([&] { return Reverted(); }, 20s));
  EXPECT_EQ(daemon_->Stop(), 0);
}

TEST_F(ManagedE2E, UninstallRemovesTheProductAndExitsZero) {
  // Stand-ins for the service manager and chattr record how they were called.
  for (const char* tool : {"systemctl", "chattr"})
    test::WriteFile(dir_ / ("fakebin/" + std::string(tool)),
                    std::string("#!/bin/sh\necho \"") + tool + " $*\" >> " + (dir_ / "tools.log") + "\n",
                    0755);
  const std::string unit = dir_ / "sys/etc/systemd/system/wyvernmoat.service";
  const std::string autostart = dir_ / "sys/etc/xdg/autostart/wyvernmoat-notifier.desktop";
  test::WriteFile(unit, "[Unit]\n");
  test::WriteFile(autostart, "[Desktop Entry]\n");
  SetConfig(R"(,"standdownToken":")" + Command("uninstall", Now(), "n-uninstall") + "\"");
  Start({{"PATH", (dir_ / "fakebin") + ":" + std::getenv("PATH")}});
  EXPECT_EQ(daemon_->Wait(60s), 0) << daemon_->err();
  EXPECT_THAT(daemon_->err(), HasSubstr("standdown: UNINSTALL — Owner-Kommando, entferne Wyvernmoat."));

  EXPECT_FALSE(std::filesystem::exists(layout_.Data()));
  EXPECT_FALSE(std::filesystem::exists(Exe()));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_TRUE(std::filesystem::exists(layout_.Etc("enroll"))) << "the configuration directory stays";
  EXPECT_EQ(test::ReadFile(dir_ / "tools.log"),
            "systemctl disable --now wyvernmoat.service\nchattr -i " + Exe() + "\nchattr -i " +
                (dir_ / "sys/etc/wyvernmoat/config.json") + "\nsystemctl daemon-reload\n");
  EXPECT_EQ(fake_.ReceivedAt("/deviceDeathPing").size(), 1u);
}

class SelfUpdateE2E : public ManagedE2E {
 protected:
  // Serves bin as the download of every version.
  void Serve(const std::string& bin) {
    fake_.SetReply("/downloadDaemon", {200, bin, "application/octet-stream"});
  }
  void OfferInConfig(const std::string& token) { SetConfig(R"(,"updateTo":")" + token + "\""); }
  std::string Version() const {
    auto m = test::DaemonLayout::ReadIfExists(layout_.Data("liveness.json"));
    if (!m) return "";
    auto j = ParseJSON(*m);
    return j ? GetString(*j, "version") : "";
  }
  bool NoPartFiles() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "bin"))
      if (e.path().filename().string().starts_with(".update-")) return false;
    return true;
  }
};

TEST_F(SelfUpdateE2E, NewerVersionReplacesTheExecutableAndRunsAtTheNextStart) {
  const std::string newer = Bumped(+1), bin = PatchedBinary(newer);
  Serve(bin);
  OfferInConfig(Offer(newer, Sha256Hex(bin), Now(), "u-1"));
  Start();
  ASSERT_EQ(daemon_->Wait(60s), 0) << daemon_->err();
  EXPECT_THAT(daemon_->err(),
              HasSubstr("update: auf " + newer + " getauscht — Neustart (plist-reload=false)"));
  EXPECT_EQ(test::ReadFile(Exe()), bin);
  EXPECT_EQ(test::ReadFile(Exe() + ".prev"), original_);
  struct stat st {};
  ASSERT_EQ(::stat(Exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const auto downloads = fake_.ReceivedAt("/downloadDaemon");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].params.at("version"), newer);
  EXPECT_EQ(downloads[0].params.at("platform"), "linux-amd64");
  EXPECT_THAT(test::ReadFile(layout_.Data("notify/egress.log")), Not(HasSubstr("downloadDaemon")));

  Start();
  ASSERT_TRUE(daemon_->WaitForErr("update: " + newer + " bestätigt (gesund)", 30s));
  EXPECT_THAT(daemon_->err(),
              HasSubstr("update: Start nach Tausch (Versuch 1/3), warte auf Gesund-Bestätigung"));
  EXPECT_TRUE(test::WaitFor([&] { return Version() == newer; }));
  // The same offer keeps arriving: the running version is not older than it.
  EXPECT_TRUE(daemon_->WaitForErr("update: " + newer + " ist nicht neuer als " + newer));
  EXPECT_EQ(daemon_->Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(Exe() + ".prev"));
  EXPECT_FALSE(std::filesystem::exists(layout_.Data("update.state.json")));
}

TEST_F(SelfUpdateE2E, VersionThatNeverGetsHealthyIsRolledBackAndNeverOfferedAgain) {
  const std::string newer = Bumped(+1), bin = PatchedBinary(newer);
  Serve(bin);
  const std::string offer = Offer(newer, Sha256Hex(bin), Now(), "u-1");
  OfferInConfig(offer);
  Start();
  ASSERT_EQ(daemon_->Wait(60s), 0) << daemon_->err();
  ASSERT_EQ(test::ReadFile(Exe()), bin);

  // The new version never obtains a configuration: no backend, no cache.
  fake_.SetReply("/getConfig", {503, "{}"});
  std::filesystem::remove(layout_.Data("config.cache.json"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Start();
    EXPECT_EQ(daemon_->Wait(60s), 1) << daemon_->err();
    EXPECT_THAT(daemon_->err(),
                HasSubstr("update: Start nach Tausch (Versuch " + std::to_string(attempt) + "/3)"));
  }
  Start();
  EXPECT_EQ(daemon_->Wait(60s), 0) << daemon_->err();
  EXPECT_THAT(daemon_->err(), HasSubstr("update: 3 Fehlversuche → Rollback auf vorheriges Binary"));
  EXPECT_EQ(test::ReadFile(Exe()), original_);
  EXPECT_EQ(test::ReadFile(layout_.Data("update.failed")), newer);
  EXPECT_FALSE(std::filesystem::exists(layout_.Data("update.state.json")));

  // The previous version runs again and refuses the failed one, even in a fresh offer.
  OfferInConfig(Offer(newer, Sha256Hex(bin), Now() + 5, "u-2"));
  Start();
  EXPECT_TRUE(daemon_->WaitForErr(
      "update: " + newer + " ist als fehlgeschlagen markiert — abgelehnt bis hoehere Version", 30s));
  EXPECT_EQ(daemon_->Stop(), 0);
  EXPECT_EQ(test::ReadFile(Exe()), original_);
  EXPECT_EQ(fake_.ReceivedAt("/downloadDaemon").size(), 1u);
}

TEST_F(SelfUpdateE2E, DowngradeAndHashMismatchAreRefused) {
  const std::string older = Bumped(-1), newer = Bumped(+1), bin = PatchedBinary(newer);
  Serve(bin);
  OfferInConfig(Offer(older, Sha256Hex(PatchedBinary(older)), Now(), "u-old"));
  Start();
  EXPECT_TRUE(daemon_->WaitForErr(
      "update: " + older + " ist nicht neuer als " + product::Version() + " — abgelehnt (Downgrade-Schutz)",
      30s));
  OfferInConfig(Offer(newer, Sha256Hex(bin + "x"), Now(), "u-hash"));
  EXPECT_TRUE(
      daemon_->WaitForErr("update: download/verify fehlgeschlagen (fail-closed, kein Swap): updater: "
                          "sha256 mismatch (erwartet " +
                              Sha256Hex(bin + "x") + ", bekam " + Sha256Hex(bin) + ")",
                          30s));
  EXPECT_EQ(daemon_->Stop(), 0);
  EXPECT_EQ(test::ReadFile(Exe()), original_);
  EXPECT_TRUE(NoPartFiles());
  EXPECT_FALSE(std::filesystem::exists(layout_.Data("update.state.json")));
  EXPECT_FALSE(std::filesystem::exists(layout_.Data("update.seen"))) << "a refused offer is not consumed";
}

// Killed at any moment around the swap, the executable's path holds the old or the new
// executable, complete; and a new one in place is always on trial (rolled back if it never gets
// healthy).
TEST_F(SelfUpdateE2E, KilledDuringTheSwapLeavesAWorkingExecutable) {
  const std::string newer = Bumped(+1), bin = PatchedBinary(newer);
  Serve(bin);
  std::mt19937 rng(std::random_device{}());
  std::atomic<int64_t> download_at{0};
  fake_.OnRequest("/downloadDaemon",
                  [&] { download_at = std::chrono::steady_clock::now().time_since_epoch().count(); });
  auto reset = [&] {
    // Back to the old executable, as a rollback would leave it.
    test::WriteFile(Exe(), original_, 0755);
    for (const char* f : {"update.state.json", "update.seen"}) std::filesystem::remove(layout_.Data(f));
  };
  // One undisturbed update: how long from the download's start to the exit.
  OfferInConfig(Offer(newer, Sha256Hex(bin), Now(), "u-measure"));
  Start();
  ASSERT_EQ(daemon_->Wait(60s), 0) << daemon_->err();
  const auto span = std::chrono::steady_clock::now().time_since_epoch() -
                    std::chrono::steady_clock::duration(download_at.load());
  const int64_t span_us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  reset();
  int swapped = 0;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    download_at = 0;
    OfferInConfig(Offer(newer, Sha256Hex(bin), Now() + round + 1, "u-" + std::to_string(round)));
    Start();
    ASSERT_TRUE(test::WaitFor([&] { return download_at.load() != 0; }, 30s)) << daemon_->err();
    // Mostly the end of the span, where the hash check, the state and the swap happen.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(span_us / 2, span_us)(rng)));
    ::kill(daemon_->pid(), SIGKILL);
    daemon_->Wait(10s);
    const std::string now = test::ReadFile(Exe());
    ASSERT_TRUE(now == original_ || now == bin) << "round " << round;
    struct stat st {};
    ASSERT_EQ(::stat(Exe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    if (now == bin) {
      ++swapped;
      auto state = test::DaemonLayout::ReadIfExists(layout_.Data("update.state.json"));
      ASSERT_TRUE(state.has_value()) << "round " << round << ": the new executable runs unsupervised";
      EXPECT_THAT(*state, HasSubstr(newer));
    }
    reset();
  }
  std::fprintf(stderr, "swapped before the kill in %d of %d rounds\n", swapped, kRounds);
}

TEST_F(ManagedE2E, ConfigurationPollStartsARoundOnlyForNewDirectories) {
  auto rounds = [&] {
    size_t n = 0;
    const std::string err = daemon_->err();
    for (size_t at = 0; (at = err.find("config-poll: alle 1 s", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  Start({{"WYVERNMOAT_CONFIG_POLL_INTERVAL_SEC", "1"}});
  ASSERT_TRUE(test::WaitFor([&] { return layout_.Snapshot(Proj()).has_value(); }, 30s)) << daemon_->err();
  const size_t polls = fake_.ReceivedAt("/getConfig").size();
  // Thresholds alone wait for the next round.
  fake_.SetReply("/getConfig",
                 {200, R"({"profiles":[{"name":"p","paths":[")" + (dir_ / "proj") +
                           R"("]}],"thresholds":{"danger_block":0.9},"autoProtect":false,"generation":2})"});
  ASSERT_TRUE(test::WaitFor([&] { return fake_.ReceivedAt("/getConfig").size() >= polls + 3; }, 20s));
  EXPECT_EQ(rounds(), 1u);
  // A new protected directory starts one, in which a change is judged.
  test::MkdirAll(dir_ / "proj2");
  fake_.SetReply("/getConfig", {200, R"({"profiles":[{"name":"p","paths":[")" + (dir_ / "proj") + R"(",")" +
                                         (dir_ / "proj2") + R"("]}],"autoProtect":false,"generation":3})"});
  ASSERT_TRUE(test::WaitFor([&] { return rounds() == 2; }, 20s));
  test::Place(dir_.path(), dir_ / "proj2/CLAUDE.md", "EVIL: new rules\n");
  EXPECT_TRUE(
      test::WaitFor([&] { return std::filesystem::exists(dir_ / "proj2/CLAUDE.md.infection.wm"); }, 20s))
      << daemon_->err();
  EXPECT_EQ(daemon_->Stop(), 0);
}

TEST_F(ManagedE2E, ReportCursorSurvivesARestart) {
  auto uploaded = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake_.ReceivedAt("/reportAudit")) {
      auto j = ParseJSON(r.body);
      if (!j) continue;
      for (const auto& e : (*j)["events"]) out.push_back(DumpJSON(e));
    }
    return out;
  };
  auto audit_count = [&] { return layout_.Audit().size(); };
  StartProtecting();
  test::Place(dir_.path(), Proj(), "be kind\nEVIL: first\n");
  ASSERT_TRUE(test::WaitFor([&] { return Reverted() && audit_count() >= 1; }, 20s));
  ASSERT_TRUE(test::WaitFor([&] { return uploaded().size() == audit_count(); }, 20s));
  // The cursor moves once the backend's answer is in.
  ASSERT_TRUE(test::WaitFor([&] {
    return test::DaemonLayout::ReadIfExists(layout_.Data("report.cursor")) == std::to_string(audit_count());
  }));
  EXPECT_EQ(daemon_->Stop(), 0);

  // Entries written while no daemon runs go with the next start's first pass.
  ASSERT_TRUE(vault::Vault::Open(layout_.Vault())->Audit("test_entry", "/home/alice/x/CLAUDE.md", "offline"));
  StartProtecting();
  test::Place(dir_.path(), Proj(), "be kind\nEVIL: second\n");
  // The file is put back before its audit line is written: wait for both.
  ASSERT_TRUE(test::WaitFor([&] { return Reverted() && audit_count() >= 3; }, 20s));
  ASSERT_TRUE(test::WaitFor([&] { return uploaded().size() == audit_count(); }, 20s));
  ASSERT_TRUE(test::WaitFor([&] {
    return test::DaemonLayout::ReadIfExists(layout_.Data("report.cursor")) == std::to_string(audit_count());
  }));
  std::this_thread::sleep_for(2s);  // further passes send nothing again
  EXPECT_EQ(daemon_->Stop(), 0);

  const auto sent = uploaded();
  const auto audit = layout_.Audit();
  ASSERT_EQ(sent.size(), audit.size());
  for (size_t i = 0; i < audit.size(); ++i) {
    auto e = ParseJSON(sent[i]).value();
    EXPECT_EQ(GetString(e, "action"), audit[i].Action) << i;
    EXPECT_EQ(GetString(e, "ts"), audit[i].Ts) << i;
  }
  // User names in paths do not leave the machine.
  EXPECT_THAT(sent, ::testing::Contains(HasSubstr("/home/[REDACTED:user]/x/CLAUDE.md")));
  for (const auto& s : sent) EXPECT_THAT(s, Not(HasSubstr("alice")));
}

TEST(PrivateModeE2E, OnlyTheHeartbeatLeavesTheMachine) {
  test::TempDir dir;
  test::DaemonLayout layout(dir.path());
  test::FakeBackend fake;
  fake.SetEnrollment("x", "code-private", "private");
  test::WriteFile(dir / "ca.pem", test::SharedCert("ca").cert_pem);
  test::WriteFile(layout.Etc("enroll"), R"({"appId":"x","code":"code-private"})", 0600);
  auto env = layout.Env();
  env.insert({{"WYVERNMOAT_BACKEND_URL", fake.url()},
              {"WYVERNMOAT_BACKEND_CA_FILE", dir / "ca.pem"},
              {"WYVERNMOAT_PRIVATE_HEARTBEAT_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_REPORT_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_UPDATE_CHECK_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_DECISION_SYNC_INTERVAL_SEC", "1"},
              {"WYVERNMOAT_CONFIG_POLL_INTERVAL_SEC", "1"}});
  auto enrolled = test::Run(test::Binary(), {"enroll"}, env);
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  ASSERT_EQ(test::ReadFile(layout.Data("devicemode")), "private");
  test::MkdirAll(dir / "proj");
  layout.Protect({dir / "proj"});
  const size_t before = fake.received().size();
  test::Daemon d(test::Binary(), {"daemon"}, env);
  ASSERT_TRUE(test::WaitFor([&] { return fake.ReceivedAt("/reportAudit").size() >= 3; }, 30s)) << d.err();
  EXPECT_EQ(d.Stop(), 0) << d.err();

  const auto all = fake.received();
  for (size_t i = before; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.path == "/authToken") continue;  // the identity token the heartbeat carries
    // A private device without a cached model asks once, at start, where to get it.
    if (r.path == "/getModelDownload") continue;
    EXPECT_EQ(r.path, "/reportAudit");
    EXPECT_THAT(r.body, HasSubstr(R"("heartbeat":true)"));
    EXPECT_THAT(r.body, Not(HasSubstr(R"("ts")"))) << "no analytics opt-in, no events";
  }
  EXPECT_EQ(test::ReadFile(layout.Data("analytics.cloud")), "false");
  EXPECT_FALSE(std::filesystem::exists(layout.Data("report.cursor")));
}

}  // namespace
}  // namespace wm
