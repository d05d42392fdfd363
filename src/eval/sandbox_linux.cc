// System calls of the engine sandbox: capabilities, Landlock, seccomp, the helper's start.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "eval/sandbox.h"

extern char** environ;

namespace wm::sandbox {
namespace {

constexpr const char* kNoLandlock =
    "analysis engine: the kernel has no Landlock — start refused (fail-closed). Remedies: a kernel "
    "≥ 5.13 with Landlock in the LSM stack (boot parameter lsm=landlock,…; RHEL 9.6 or later), in "
    "containers a seccomp profile that allows the landlock_* system calls (Docker's default blocks them), "
    "or the remote backstop (opt-in) instead of local analysis";

// The error of a bare errno, as "%w" prints it.
Error Errno(int err) { return Error(ErrnoText(err), std::error_code(err, std::generic_category())); }
Error Wrapped(std::string_view prefix, int err) { return Error::Wrap(prefix, Errno(err)); }

// ---- Landlock, through raw system calls: the C library has no wrappers ----

constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

long CreateRuleset(const RulesetAttr* attr, size_t size, unsigned flags) {
  return syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

// ---- The network filter ----

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr bool kHasX32 = true;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr bool kHasX32 = false;
#else
#error "the engine sandbox knows the system calls of x86-64 and arm64 only"
#endif
constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EACCES;

// A classic BPF program with named jump targets, resolved when it is finished.
class Assembler {
 public:
  void Load(uint32_t offset) { Emit(BPF_LD | BPF_W | BPF_ABS, offset); }
  void And(uint32_t k) { Emit(BPF_ALU | BPF_AND | BPF_K, k); }
  void Ret(uint32_t k) { Emit(BPF_RET | BPF_K, k); }
  void Label(int label) { labels_.push_back({label, prog_.size()}); }
  // Jumps to the labels when the accumulator equals k (jge: is at least k); -1 falls through.
  void Jeq(uint32_t k, int if_true, int if_false) { Jump(BPF_JEQ, k, if_true, if_false); }
  void Jge(uint32_t k, int if_true, int if_false) { Jump(BPF_JGE, k, if_true, if_false); }

  Result<std::vector<sock_filter>> Finish() const {
    std::vector<sock_filter> out = prog_;
    for (const auto& j : jumps_) {
      for (auto [label, field] :
           {std::pair{j.if_true, &sock_filter::jt}, std::pair{j.if_false, &sock_filter::jf}}) {
        if (label < 0) continue;
        size_t target = SIZE_MAX;
        for (const auto& l : labels_) {
          if (l.label == label) target = l.at;
        }
        if (target == SIZE_MAX || target <= j.at || target - j.at - 1 > 255) {
          return Fail(fmt::format("jump target {} of instruction {} is unreachable", label, j.at),
                      Errc::kInvalid);
        }
        out[j.at].*field = static_cast<uint8_t>(target - j.at - 1);
      }
    }
    if (out.empty() || out.size() > BPF_MAXINSNS || BPF_CLASS(out.back().code) != BPF_RET) {
      return Fail("the program does not end with a return", Errc::kInvalid);
    }
    return out;
  }

 private:
  struct LabelAt {
    int label;
    size_t at;
  };
  struct JumpAt {
    size_t at;
    int if_true, if_false;
  };
  void Emit(uint16_t code, uint32_t k) { prog_.push_back(sock_filter{code, 0, 0, k}); }
  void Jump(uint16_t op, uint32_t k, int t, int f) {
    jumps_.push_back({prog_.size(), t, f});
    Emit(BPF_JMP | op | BPF_K, k);
  }
  std::vector<sock_filter> prog_;
  std::vector<LabelAt> labels_;
  std::vector<JumpAt> jumps_;
};

constexpr uint32_t kArgLow(int n) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * n); }

Result<std::vector<sock_filter>> NetworkFilter() {
  enum { kAllow, kRefuse, kKill, kSocket };
  Assembler a;
  a.Load(offsetof(seccomp_data, arch));
  a.Jeq(kArch, -1, kKill);
  a.Load(offsetof(seccomp_data, nr));
  // x32 calls carry the x86-64 architecture word; their numbers have this bit set.
  if (kHasX32) a.Jge(kX32Bit, kRefuse, -1);
  a.Jeq(__NR_socket, kSocket, -1);
  // The engine only listens; Landlock does not stop a connect to a path-name Unix socket.
  a.Jeq(__NR_connect, kRefuse, -1);
  // io_uring makes sockets without the socket call.
  a.Jeq(__NR_io_uring_setup, kRefuse, -1);
  a.Ret(SECCOMP_RET_ALLOW);
  a.Label(kSocket);
  a.Load(kArgLow(0));  // the address family
  a.Jeq(AF_UNIX, -1, kRefuse);
  a.Load(kArgLow(1));  // the type, without SOCK_NONBLOCK and SOCK_CLOEXEC
  a.And(0xF);
  a.Jeq(SOCK_STREAM, kAllow, kRefuse);
  a.Label(kAllow);
  a.Ret(SECCOMP_RET_ALLOW);
  a.Label(kRefuse);
  a.Ret(kDeny);
  a.Label(kKill);
  a.Ret(SECCOMP_RET_KILL_PROCESS);
  return a.Finish();
}

bool HasCap(const __user_cap_data_struct (&data)[2], int cap) {
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Writes the stage and errno of a failure before exec to the parent; only async-signal-safe calls.
[[noreturn]] void ChildFail(int pipe_fd, int stage) {
  int msg[2] = {stage, errno};
  ssize_t ignored = write(pipe_fd, msg, sizeof msg);
  (void)ignored;
  _exit(127);
}

Status ApplySandboxAndExec(const HelperArgs& a) {
  int abi = LandlockABI();
  if (abi <= 0) return Fail(kNoLandlock, Errc::kInvalid);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Fail(Wrapped("analysis engine: setting no_new_privs", errno));
  Ruleset rs = RulesetFor(abi);
  RulesetAttr attr{rs.handled_fs, rs.handled_net, rs.scoped};
  int ruleset = static_cast<int>(CreateRuleset(&attr, rs.attr_size, 0));
  if (ruleset < 0) return Fail(Wrapped("analysis engine: creating the Landlock ruleset", errno));
  auto fail = [&](Error e) {
    close(ruleset);
    return Fail(std::move(e));
  };
  for (const auto& rule : RulesFor(a)) {
    // O_PATH follows the model's "/proc/self/fd/3" to the file itself, which the rule must reach.
    int fd = open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      return fail(Error::Wrap("analysis engine: opening " + rule.path + " for a Landlock rule",
                              Error::FromErrno("open", rule.path, errno)));
    }
    PathBeneathAttr pb{rule.access & rs.handled_fs, fd};
    long rc = syscall(__NR_landlock_add_rule, ruleset, kRulePathBeneath, &pb, 0);
    int err = errno;
    close(fd);
    if (rc != 0) return fail(Wrapped("analysis engine: adding the Landlock rule for " + rule.path, err));
  }
  if (syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) {
    return fail(Wrapped("analysis engine: applying Landlock", errno));
  }
  if (auto st = InstallNetworkFilter(); !st) return fail(st.error());
  close(ruleset);

  std::vector<std::string> argv_s = {a.engine};
  argv_s.insert(argv_s.end(), a.engine_args.begin(), a.engine_args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string model_env = "LLAMA_ARG_MODEL=" + a.model;
  char* envp[] = {model_env.data(), nullptr};
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(a.engine.c_str(), argv.data(), envp);
  return Fail(Wrapped("analysis engine: exec engine", errno));
}

}  // namespace

Rights CurrentRights() {
  Rights r;
  r.euid = geteuid();
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return r;  // unreadable: not capable
  r.can_drop = HasCap(data, CAP_CHOWN) && HasCap(data, CAP_SETUID) && HasCap(data, CAP_SETGID);
  r.sys_admin = HasCap(data, CAP_SYS_ADMIN);
  return r;
}

Status ChownEngineUser(const std::string& path) {
  auto drop = ShouldDropEnginePrivileges();
  if (!drop) return Fail(drop.error());
  if (!*drop) return Ok();
  auto cred = NobodyEngineCredential();
  if (!cred) return Fail(cred.error());
  // Not through a link at the end: the engine user owns the socket directory, and root must not
  // be steered into handing some other file to it.
  int rc;
  do {
    rc = fchownat(AT_FDCWD, path.c_str(), cred->uid, cred->gid, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(Error::Wrap("analysis engine: chown to nobody", Error::FromErrno("lchown", path, errno)));
  }
  return Ok();
}

int LandlockABI() {
  long v = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

Status SandboxAvailable() {
  if (LandlockABI() <= 0) return Fail(kNoLandlock, Errc::kInvalid);
  return Ok();
}

Status InstallNetworkFilter() {
  auto prog = NetworkFilter();
  if (!prog) return Fail(Error::Wrap("analysis engine: assembling the seccomp filter", prog.error()));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return Fail(Wrapped("analysis engine: setting no_new_privs", errno));
  sock_fprog fprog{static_cast<unsigned short>(prog->size()), prog->data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    return Fail(Wrapped("analysis engine: installing the seccomp filter", errno));
  }
  return Ok();
}

Error RunSandboxHelper(const std::vector<std::string>& args) {
  auto a = ParseHelperArgs(args);
  if (!a) return a.error();
  auto st = ApplySandboxAndExec(*a);
  return st ? Error("analysis engine: exec engine: returned") : st.error();
}

namespace {

// Pipes the helper's start uses, closed when the start is over. [0] reads, [1] writes.
struct SpawnPipes {
  int report[2] = {-1, -1};  // child -> parent: stage and errno of a failure; closes on exec
  int ready[2] = {-1, -1};   // child -> parent: its user namespace exists
  int go[2] = {-1, -1};      // parent -> child: its ids are mapped
  ~SpawnPipes() {
    for (int* p : {report, ready, go}) {
      for (int i = 0; i < 2; ++i) Close(p[i]);
    }
  }
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Root inside the engine's user namespace is root outside, and so is the engine user: so files and
// the drop to "nobody" mean the same in it.
Status WriteIdMaps(pid_t pid, const std::optional<Credential>& drop) {
  for (auto [file, id] :
       {std::pair{"uid_map", drop ? drop->uid : 0u}, std::pair{"gid_map", drop ? drop->gid : 0u}}) {
    std::string map = "0 0 1\n";
    if (id != 0) map += fmt::format("{} {} 1\n", id, id);
    std::string path = fmt::format("/proc/{}/{}", pid, file);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
    ssize_t n = write(fd, map.data(), map.size());
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(map.size()))
      return Fail(Error::FromErrno("write", path, n < 0 ? err : EIO));
  }
  return Ok();
}

void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

NetNs NetNsFor(const Rights& r) {
  if (r.euid != 0) return NetNs::kNone;
  if (r.sys_admin) return NetNs::kNet;
  // Without CAP_SYS_ADMIN (the service keeps it out) the namespace comes with a user namespace,
  // whose ids the daemon maps with CAP_SETUID and CAP_SETGID.
  if (r.can_drop) return NetNs::kUserNet;
  return NetNs::kNone;
}

Result<pid_t> SpawnHelper(const Spawn& s) {
  enum Stage { kNetns = 1, kIdMap, kGroups, kGid, kUid, kFds, kExec };
  // Everything the child needs is made before the fork: after it only system calls run.
  std::vector<std::string> argv_s = {s.self};
  argv_s.insert(argv_s.end(), s.argv.begin(), s.argv.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnPipes p;
  for (int* pp : {p.report, p.ready, p.go}) {
    if (pipe2(pp, O_CLOEXEC) != 0) return Fail(Wrapped("pipe", errno));
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(Error::FromErrno("open", "/dev/null", errno));
  pid_t pid = fork();
  if (pid == 0) {
    int report = p.report[1];
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    if (s.netns == NetNs::kNet && unshare(CLONE_NEWNET) != 0) ChildFail(report, kNetns);
    if (s.netns == NetNs::kUserNet) {
      // Best effort: where user namespaces are refused the engine stays in the host's network,
      // under its seccomp filter.
      char b = unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 'u' : 'n';
      if (write(p.ready[1], &b, 1) != 1) ChildFail(report, kIdMap);
      if (b == 'u' && read(p.go[0], &b, 1) != 1) ChildFail(report, kIdMap);
    }
    if (s.drop) {
      if (setgroups(0, nullptr) != 0) ChildFail(report, kGroups);
      if (setresgid(s.drop->gid, s.drop->gid, s.drop->gid) != 0) ChildFail(report, kGid);
      if (setresuid(s.drop->uid, s.drop->uid, s.drop->uid) != 0) ChildFail(report, kUid);
    }
    // Descriptors 0-3 in place (dup2 clears close-on-exec); everything else closes on exec.
    int err_fd = s.stderr_fd >= 0 ? s.stderr_fd : devnull;
    int model = s.model_fd;
    if (model >= 0 && model <= 2) {
      model = fcntl(model, F_DUPFD_CLOEXEC, 10);
      if (model < 0) ChildFail(report, kFds);
    }
    if (err_fd <= 1) {
      err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
      if (err_fd < 0) ChildFail(report, kFds);
    }
    if (dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 || dup2(err_fd, 2) < 0) ChildFail(report, kFds);
    if (model >= 0 && dup2(model, kModelFd) < 0) ChildFail(report, kFds);
    for (int fd = 0; fd <= (model >= 0 ? kModelFd : 2); ++fd) {
      if (fcntl(fd, F_SETFD, 0) != 0) ChildFail(report, kFds);  // dup2 onto itself keeps the flag
    }
    if (syscall(SYS_close_range, kModelFd + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0) ChildFail(report, kFds);
    execve(argv[0], argv.data(), environ);
    ChildFail(report, kExec);
  }
  int fork_err = errno;
  close(devnull);
  SpawnPipes::Close(p.report[1]);
  SpawnPipes::Close(p.ready[1]);
  SpawnPipes::Close(p.go[0]);
  if (pid < 0) return Fail(Wrapped("fork", fork_err));
  setpgid(pid, pid);  // in the parent too, so a signal to the group cannot come before the child's own call
  if (s.netns == NetNs::kUserNet) {
    char b;
    ssize_t n;
    do {
      n = read(p.ready[0], &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && b == 'u') {
      // Until the maps are written the child waits; without them it must not go on.
      if (auto st = WriteIdMaps(pid, s.drop); !st) {
        kill(pid, SIGKILL);
        Reap(pid);
        return Fail(Error::Wrap("id-map", st.error()));
      }
      if (write(p.go[1], &b, 1) != 1) {
        int err = errno;
        kill(pid, SIGKILL);
        Reap(pid);
        return Fail(Wrapped("id-map", err));
      }
    }
  }
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = read(p.report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;  // the pipe closed on exec
  Reap(pid);
  static const char* const kWhat[] = {
      "", "creating the network namespace", "id-map", "setgroups", "setgid", "setuid", "descriptors", "exec"};
  const char* what = msg[0] >= kNetns && msg[0] <= kExec ? kWhat[msg[0]] : "child";
  return Fail(Wrapped(what, msg[1]));
}

}  // namespace wm::sandbox
