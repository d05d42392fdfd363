#pragma once
// The engine's confinement. The daemon starts the engine through the hidden "__engine-sandbox"
// command: a fresh process (in its own network namespace and as "nobody" where the daemon may do
// so) that sets no-new-privileges, restricts its file-system access with Landlock, installs a
// seccomp filter against network sockets, and replaces itself with the engine.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wm::sandbox {

// The model reaches the engine as this descriptor, named "/proc/self/fd/3".
inline constexpr int kModelFd = 3;
inline constexpr const char* kModelPath = "/proc/self/fd/3";
inline constexpr const char* kCommand = "__engine-sandbox";

struct HelperArgs {
  std::string engine;
  std::string model;
  std::string key_file;  // optional
  std::string socket;
  std::vector<std::string> engine_args;
};

// The arguments after "__engine-sandbox".
Result<HelperArgs> ParseHelperArgs(const std::vector<std::string>& args);
// The helper's argument list, "__engine-sandbox" first (the key file only when set).
std::vector<std::string> HelperArgv(const HelperArgs& a);

// Never returns on success: the process has become the engine.
Error RunSandboxHelper(const std::vector<std::string>& args);

// ---- Privilege drop ----

enum class PrivDropMode { kAuto, kOff, kStrict };
// WYVERNMOAT_ENGINE_PRIVDROP, trimmed and lower-cased.
PrivDropMode ParsePrivDropMode(std::string_view value);

// What the drop decision depends on.
struct Rights {
  uid_t euid = 0;
  bool can_drop = false;   // CAP_CHOWN, CAP_SETUID and CAP_SETGID effective
  bool sys_admin = false;  // CAP_SYS_ADMIN effective (a new network namespace)
};
Rights CurrentRights();

Result<bool> ShouldDropEnginePrivileges(PrivDropMode mode, const Rights& r);
// From the environment and this process.
Result<bool> ShouldDropEnginePrivileges();

struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// User and group numbers as decimal texts, as the user database gives them.
Result<Credential> ParseEngineCredential(std::string_view uid, std::string_view gid);
// "nobody" from the user database, else 65534/65534.
Result<Credential> NobodyEngineCredential();
// When the drop applies, gives path (not a symbolic link at its end) to "nobody"; else nothing.
Status ChownEngineUser(const std::string& path);

// The start-up notice for the daemon log (empty when there is nothing to say).
Result<std::string> EnginePrivDropStartupNotice(PrivDropMode mode, const Rights& r);
Result<std::string> EnginePrivDropStartupNotice();

// ---- Landlock and seccomp ----

// The kernel's Landlock ABI version, 0 without Landlock.
int LandlockABI();
// Fails with the refusal message when the kernel has no Landlock.
Status SandboxAvailable();

namespace landlock {
// Access rights, as the kernel numbers them.
inline constexpr uint64_t kExecute = 1ull << 0, kWriteFile = 1ull << 1, kReadFile = 1ull << 2,
                          kReadDir = 1ull << 3, kRemoveDir = 1ull << 4, kRemoveFile = 1ull << 5,
                          kMakeChar = 1ull << 6, kMakeDir = 1ull << 7, kMakeReg = 1ull << 8,
                          kMakeSock = 1ull << 9, kMakeFifo = 1ull << 10, kMakeBlock = 1ull << 11,
                          kMakeSym = 1ull << 12, kRefer = 1ull << 13, kTruncate = 1ull << 14,
                          kIoctlDev = 1ull << 15;
inline constexpr uint64_t kBindTCP = 1ull << 0, kConnectTCP = 1ull << 1;
inline constexpr uint64_t kScopeAbstractUnix = 1ull << 0, kScopeSignal = 1ull << 1;
}  // namespace landlock

// The ruleset for a kernel of the given ABI version (> 0): everything that version can restrict.
struct Ruleset {
  uint64_t handled_fs = 0;
  uint64_t handled_net = 0;
  uint64_t scoped = 0;
  size_t attr_size = 0;  // the attribute record as long as this version knows it
};
Ruleset RulesetFor(int abi);

struct Rule {
  std::string path;
  uint64_t access = 0;
};
// The paths the engine may use, and how.
std::vector<Rule> RulesFor(const HelperArgs& a);

// Sets no-new-privileges and installs the network filter on the calling thread: IPv4, IPv6 and
// every other family but Unix fail with EACCES, as do Unix sockets other than streams, connect,
// io_uring_setup and x32 calls; a call of another architecture kills the process.
Status InstallNetworkFilter();

// ---- Starting the helper ----

// Where the daemon runs as root, the engine starts in a network namespace of its own, before any
// drop: no interface and none of the host's abstract sockets, while its socket file still works.
enum class NetNs {
  kNone,
  kNet,      // made directly (CAP_SYS_ADMIN)
  kUserNet,  // with a user namespace that maps root and the engine user onto themselves; where
             // user namespaces are refused, none
};
NetNs NetNsFor(const Rights& r);

struct Spawn {
  std::string self;                // this program's executable
  std::vector<std::string> argv;   // HelperArgv(...)
  int model_fd = -1;               // becomes descriptor 3
  int stderr_fd = -1;              // -1: /dev/null; standard input and output are /dev/null
  std::optional<Credential> drop;  // start as this user and group
  NetNs netns = NetNs::kNone;
};

// Starts the helper in a process group of its own, with no other descriptor and no signal
// blocked. Fails when the process could not be set up (the caller says "start: " in front); the
// helper's own errors go to stderr_fd.
Result<pid_t> SpawnHelper(const Spawn& s);

}  // namespace wm::sandbox
