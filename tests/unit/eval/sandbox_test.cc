/*
 * Checks what surrounds the engine process: the helper's command line, the decision to give up
 * root, the Landlock rules, the seccomp network filter and the start of the helper itself. The
 * decisions are tested as tables over plain values, while the kernel parts make real system calls.
 * A seccomp filter cannot be taken off again, so the tests that install one do it in a forked
 * child and read the outcome from its wait status. In those children the exit code 0 means
 * success, and another code names the step that failed.
 */
#include "eval/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "testutil.h"

namespace wm::sandbox {
namespace {

std::string Msg(const Error& e) { return e.message(); }

TEST(SandboxArgs, Parsing) {
  // The first bare -- ends the helper's own options. What follows belongs to the engine word for
  // word, including a second --.
  auto ok = ParseHelperArgs({"--engine", "/e", "--model", "/m1", "--model", "/proc/self/fd/3", "--socket",
                             "/s/x.sock", "--", "--host", "/s/x.sock", "--"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->model, "/proc/self/fd/3");  // the last value counts
  EXPECT_EQ(ok->key_file, "");
  EXPECT_EQ(ok->engine_args, (std::vector<std::string>{"--host", "/s/x.sock", "--"}));
  // What the daemon builds parses back to the same.
  HelperArgs a{"/e", kModelPath, "/k", "/s/x.sock", {"-c", "2048"}};
  auto argv = HelperArgv(a);
  ASSERT_EQ(argv.front(), kCommand);
  // HelperArgv puts the command name in front, and ParseHelperArgs expects the list without it, so
  // the first element is skipped.
  auto back = ParseHelperArgs({argv.begin() + 1, argv.end()});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->key_file, "/k");
  EXPECT_EQ(back->engine_args, a.engine_args);

  // The rows also fix which error wins. An empty list reports the missing separator and not the
  // missing options, and a trailing --model without a value is reported before the separator is
  // missed. An empty socket value counts as given but empty, which has its own message.
  struct {
    std::vector<std::string> args;
    std::string want;
  } bad[] = {
      {{"--engine", "/e", "--model"}, "analysis engine: sandbox-helper: missing value for --model"},
      {{"--port", "8080", "--"}, "analysis engine: sandbox-helper: unknown argument \"--port\""},
      {{"--engine", "/e", "--model", "/m", "--socket", "", "--"},
       "analysis engine: sandbox-helper: empty socket path"},
      {{"--engine", "/e", "--socket", "/s", "--"},
       "analysis engine: sandbox-helper: engine, model or socket missing"},
      {{"--engine", "/e", "--model", "/m", "--socket", "/s"},
       "analysis engine: sandbox-helper: missing \"--\" separator"},
      {{}, "analysis engine: sandbox-helper: missing \"--\" separator"},
  };
  for (auto& b : bad) {
    auto r = ParseHelperArgs(b.args);
    ASSERT_FALSE(r.has_value()) << b.want;
    EXPECT_EQ(r.error().message(), b.want);
  }
}

// The mode is read without regard to letter case or surrounding white space. Values such as yes,
// on and the empty string give auto.
TEST(PrivDrop, ModeAndDecision) {
  struct {
    const char* env;
    PrivDropMode want;
  } modes[] = {{" OFF ", PrivDropMode::kOff},        {"0", PrivDropMode::kOff},
               {"False", PrivDropMode::kOff},        {"no", PrivDropMode::kOff},
               {"yes", PrivDropMode::kAuto},         {"", PrivDropMode::kAuto},
               {"on", PrivDropMode::kAuto},          {"Require", PrivDropMode::kStrict},
               {"\tstrict\n", PrivDropMode::kStrict}};
  for (auto& m : modes) EXPECT_EQ(ParsePrivDropMode(m.env), m.want) << m.env;

  const Rights root{0, true, true}, bare_root{0, false, false}, user{1000, false, false};
  const std::string off_notice =
      "analysis engine: dropping privileges is turned off by WYVERNMOAT_ENGINE_PRIVDROP=off — the "
      "engine runs without dropping them (isolated by Landlock and seccomp)";
  const std::string bare_notice =
      "analysis engine: CAP_CHOWN/CAP_SETUID are not effective (e.g. root on ChromeOS/Crostini) — "
      "the engine runs without dropping privileges, under Landlock and seccomp, rather than refusing to "
      "start";
  const std::string strict_error =
      "analysis engine: dropping privileges to nobody is required (WYVERNMOAT_ENGINE_PRIVDROP=require), but "
      "CAP_CHOWN/CAP_SETUID are not effective — the engine does not start (fail-closed; grant the "
      "capabilities or set the mode to auto or off)";
  // Strict mode fails for one kind of process here, root without the needed capabilities. An
  // ordinary user passes even in strict mode, without a drop and without a notice. Off gives its
  // notice whatever the rights are, because the drop was turned off on purpose.
  struct {
    PrivDropMode mode;
    Rights rights;
    std::string drop;    // "yes", "no" or the error
    std::string notice;  // the notice or the error
  } cases[] = {
      {PrivDropMode::kAuto, root, "yes", ""},
      {PrivDropMode::kStrict, root, "yes", ""},
      {PrivDropMode::kOff, root, "no", off_notice},
      {PrivDropMode::kAuto, bare_root, "no", bare_notice},
      {PrivDropMode::kStrict, bare_root, strict_error, strict_error},
      {PrivDropMode::kOff, bare_root, "no", off_notice},
      {PrivDropMode::kAuto, user, "no", ""},
      {PrivDropMode::kStrict, user, "no", ""},
      {PrivDropMode::kOff, user, "no", off_notice},
  };
  EXPECT_EQ(NetNsFor(root), NetNs::kNet);
  EXPECT_EQ(NetNsFor({0, true, false}), NetNs::kUserNet);  // the service keeps CAP_SYS_ADMIN out
  EXPECT_EQ(NetNsFor(bare_root), NetNs::kNone);
  EXPECT_EQ(NetNsFor(user), NetNs::kNone);
  for (auto& c : cases) {
    auto d = ShouldDropEnginePrivileges(c.mode, c.rights);
    // Folds the three outcomes into one string so that a row can hold either a decision or an
    // error text.
    EXPECT_EQ(d ? (*d ? "yes" : "no") : Msg(d.error()), c.drop);
    auto n = EnginePrivDropStartupNotice(c.mode, c.rights);
    EXPECT_EQ(n ? *n : Msg(n.error()), c.notice);
  }
}

TEST(PrivDrop, Credential) {
  // The accepted range runs from -2147483648 to 4294967295, and negative values wrap modulo 2^32:
  // -2 becomes 4294967296 - 2 = 4294967294. One step beyond either end is a range error. Twenty
  // nines do not even fit in 64 bits, so they fail earlier, while the number is being read, with
  // another message.
  struct {
    const char* uid;
    const char* gid;
    std::string want;
  } cases[] = {
      {"65534", "65534", "65534/65534"},
      {"-2", "4294967295", "4294967294/4294967295"},
      {"-2147483648", "0", "2147483648/0"},
      {"4294967296", "1", "analysis engine: uid/gid 4294967296 is outside the uint32 range"},
      {"1", "-2147483649", "analysis engine: uid/gid -2147483649 is outside the uint32 range"},
      {"nobody", "1", "analysis engine: invalid uid/gid \"nobody\": invalid syntax"},
      {"", "1", "analysis engine: invalid uid/gid \"\": invalid syntax"},
      {"99999999999999999999", "1",
       "analysis engine: invalid uid/gid \"99999999999999999999\": value out of range"},
  };
  for (auto& c : cases) {
    auto r = ParseEngineCredential(c.uid, c.gid);
    EXPECT_EQ(r ? std::to_string(r->uid) + "/" + std::to_string(r->gid) : Msg(r.error()), c.want) << c.uid;
  }
  auto nobody = NobodyEngineCredential();
  ASSERT_TRUE(nobody.has_value());
  EXPECT_NE(nobody->uid, 0u);
}

TEST(PrivDrop, ChownFollowsTheModeAndNoLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  std::string file = dir / "engine.apikey", link = dir / "link";
  test::WriteFile(file, "k", 0600);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // lstat reports the link's own owner, where stat would follow the link and hide the difference
  // between the two.
  auto owner = [](const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_uid;
  };
  // With the mode off the call succeeds and changes nothing, so a caller need not check the mode
  // first.
  setenv("WYVERNMOAT_ENGINE_PRIVDROP", "off", 1);
  ASSERT_TRUE(ChownEngineUser(file).has_value());
  EXPECT_EQ(owner(file), 0u);
  setenv("WYVERNMOAT_ENGINE_PRIVDROP", "auto", 1);
  uint32_t nobody = NobodyEngineCredential()->uid;
  // The link comes before the file on purpose: once the file itself belongs to nobody, a chown
  // that followed the link could no longer be noticed.
  ASSERT_TRUE(ChownEngineUser(link).has_value());
  EXPECT_EQ(owner(link), nobody);
  EXPECT_EQ(owner(file), 0u);  // the link's target stays root's
  ASSERT_TRUE(ChownEngineUser(file).has_value());
  EXPECT_EQ(owner(file), nobody);
  auto missing = ChownEngineUser(dir / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("analysis engine: chown to nobody: ", 0), 0u);
  EXPECT_TRUE(missing.error().IsNotFound());
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later.
  unsetenv("WYVERNMOAT_ENGINE_PRIVDROP");
}

TEST(Landlock, RulesetPerABI) {
  using namespace landlock;
  const uint64_t v1 = 0x1FFF;
  // Newer versions add rights and fields and keep the older ones. The size grows with the fields
  // in use, at 8 bytes each: file rights alone take 8, network rights make it 16, and scopes make
  // it 24.
  struct {
    int abi;
    uint64_t fs, net, scoped;
    size_t size;
  } cases[] = {
      {1, v1, 0, 0, 8},
      {2, v1 | kRefer, 0, 0, 8},
      {3, v1 | kRefer | kTruncate, 0, 0, 8},
      {4, v1 | kRefer | kTruncate, kBindTCP | kConnectTCP, 0, 16},
      {5, 0xFFFF, kBindTCP | kConnectTCP, 0, 16},
      {6, 0xFFFF, kBindTCP | kConnectTCP, kScopeAbstractUnix | kScopeSignal, 24},
      {7, 0xFFFF, kBindTCP | kConnectTCP, kScopeAbstractUnix | kScopeSignal, 24},
  };
  for (auto& c : cases) {
    Ruleset r = RulesetFor(c.abi);
    EXPECT_EQ(r.handled_fs, c.fs) << c.abi;
    EXPECT_EQ(r.handled_net, c.net) << c.abi;
    EXPECT_EQ(r.scoped, c.scoped) << c.abi;
    EXPECT_EQ(r.attr_size, c.size) << c.abi;
  }
  // Every version up to this kernel's takes its ruleset and the engine's rules as they are.
  test::TempDir dir;
  test::MkdirAll(dir / "esock");
  test::WriteFile(dir / "engine", "", 0755);
  test::WriteFile(dir / "model", "", 0644);
  for (int abi = 1; abi <= LandlockABI(); ++abi) {
    Ruleset r = RulesetFor(abi);
    // The three values lie in the order of the kernel's own structure, and attr_size tells it how
    // many of them to read. An older version thus does not get fields it has no knowledge of.
    uint64_t attr[3] = {r.handled_fs, r.handled_net, r.scoped};
    int fd = static_cast<int>(syscall(__NR_landlock_create_ruleset, attr, r.attr_size, 0));
    ASSERT_GE(fd, 0) << abi << ": " << strerror(errno);
    for (const auto& rule : RulesFor({dir / "engine", dir / "model", "", dir / "esock/s.sock", {}})) {
      int pfd = open(rule.path.c_str(), O_PATH | O_CLOEXEC);
      // Packed to match the kernel's layout of 8 + 4 bytes. The access mask is cut to the handled
      // rights because the kernel rejects a rule that names a right outside its ruleset.
      struct __attribute__((packed)) {
        uint64_t access;
        int32_t fd;
      } pb{rule.access & r.handled_fs, pfd};
      EXPECT_EQ(syscall(__NR_landlock_add_rule, fd, 1, &pb, 0), 0)
          << abi << " " << rule.path << ": " << strerror(errno);
      // The ruleset keeps its own hold on the path, so the descriptor can go at once. The ruleset
      // is not enforced here, and the test process stays unrestricted.
      close(pfd);
    }
    close(fd);
  }

  // The last rule names the socket's directory, not the socket, since the rights to create and
  // remove entries apply to the directory that holds them.
  auto rules = RulesFor({"/opt/engine", kModelPath, "", "/data/esock/engine-1.sock", {}});
  ASSERT_EQ(rules.size(), 5u);  // no key file rule without a key file
  EXPECT_EQ(rules.back().path, "/data/esock");
  EXPECT_EQ(rules.back().access, kWriteFile | kRemoveFile | kMakeSock);
  EXPECT_EQ(rules[0].access, kExecute | kReadFile);
}

// Runs fn in a child process and returns its wait status; fn's return value is the exit code.
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stream buffers copied from the parent, which would otherwise
  // run or be written twice.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Landlock, AvailableHereAndRefusedWithoutIt) {
  EXPECT_GT(LandlockABI(), 0);
  EXPECT_TRUE(SandboxAvailable().has_value());
  // A process whose kernel calls for Landlock fail, as in a container that blocks them.
  int status = InChild([] {
    // Loads the call number and compares it. A match falls through to the ENOSYS answer, and
    // anything else jumps over one instruction to the allow.
    sock_filter hide[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{4, hide};
    // Without no_new_privs the kernel lets just a privileged process install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      return 2;
    auto st = SandboxAvailable();
    if (st || LandlockABI() != 0) return 3;
    const std::string want =
        "analysis engine: the kernel has no Landlock — start refused (fail-closed). Remedies: a kernel "
        "≥ 5.13 with Landlock in the LSM stack (boot parameter lsm=landlock,…; RHEL 9.6 or later), in "
        "containers a seccomp profile that allows the landlock_* system calls (Docker's default blocks "
        "them), or the remote backstop (opt-in) instead of local analysis";
    if (st.error().message() != want) return 4;
    // The helper refuses before it touches anything.
    auto e = RunSandboxHelper({"--engine", "/bin/true", "--model", "/dev/null", "--socket", "/tmp/x", "--"});
    return e.message() == want ? 0 : 5;
  });
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NetworkFilter, ForeignCallsAndWhatStaysAllowed) {
  int status = InChild([] {
    if (!InstallNetworkFilter()) return 2;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || getpid() <= 0) return 3;
    // The flags are part of the type argument, so a filter that compared the type with plain
    // SOCK_STREAM would block this call.
    if (socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) < 0) return 4;
    errno = 0;
    // EACCES shows that the filter answered. A kernel without x32 support would give ENOSYS
    // instead.
    if (syscall(0x40000000 | __NR_getpid) != -1 || errno != EACCES) return 5;  // every x32 call
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NetworkFilter, ForeignArchitectureIsKilled) {
#ifdef __x86_64__
  // The 32-bit entry point: another architecture word in the call record.
  auto i386_getpid = [](bool filtered) {
    return InChild([filtered] {
      signal(SIGSEGV, SIG_DFL);  // a kernel without 32-bit calls faults: no sanitizer report
      if (filtered && !InstallNetworkFilter()) return 2;
      long ret = 20;  // getpid in the i386 table
      asm volatile("int $0x80" : "+a"(ret) : : "memory");
      return 0;
    });
  };
  // The unfiltered run comes first as a control. If it already fails, a death under the filter
  // would prove nothing, so the test is skipped.
  int plain = i386_getpid(false);
  if (!WIFEXITED(plain) || WEXITSTATUS(plain) != 0)
    GTEST_SKIP() << "this kernel runs no 32-bit calls (status " << plain << ")";
  int status = i386_getpid(true);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
#else
  GTEST_SKIP() << "no second architecture to call from";
#endif
}

}  // namespace
}  // namespace wm::sandbox

namespace wm::sandbox {
namespace {

TEST(SpawnHelper, ReportsSetUpFailuresAndStartsTheProcess) {
  // The failed exec comes back as an error of the call itself, so the caller need not work it out
  // from an exit status.
  auto missing = SpawnHelper({"/nonexistent/wyvernmoat", {kCommand}, -1, -1, std::nullopt, NetNs::kNone});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());

  // The argument list starts after the program name, which SpawnHelper supplies. If -c took the
  // place of argv[0], the shell would look for a script named exit 7.
  auto started = SpawnHelper({"/bin/sh", {"-c", "exit 7"}, -1, -1, std::nullopt, NetNs::kNone});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  int status = 0;
  // The returned process is a direct child that SpawnHelper has not reaped, so collecting its
  // status falls to the caller.
  ASSERT_EQ(waitpid(*started, &status, 0), *started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace
}  // namespace wm::sandbox
