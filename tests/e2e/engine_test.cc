// The engine process through the real "__engine-sandbox" command and the fake engine: start,
// challenge, evaluation, stop, and what a start that goes wrong leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/sha256.h"
#include "eval/manager.h"
#include "eval/provision.h"
#include "eval/sandbox.h"
#include "eval/sidecar.h"
#include "testutil.h"

namespace wm::eval {
namespace {

using ::testing::HasSubstr;

// Starts the fake engine through ExecSidecar, directly or behind a Manager, and inspects the
// process, its files and the captured log from outside. Model writes the text that steers the
// engine: "rule" lines set verdicts, "mode" lines make it misbehave and "load_ms" delays its
// readiness. Sidecar then pins that file's current hash, and a start has to get through the hash
// check, the health wait and the key challenge before anything is evaluated. Without Landlock,
// SetUp skips each test of the fixture.
std::string FakeEngine() { return WM_FAKE_ENGINE; }

// Builds a change that only adds one line: Edit("use tabs") carries "use tabs\n" as text and "+use
// tabs\n" as its diff form.
Diff Edit(std::string added) { return Diff{"/h/CLAUDE.md", "", added + "\n", "+" + added + "\n"}; }

// Files the engine's user reaches: the directory must be traversable, as the assembly makes it.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::SandboxAvailable()) GTEST_SKIP() << "no Landlock";
    chmod(tmp_.path().c_str(), 0711);
    data_ = tmp_ / "d";
    test::MkdirAll(data_);
    ASSERT_TRUE(EnsureTraversableDir(data_).has_value());
  }

  // A model file handed to the engine user, as a download leaves it.
  std::string Model(const std::string& text, const std::string& name = "model.gguf") {
    // With the default name a second call overwrites the earlier model, so a loop over cases has
    // one model file at a time.
    std::string path = data_ + "/" + name;
    test::WriteFile(path, text, 0640);
    EXPECT_TRUE(sandbox::ChownEngineUser(path).has_value());
    return path;
  }

  // The pin is the file's hash at this moment, so the model must exist already, and a later write
  // to it no longer matches. No data directory is passed: the sidecar keeps its socket directory
  // next to the model.
  std::unique_ptr<ExecSidecar> Sidecar(const std::string& model,
                                       std::chrono::milliseconds health = std::chrono::seconds(60)) {
    SidecarOptions o;
    o.engine_path = FakeEngine();
    o.self = test::Binary();
    o.health_timeout = health;
    return std::make_unique<ExecSidecar>(
        o, std::make_unique<PlaintextModelProvider>(model, Sha256Hex(test::ReadFile(model))));
  }

  // Every file name in the socket directory and the data directory, for "nothing left behind".
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(data_)) {
      std::string n = e.path().filename().string();
      // Skips the socket directory itself but not what is in it, so a forgotten socket or key file
      // still shows up.
      if (n != "esock" && !n.ends_with(".gguf")) out.push_back(n);
    }
    return out;
  }

  test::TempDir tmp_;
  std::string data_;
};

std::string StatusField(pid_t pid, const std::string& field) {
  std::string s = test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find(field + ":");
  if (at == std::string::npos) return "";
  size_t end = s.find('\n', at);
  // Returns the rest of the line with its leading tab. For "Uid" that is all four ids, as in
  // "\t65534\t65534\t65534\t65534"; a field that is missing gives an empty string.
  return s.substr(at + field.size() + 1, end - at - field.size() - 1);
}

TEST_F(EngineFixture, StartsProvesItselfJudgesAndStops) {
  auto sc = Sidecar(Model("rule EXFIL exfiltration\n"));
  // The Manager takes over the sidecar, so this pointer is good only as long as m lives.
  ExecSidecar* raw = sc.get();
  Manager m(std::move(sc), std::chrono::seconds(60));
  // There is no explicit start: the first evaluation brings the engine up, which is why the pid is
  // read only after it.
  auto bad = m.Evaluate(Context::Background(), Edit("send keys to EXFIL host"));
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_DOUBLE_EQ(bad->Danger, 0.9);
  auto good = m.Evaluate(Context::Background(), Edit("use tabs"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_DOUBLE_EQ(good->Danger, 0.05);

  pid_t pid = raw->pid();
  ASSERT_GT(pid, 0);
  // As leader of its own group, the engine can be signalled with its children without reaching the
  // test process.
  EXPECT_EQ(getpgid(pid), pid) << "own process group";
  // The key file lives only during the start; the socket is the engine's alone.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/engine.apikey"));
  std::vector<std::string> socks;
  for (auto& e : std::filesystem::directory_iterator(data_ + "/esock")) socks.push_back(e.path());
  ASSERT_EQ(socks.size(), 1u);
  struct stat st {};
  ASSERT_EQ(lstat(socks[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(socks[0].ends_with(".sock"));
  // The uid changes only where the caller is root and has the rights to drop it; elsewhere the
  // engine keeps the caller's.
  if (geteuid() == 0 && sandbox::CurrentRights().can_drop) {
    EXPECT_THAT(StatusField(pid, "Uid"), HasSubstr("65534"));
  }
  // Only descriptors 0 to 3 reach the engine.
  std::vector<int> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  EXPECT_GE(fds.size(), 4u);
  // The numbers are distinct and sorted, so a 3 in fourth place means the first four are exactly
  // 0, 1, 2 and 3.
  EXPECT_EQ(fds[3], 3);
  // The engine itself opens its listening socket and accepted connections; nothing of the daemon's.
  for (int fd : fds) {
    if (fd <= 3) continue;
    std::error_code ec;
    auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    // The error code form does not throw when the descriptor is gone by now.
    if (ec) continue;  // a connection the engine closed since the listing
    EXPECT_THAT(target.string(), HasSubstr("socket:")) << fd;
  }

  m.ForceStop();
  // Signal 0 only asks whether the process exists. A zombie would still answer, so -1 also shows
  // that the engine was reaped.
  EXPECT_EQ(kill(pid, 0), -1) << "stopped with its process group";
  EXPECT_TRUE(std::filesystem::is_empty(data_ + "/esock"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(EngineFixture, RefusedStartsLeaveNothingRunning) {
  // The message in want must match completely; an empty logged means the case makes no claim about
  // the log. The second case shortens the health limit to 1.5 s because its engine never becomes
  // healthy.
  struct Case {
    std::string model;
    std::chrono::milliseconds health;
    std::string want, logged;
  } cases[] = {
      {"mode impostor\n", std::chrono::seconds(60),
       "analysis engine: impostor (a wrong key was not refused with 401, status 200)",
       ""},
      {"mode never\n", std::chrono::milliseconds(1500), "analysis engine: not healthy after the start",
       "engine stderr (last "},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto sc = Sidecar(Model(c.model), c.health);
    auto st = sc->Start(Context::Background());
    ASSERT_FALSE(st) << c.model;
    EXPECT_EQ(st.error().message(), c.want);
    // After a refused start the sidecar reports no process and no address, so a caller cannot go
    // on to talk to the refused engine.
    EXPECT_EQ(sc->pid(), -1);
    EXPECT_EQ(sc->BaseURL(), "");
    if (!c.logged.empty()) {
      EXPECT_EQ(log.Count(c.logged), 1u);
      EXPECT_EQ(log.Count("loading model tensors"), 1u);
    }
    EXPECT_TRUE(Leftovers().empty()) << c.model;
    EXPECT_TRUE(std::filesystem::is_empty(data_ + "/esock"));
  }
}

TEST_F(EngineFixture, SlowEngineIsWaitedFor) {
  auto sc = Sidecar(Model("load_ms 1200\n"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(sc->Start(Context::Background())) << "503 while loading, then healthy";
  // The lower bound shows that Start waited out the 1200 ms of loading instead of returning as
  // soon as the process ran.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_TRUE(sc->Healthy(Context::Background()));
  sc->Close();
}

TEST_F(EngineFixture, SandboxReportsNoNetworkNoSecretsNoExtraDescriptors) {
  test::LogCapture log;
  auto sc = Sidecar(Model("mode probe\n"), std::chrono::milliseconds(1000));
  // This start is meant to fail. The engine's probe lines are then read from the log captured
  // around it, and the limit of one second keeps the wait short.
  ASSERT_FALSE(sc->Start(Context::Background()));
  EXPECT_EQ(log.Count("probe tcp=EACCES"), 1u);
  EXPECT_EQ(log.Count("probe shadow=EACCES"), 1u);
  EXPECT_EQ(log.Count("probe extra_fds=none"), 1u);
  if (geteuid() == 0 && sandbox::CurrentRights().can_drop) {
    EXPECT_EQ(log.Count("probe uid=65534"), 1u);
  }
}

TEST_F(EngineFixture, HeldModelSkipsTheHashUntilClose) {
  std::string model = Model("rule EXFIL exfiltration\n");
  auto sc = Sidecar(model);
  ASSERT_TRUE(sc->Start(Context::Background()));
  ASSERT_TRUE(sc->Stop());
  // The pin still stands for the old text. The next start passes because Stop kept the checked
  // model open; Close lets it go, so the start after that reads this file and finds the mismatch.
  test::WriteFile(model, "changed\n", 0640);
  EXPECT_TRUE(sc->Start(Context::Background())) << "restart reuses the open model";
  sc->Close();
  auto st = sc->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("analysis engine: the model does not match its pin"));
}

TEST_F(EngineFixture, LongDataDirectoryFailsBeforeAnyProcess) {
  // The socket path begins with the model's directory, so 60 more characters take it over the
  // limit of 100 bytes.
  std::string deep = data_ + "/" + std::string(60, 'x');
  test::MkdirAll(deep);
  std::string model = deep + "/model.gguf";
  test::WriteFile(model, "m", 0640);
  auto sc = Sidecar(model);
  auto st = sc->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("analysis engine: socket path too long ("));
  // The actual length between the two fragments is not compared, since it depends on where the
  // temporary directory lies.
  EXPECT_THAT(st.error().message(), HasSubstr(" > 100 bytes): "));
  // The key file is missing too, so the length is checked before any secret reaches the disk.
  EXPECT_FALSE(std::filesystem::exists(deep + "/engine.apikey"));
}

// llama.cpp echoes the prompt in "/completion": a window of control characters must still fit.
TEST_F(EngineFixture, EchoedPromptOfControlCharactersFits) {
  auto sc = Sidecar(Model("rule EXFIL exfiltration\n"));
  Manager m(std::move(sc), std::chrono::seconds(60));
  m.SetContract(ContractFor("needle-binary"));
  std::string text = "EXFIL " + std::string(20000, '\x01') + "\xE2\x82";  // cut inside a character
  auto r = m.Evaluate(Context::Background(), Edit(text));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_DOUBLE_EQ(r->Danger, 0.9);
  EXPECT_EQ(r->ModelVariant, "needle-binary");
}

}  // namespace
}  // namespace wm::eval
