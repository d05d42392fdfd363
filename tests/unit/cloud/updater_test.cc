/*
 * Follows a program update through its stages: comparing versions, verifying the signed offer,
 * downloading to a pinned hash, swapping the executable, and confirming or rolling back
 * afterwards. The stages share files on disk: a state file and a failed-version marker in the data
 * directory, and the previous executable kept beside the current one as ".prev". The supervisor
 * reads and updates the state at each start, while confirmation clears all three. The swap is
 * tested by killing real child processes in the middle of it.
 */
#include "cloud/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/fs.h"
#include "core/json.h"
#include "core/sha256.h"
#include "fakes/http_server.h"
#include "fakes/signer.h"
#include "testutil.h"

namespace wm::updater {
namespace {

using ::testing::HasSubstr;

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9. One leading v and surrounding
// whitespace are tolerated. A string that does not parse on either side, including a number too
// large to hold, yields false, so a malformed version never counts as newer.
TEST(IsNewer, ComparesThreeNumbersAndNeverPreReleases) {
  const struct {
    const char *offered, *running;
    bool newer;
  } cases[] = {
      {"v1.8.0", "v1.7.1", true},    {"1.7.1", "v1.7.1", false},
      {"1.10.0", "1.9.9", true},     {"1.8.0-rc1", "1.7.1", false},
      {" v2.0.0\n", "v1.7.1", true}, {"v1.7.0", "v1.7.1", false},
      {"vv1.8.0", "1.7.1", false},   {"1.8", "1.7.1", false},
      {"1.8.0", "garbage", false},   {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsNewer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

TEST(VerifyUpdate, NamesTheFirstMissingOrWrongClaim) {
  const auto now = std::chrono::system_clock::from_time_t(1000000);
  const test::Signer& key = test::Signer::Release();
  auto token = [&](Json claims) { return key.Token(R"({"alg":"EdDSA"})", DumpJSON(claims)); };
  // The expiry equals the current time of 1000000 and the token is still accepted below, so a
  // token is valid through its last second; 999999 is the first expired value.
  const Json good = {{"appId", "app"}, {"version", "v1.8.0"}, {"sha256", "ab"}, {"platform", "linux-amd64"},
                     {"iat", 999990},  {"exp", 1000000},      {"nonce", "n"}};
  auto with = [&](const char* k, Json v) { return test::ClaimsWith(good, k, std::move(v)); };
  test::ExpectRefusals(
      {
          {with("appId", "other"), "update: appId does not match"},
          {with("exp", 999999), "update: expired"},  // one second ago
          {with("exp", nullptr), "update: expired"},
          {with("nonce", nullptr), "update: the nonce is missing"},
          {with("version", nullptr), "update: the version is missing"},
          {with("sha256", nullptr), "update: sha256 is missing"},
          {with("platform", nullptr), "update: the platform is missing"},
          {with("iat", "soon"), "update: parse the claims: "},
      },
      [&](const Json& claims) { return VerifyUpdate(token(claims), key.public_pem(), "app", now); });
  auto ok = VerifyUpdate(token(good), key.public_pem(), "app", now);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Version, "v1.8.0");
  // The claims are all acceptable here; only the signing key differs, and the signature error is
  // what comes back.
  test::Signer stranger;
  EXPECT_EQ(VerifyUpdate(token(good), stranger.public_pem(), "app", now).error().message(),
            "token: invalid signature");
}

class UpdaterFiles : public ::testing::Test {
 protected:
  // Data and program live in separate directories, which lets the download test count what is left
  // beside the executable.
  void SetUp() override {
    test::MkdirAll(dir_ / "data");
    test::MkdirAll(dir_ / "bin");
    test::WriteFile(Exe(), "old executable", 0755);
  }
  std::string Exe() const { return dir_ / "bin/wyvernmoat"; }
  std::string Data() const { return dir_ / "data"; }
  test::TempDir dir_;
};

TEST_F(UpdaterFiles, SupervisorCountsStartsAndRollsBackAtTheFourth) {
  // Sets up the situation right after a swap: the old program is kept as ".prev", the new one is
  // in place, and no start has been counted.
  test::WriteFile(Exe() + ".prev", "old executable", 0755);
  test::WriteFile(Exe(), "new executable", 0755);
  ASSERT_TRUE(SaveState(Data(), State{"v1.8.0", 0}));
  test::LogCapture logs;
  // Each start adds one to the stored count, giving 1, 2 and 3. False means that the program
  // should simply go on.
  for (int start = 1; start <= 3; ++start) {
    EXPECT_FALSE(RunSupervisor(Data(), Exe(), "v1.8.0"));
    EXPECT_EQ(LoadState(Data()).value()->Attempts, start);
  }
  // The fourth start finds three attempts without a confirmation. It restores ".prev", marks
  // v1.8.0 as failed, removes the state and returns true.
  EXPECT_TRUE(RunSupervisor(Data(), Exe(), "v1.8.0"));
  EXPECT_EQ(test::ReadFile(Exe()), "old executable");
  EXPECT_EQ(LoadFailed(Data()), "v1.8.0");
  EXPECT_FALSE(LoadState(Data()).value().has_value());
  EXPECT_EQ(logs.Count("update: 3 failed attempts → rolling back to the previous program"), 1u);
  // The previous version starts normally.
  EXPECT_FALSE(RunSupervisor(Data(), Exe(), "v1.7.1"));
}

TEST_F(UpdaterFiles, StateOfAnotherVersionIsDroppedAndConfirmationClearsEverything) {
  ASSERT_TRUE(SaveState(Data(), State{"v1.8.0", 0}));
  // The state names v1.8.0 but v1.7.1 is running, so the state is dropped and no attempt is
  // counted against the running version.
  EXPECT_FALSE(RunSupervisor(Data(), Exe(), "v1.7.1"));  // the swap never happened
  EXPECT_FALSE(LoadState(Data()).value().has_value());

  ASSERT_TRUE(SaveState(Data(), State{"v1.9.0", 1}));
  ASSERT_TRUE(SaveFailed(Data(), "v1.8.0"));
  test::WriteFile(Exe() + ".prev", "old", 0755);
  test::LogCapture logs;
  // Confirming v1.9.0 also clears the failure marker, although that names a different version,
  // v1.8.0.
  Confirm(Data(), Exe());
  EXPECT_EQ(logs.Count("update: v1.9.0 confirmed (healthy)"), 1u);
  EXPECT_FALSE(std::filesystem::exists(Exe() + ".prev"));
  EXPECT_EQ(LoadFailed(Data()), "");
  EXPECT_FALSE(LoadState(Data()).value().has_value());

  // A damaged state file is an error, unlike a missing state, which loads successfully as an empty
  // optional.
  test::WriteFile(Data() + "/update.state.json", "{not json");
  EXPECT_THAT(LoadState(Data()).error().message(), HasSubstr("updater: parse update.state.json: "));
}

// SIGKILL at random moments of the swap: the executable's path always holds one of the two
// executables, complete.
TEST_F(UpdaterFiles, SwapKilledAnywhereLeavesAnExecutable) {
  // Both contents have the same length but different letters, so a truncated or mixed file equals
  // neither of them.
  const std::string old_bin(1 << 16, 'o'), new_bin(1 << 16, 'n');
  const std::string part = dir_ / "bin/.update-x.part";
  // How long one swap takes here, so that the kills spread over all of it.
  test::WriteFile(part, new_bin, 0755);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Swap(Exe(), part));
  const int span_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  // The seed differs from run to run, so repeated runs try different moments.
  std::mt19937 rng(std::random_device{}());
  int replaced = 0;
  for (int i = 0; i < 200; ++i) {
    // Both files are written again each round, because the previous swap may have stopped at any
    // stage.
    test::WriteFile(Exe(), old_bin, 0755);
    test::WriteFile(part, new_bin, 0755);
    // The child sends a byte just before it starts the swap. The parent waits for that byte, so
    // the time spent in fork does not eat into the delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)!::write(ready[1], "x", 1);
      // Using _exit skips the exit handlers and the flushing of stdio buffers that the child
      // inherited from the test process.
      _exit(Swap(Exe(), part) ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The delay runs from zero to a quarter beyond the measured time: for a span of 400
    // microseconds, up to 500. Some kills can thus land after the swap has finished. The waitpid
    // that follows ensures the child is gone before the files are read.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, span_us + span_us / 4)(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = test::ReadFile(Exe());
    ASSERT_TRUE(now == old_bin || now == new_bin) << i;
    replaced += now == new_bin;
    if (now == new_bin) {
      // Once the new program is visible, the old one must already be complete under ".prev", or a
      // rollback would have nothing to restore.
      ASSERT_EQ(test::ReadFile(Exe() + ".prev"), old_bin) << i;
    }
    RemoveLeftovers(Exe());
  }
  // The count is printed and not checked, since it depends on the timing of the machine.
  std::fprintf(stderr, "replaced before the kill in %d of 200 swaps\n", replaced);
}

TEST_F(UpdaterFiles, DownloadIsPinnedToTheOfferedHash) {
  const std::string body = "the new executable";
  test::FakeServer server([&](const test::Received&) {
    return test::Reply{200, body, "application/octet-stream"};
  });
  http::Client client;
  const Context ctx = Context::Background();
  // The expected hash may carry surrounding whitespace here and upper-case letters in the next
  // call; both must match the lower-case digest.
  auto spaced = Download(ctx, server.url() + "/d", " " + Sha256Hex(body) + "\n", Exe(), client, nullptr);
  std::string up = Sha256Hex(body);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = Download(ctx, server.url() + "/d", up, Exe(), client, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(test::ReadFile(*got), body);
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // The server sends no file mode, so the downloader itself must make the file executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::Dir(*got), dir_ / "bin");
  ASSERT_TRUE(spaced.has_value());
  ::unlink(spaced->c_str());
  ::unlink(got->c_str());

  auto bad = Download(ctx, server.url() + "/d", Sha256Hex("something else"), Exe(), client, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "updater: sha256 mismatch (expected " + Sha256Hex("something else") +
                                       ", got " + Sha256Hex(body) + ")");
  // A hash that is blank after trimming is refused, so nothing can be fetched without a pin.
  EXPECT_EQ(Download(ctx, server.url(), " ", Exe(), client, nullptr).error().message(),
            "updater: empty expected SHA (no unpinned download)");
  // The two good downloads were unlinked above, so a count of one proves that the refused ones
  // left no partial file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bin"), {}), 1) << "only the executable";
}

}  // namespace
}  // namespace wm::updater
