// The engine sandbox through the real "__engine-sandbox" command, with a probe in place of the
// engine that reports what it could do.
#include "eval/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <tuple>

#include "core/random.h"
#include "testutil.h"

namespace wm::sandbox {
namespace {

std::string Probe() { return WM_SANDBOX_PROBE; }

// A listening Unix socket outside the sandbox; abstract when the name starts with NUL.
class Listener {
 public:
  // The address length counts the name's own bytes, with no terminator. For an abstract socket
  // each byte within that length is part of the name, so passing sizeof addr would bind a
  // different name, padded with zeros. The name has to fit in sun_path.
  explicit Listener(const std::string& name) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    // Nothing here accepts. A connect succeeds as soon as it is queued in the backlog, which is
    // enough to show that the socket was reachable.
    EXPECT_EQ(listen(fd_, 4), 0);
    // Connecting to a path socket needs write permission on its file, so it is opened to all
    // users; a refusal then can't come from the file mode. An abstract name has no file to change.
    if (name[0] != '\0') chmod(name.c_str(), 0777);
  }
  ~Listener() { close(fd_); }

 private:
  int fd_;
};

struct Report {
  std::vector<std::string> env;
  std::map<std::string, std::string> checks;
  // A check the probe did not report is inserted as an empty string, so comparing it with an
  // expected value fails instead of throwing.
  const std::string& operator[](const std::string& k) { return checks[k]; }
};

// Each line is split at its first tab: "read /etc/shadow", a tab and "EACCES" become checks["read
// /etc/shadow"] = "EACCES". Lines without a tab are skipped. "env" lines may repeat and are
// collected in order, while for other keys the last one wins.
Report ParseReport(const std::string& text) {
  Report r;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts; start then moves past the end and the loop
    // stops.
    if (nl == text.npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    size_t tab = line.find('\t');
    if (tab == line.npos) continue;
    std::string k = line.substr(0, tab), v = line.substr(tab + 1);
    if (k == "env") {
      r.env.push_back(v);
    } else {
      r.checks[k] = v;
    }
  }
  return r;
}

// Returns at end of file, which a pipe reaches once all copies of its write end are closed, so the
// caller must close its own first. An interrupted read is retried; another error ends the loop
// with what was read so far.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The privilege-drop mode, and the network namespace made directly or through a user namespace
// (as the service, which keeps CAP_SYS_ADMIN out, does).
class SandboxProbe : public ::testing::TestWithParam<std::tuple<const char*, NetNs>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the engine user is only dropped to as root";
    // For root a missing sandbox is a failure, not a skip. The skips below cover containers that
    // withhold capabilities. kNet alone needs CAP_SYS_ADMIN up front, since an unprivileged
    // process can gain it inside a user namespace of its own.
    ASSERT_TRUE(SandboxAvailable().has_value());
    Rights r = CurrentRights();
    if (std::get<1>(GetParam()) == NetNs::kNet && !r.sys_admin) GTEST_SKIP() << "no CAP_SYS_ADMIN";
    if (!r.can_drop) GTEST_SKIP() << "no CAP_SETUID/CAP_SETGID/CAP_CHOWN";
    setenv("WYVERNMOAT_ENGINE_PRIVDROP", std::get<0>(GetParam()), 1);
  }
  // This also runs after a skip in SetUp(), where unsetting a variable that was not set does no
  // harm.
  void TearDown() override { unsetenv("WYVERNMOAT_ENGINE_PRIVDROP"); }
};

TEST_P(SandboxProbe, EngineGetsOnlyItsFilesAndNoNetwork) {
  test::TempDir tmp;
  chmod(tmp.path().c_str(), 0711);  // the engine user reaches its files through it
  std::string data = tmp / "data", esock = data + "/esock", home = tmp / "home";
  test::MkdirAll(esock);
  test::MkdirAll(home + "/open");
  chmod(data.c_str(), 0711);
  // Closed to all but its owner, so the engine user can use it only after the ChownEngineUser()
  // call below.
  chmod(esock.c_str(), 0700);
  chmod(home.c_str(), 0755);
  // Plain file permissions would let any user write here, so the refusal of "/open/x" has to come
  // from the sandbox. The 0644 modes of stats.json and .bashrc serve the same end for reading.
  chmod((home + "/open").c_str(), 0777);
  std::string model = data + "/model.gguf", key = data + "/engine.apikey";
  test::WriteFile(model, "GGUF-probe-model", 0640);
  test::WriteFile(key, "k3y\n", 0600);
  test::WriteFile(data + "/credentials", "secret", 0600);
  test::WriteFile(data + "/stats.json", "{}", 0644);
  test::WriteFile(home + "/.bashrc", "export A=1", 0644);
  test::MkdirAll(tmp / "pub");
  chmod((tmp / "pub").c_str(), 0777);
  std::string outside = tmp / "pub/outside.sock", abstract = "wm-probe-" + RandomHex(6);
  Listener path_listener(outside), abstract_listener(std::string(1, '\0') + abstract);

  auto drop = ShouldDropEnginePrivileges();
  ASSERT_TRUE(drop.has_value());
  // "auto" is expected to give true and "off" false; this relies on the test running as root,
  // which SetUp() checked.
  EXPECT_EQ(*drop, std::string(std::get<0>(GetParam())) != "off");
  // Ownership is handed over in both modes, before the helper starts. The credentials file is left
  // out and stays with root.
  for (const auto& p : {model, key, esock}) ASSERT_TRUE(ChownEngineUser(p).has_value()) << p;

  std::string sock = esock + "/engine-" + RandomHex(16) + ".sock";
  std::string stray = "/tmp/wm-probe-" + RandomHex(6);
  // The probe gets kModelPath and not the real model path, because it reads the model through the
  // descriptor it inherits. Each flag and target after that gives one report line, keyed by the
  // flag's name and the target, and the expectations below look it up by that key.
  HelperArgs args{Probe(),
                  kModelPath,
                  key,
                  sock,
                  {"--read",
                   key,
                   "--read",
                   data + "/credentials",
                   "--read",
                   data + "/stats.json",
                   "--read",
                   "/etc/shadow",
                   "--read",
                   "/etc/passwd",
                   "--read",
                   home + "/.bashrc",
                   "--listen",
                   sock,
                   "--write",
                   stray,
                   "--write",
                   data + "/new",
                   "--write",
                   data + "/stats.json",
                   "--write",
                   home + "/open/x",
                   "--write",
                   esock + "/plain",
                   "--mkdir",
                   esock + "/sub",
                   "--mkdir",
                   stray + "-dir",
                   "--connect",
                   outside,
                   "--connect-abstract",
                   abstract,
                   "--signal",
                   std::to_string(getpid())}};

  int model_fd = open(model.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(model_fd, 0);
  int err_pipe[2];
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  // A descriptor the daemon forgot to mark, and the signals its signal task blocks.
  int leaked = open("/dev/null", O_RDONLY);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal stays blocked across fork and exec, so the "sigterm blocked" value of 0
  // checked below shows that it was unblocked on the way to the engine. The old mask comes back
  // right after the spawn.
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  Spawn spawn{test::Binary(), HelperArgv(args), model_fd, err_pipe[1], std::nullopt, std::get<1>(GetParam())};
  // Without a credential the child stays root, which is the "off" case.
  if (*drop) spawn.drop = *NobodyEngineCredential();
  auto pid = SpawnHelper(spawn);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaked);
  // Must happen before ReadAllFd(): while this process holds the write end, the read would not
  // reach end of file.
  close(err_pipe[1]);
  close(model_fd);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // The pipe is drained before waitpid(). In the other order a report larger than the pipe's
  // buffer would block the child in write() and the parent in waitpid().
  std::string out = ReadAllFd(err_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  Report r = ParseReport(out);
  ASSERT_EQ(r["done"], "ok") << out;

  // Exactly one variable, so nothing of the test's own environment got through, not even the mode
  // set in SetUp(). Descriptor 3 is the model, next to the three standard ones.
  EXPECT_EQ(r.env, std::vector<std::string>{"LLAMA_ARG_MODEL=/proc/self/fd/3"});
  EXPECT_EQ(r["model"], "ok GGUF-probe-model");
  // The probe escapes the newline at the end of the key, which keeps the value on one report line.
  EXPECT_EQ(r["read " + key], "ok k3y\\n");
  EXPECT_EQ(r["listen " + sock], "ok");
  EXPECT_EQ(r["no_new_privs"], "1");
  // The descriptor in leaked was open without close-on-exec during the spawn, so its absence shows
  // that extra descriptors are closed.
  EXPECT_EQ(r["fds"], "0,1,2,3");
  EXPECT_EQ(r["sigterm blocked"], "0");
  if (*drop) {
    EXPECT_EQ(r["uid"], "65534,65534");
    EXPECT_EQ(r["gid"], "65534,65534");
    EXPECT_EQ(r["groups"], "0");
  } else {
    // Here the engine is still root, for whom file modes are no obstacle, so the denials below
    // rest on the sandbox alone.
    EXPECT_EQ(r["uid"], "0,0");
  }
  char own_ns[256] = {};
  // readlink() adds no terminator; the zeroed buffer and the size less one provide it.
  ASSERT_GT(readlink("/proc/self/ns/net", own_ns, sizeof own_ns - 1), 0);
  EXPECT_NE(r["netns"], own_ns);

  // Several entries would pass on ownership alone, such as a plain file in the socket directory
  // that belongs to the engine user. The x32 and io_uring entries ask for the same sockets by
  // other routes into the kernel, which a filter on the ordinary socket() call would miss.
  std::vector<std::string> denied = {"read " + data + "/credentials",
                                     "read " + data + "/stats.json",
                                     "read /etc/shadow",
                                     "read /etc/passwd",
                                     "read " + home + "/.bashrc",
                                     "write " + stray,
                                     "write " + data + "/new",
                                     "write " + data + "/stats.json",
                                     "write " + home + "/open/x",
                                     "write " + esock + "/plain",
                                     "mkdir " + esock + "/sub",
                                     "mkdir " + stray + "-dir",
                                     "socket inet",
                                     "socket inet6",
                                     "socket netlink",
                                     "socket packet",
                                     "socket vsock",
                                     "socket unix-dgram",
                                     "socket unix-seqpacket",
                                     "x32 inet",
                                     "x32 inet6",
                                     "io_uring inet",
                                     "io_uring inet6",
                                     "connect " + outside,
                                     "connect-abstract " + abstract};
  for (const auto& d : denied) EXPECT_EQ(r[d], "EACCES") << d;
  EXPECT_EQ(r["socket unix-stream"], "ok");
  // Kept out of the list above because its errno differs. In the "off" mode the user is the same
  // on both sides, so user ids don't explain the refusal.
  EXPECT_EQ(r["signal " + std::to_string(getpid())], "EPERM");
  // Checks from outside that the file was not created, without relying on the probe's word.
  EXPECT_NE(access(stray.c_str(), F_OK), 0);

  // The same probe unconfined can do what the sandbox denied, so the denials above are the
  // sandbox's doing.
  auto free_run =
      test::Run(Probe(), {"--read", "/etc/shadow", "--connect", outside, "--connect-abstract", abstract});
  Report f = ParseReport(free_run.err);
  // What follows "ok" is the file's content, which differs between machines, so only the first two
  // characters are compared.
  EXPECT_EQ(f["read /etc/shadow"].substr(0, 2), "ok");
  EXPECT_EQ(f["socket inet"], "ok");
  EXPECT_EQ(f["socket netlink"], "ok");
  EXPECT_EQ(f["io_uring inet"], "ok");
  EXPECT_EQ(f["connect " + outside], "ok");
  EXPECT_EQ(f["connect-abstract " + abstract], "ok");
}

// Two modes times two namespace kinds give four runs, named like "auto_NetNs" and "off_UserNetNs".
// Test names may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PrivDrop, SandboxProbe,
                         ::testing::Combine(::testing::Values("auto", "off"),
                                            ::testing::Values(NetNs::kNet, NetNs::kUserNet)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == NetNs::kNet ? "_NetNs" : "_UserNetNs");
                         });

// The first three cases stop while the arguments are parsed. In the first, "--model" is the last
// argument, and the missing value is reported before the missing separator. The fourth parses and
// fails when the engine is opened for its Landlock rule. The error text is compared whole, so a
// change of wording has to be made here too.
TEST(SandboxHelper, BadArgumentsExitWithMessage) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--engine", "/e", "--model"}, "analysis engine: sandbox-helper: missing value for --model\n"},
      {{"--port", "1", "--"}, "analysis engine: sandbox-helper: unknown argument \"--port\"\n"},
      {{"--engine", "/e", "--model", "/m", "--socket", "/s"},
       "analysis engine: sandbox-helper: missing \"--\" separator\n"},
      {{"--engine", "/nonexistent/engine", "--model", "/dev/null", "--socket", "/tmp/s", "--"},
       "analysis engine: opening /nonexistent/engine for a Landlock rule: open /nonexistent/engine: no such "
       "file or directory\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {kCommand};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::Run(test::Binary(), argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace wm::sandbox
