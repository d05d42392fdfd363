/*
 * Runs a local engine as a child process and proves it before use. Start opens the model, picks a
 * socket path, writes a fresh key to a file and spawns the sandbox helper; it then polls for
 * health, narrows the socket's rights and sends test requests with wrong and right keys. A failure
 * at one of these steps undoes what that start set up. The URL, key and evaluation client sit
 * behind one mutex, so that requests can copy them while a start or stop runs. Stop ends the
 * process but keeps the model open for the next Start; Close releases it too.
 */
#include "eval/sidecar.h"
#include "core/i18n.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "eval/enginepin.h"
#include "eval/localmodel.h"
#include "eval/provision.h"
#include "eval/sandbox.h"

namespace wm::eval {
namespace {

constexpr const char* kChallengeBody = R"({"messages":[{"role":"user","content":"ping"}],"n_predict":1})";
constexpr const char* kNearMissSuffix = "-x";
// Stands in for a random wrong key when randomness fails. It is not 64 hex digits long, so it can
// never equal a key made by Start.
constexpr const char* kPlaceholderKey = "wm-probe-placeholder-key";
constexpr auto kProbeDeadline = std::chrono::seconds(10);
constexpr auto kProbeClientTimeout = std::chrono::seconds(5);
// The first second is polled closely: an engine is usually up within 150 ms.
constexpr auto kFastPoll = std::chrono::milliseconds(10);
constexpr auto kFastPollFor = std::chrono::seconds(1);
constexpr auto kSlowPoll = std::chrono::milliseconds(250);

Error Errno(std::string_view prefix, std::string_view op, const std::string& path, int err) {
  return Error::Wrap(prefix, Error::FromErrno(op, path, err));
}

// A positive setting is taken as it is, without the upper limit. Otherwise the affinity mask
// overrides the count of online processors, as the process may be confined to fewer: 2 allowed out
// of 16 gives 2, and 12 allowed gives 8. A failed sysconf leaves -1, which the clamp turns into 1.
int Threads(int configured) {
  if (configured > 0) return configured;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return static_cast<int>(std::clamp<long>(n, 1, 8));
}

std::string Self(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Makes the path absolute and free of links. It fails when the path does not exist, so callers
// must create the file or directory first.
Result<std::string> Resolve(const std::string& path, std::string_view what) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return Fail(Error::Wrap(what, Error(ec.message() + ": " + path, ec)));
  return p.string();
}

// A uniform draw below n from the cryptographic source; nullopt when none could be had.
std::optional<size_t> RandomBelow(size_t n) {
  std::string hex = RandomHex(8);
  if (hex.size() != 16) return std::nullopt;
  uint64_t v = std::stoull(hex, nullptr, 16);
  // The limit is a multiple of n, and draws at or above it are thrown away, since a plain
  // remainder would favour small results. For n = 6, UINT64_MAX % 6 is 3, so the top four values
  // are redrawn and each remainder from 0 to 5 is equally likely. n must not be 0.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (v >= limit) {
    hex = RandomHex(8);
    if (hex.size() != 16) return std::nullopt;
    v = std::stoull(hex, nullptr, 16);
  }
  return static_cast<size_t>(v % n);
}

}  // namespace

std::string PlaintextModelProvider::KeyDir() const { return fs::Dir(path_); }

Result<Fd> PlaintextModelProvider::Provide() {
  if (auto st = VerifyModelHash(path_, sha_); !st) return Fail(st.error());
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Errno("analysis engine: opening the model", "open", path_, errno));
  // The file may have been swapped between the hash and the open: the open file is what runs.
  if (auto st = VerifyModelHashFd(fd.get(), path_, sha_); !st) return Fail(st.error());
  return fd;
}

size_t BoundedBuffer::Write(std::string_view data) {
  MutexLock l(mu_);
  buf_.append(data);
  // Drops the oldest bytes once the limit is passed: with a limit of 8192, 8000 bytes held and 300
  // written, the first 108 go. The full input length is still returned, so a writer never sees a
  // short write.
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  return data.size();
}

std::string BoundedBuffer::String() const {
  MutexLock l(mu_);
  return buf_;
}

void BoundedBuffer::Reset() {
  MutexLock l(mu_);
  buf_.clear();
}

ExecSidecar::ExecSidecar(SidecarOptions opts, std::unique_ptr<ModelProvider> provider)
    : opts_(std::move(opts)), provider_(std::move(provider)) {
  http::Options o;
  o.timeout = kProbeClientTimeout;
  o.max_body = kChallengeReplyMax;
  probe_client_ = std::make_shared<const http::Client>(o);
}

// The reader thread must be joined before its std::thread member is destroyed, or the program
// would terminate; Close does this through Stop.
ExecSidecar::~ExecSidecar() { Close(); }

std::string ExecSidecar::APIKey() const {
  MutexLock l(mu_);
  return api_key_;
}

std::string ExecSidecar::BaseURL() const {
  MutexLock l(mu_);
  return base_url_;
}

std::shared_ptr<const http::Client> ExecSidecar::HTTPClient() const {
  MutexLock l(mu_);
  return client_;
}

// Copies the URL and key under the lock and sends the request after releasing it, so a slow engine
// does not block the other readers. A 200 only shows that something answers on the socket;
// Challenge is what tests how it treats keys.
bool ExecSidecar::Healthy(const Context& ctx) const {
  std::string base, key;
  {
    MutexLock l(mu_);
    base = base_url_;
    key = api_key_;
  }
  if (base.empty() || pid_ < 0) return false;
  http::Request req;
  req.url = base + "/health";
  req.headers.emplace_back("Authorization", "Bearer " + key);
  auto r = probe_client_->Do(ctx, req);
  return r && r->status == 200;
}

Result<std::string> ExecSidecar::ChooseSocket(const std::string& key_dir) {
  const std::string dir = fs::Join(key_dir, "esock");
  if (auto st = fs::MkdirAll(dir, 0700); !st)
    return Fail(Error::Wrap("analysis engine: creating the socket directory", st.error()));
  // The mode passed to mkdir is cut by the umask and does not apply to a directory that already
  // exists, so it is set again here.
  if (::chmod(dir.c_str(), 0700) != 0)
    return Fail(Errno("analysis engine: socket directory chmod", "chmod", dir, errno));
  if (auto st = sandbox::ChownEngineUser(dir); !st)
    return Fail(Error::Wrap("analysis engine: socket directory chown", st.error()));
  std::string name = RandomHex(16);
  if (name.size() != 32) return Fail("analysis engine: making the socket name: no randomness");
  std::string path = fs::Join(dir, "engine-" + name + ".sock");
  // The directory and file names add 51 characters to key_dir: 7 for "/esock/" and 44 for
  // "engine-", 32 hex digits and ".sock". A key_dir of up to 49 characters therefore fits the
  // limit of 100. Linux itself allows 108 bytes for a socket address path.
  if (path.size() > kMaxSocketPath) {
    return Fail(fmt::format("analysis engine: socket path too long ({} > {} bytes): {}", path.size(),
                            kMaxSocketPath, path),
                Errc::kInvalid);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Errno("analysis engine: removing the old socket file", "remove", path, errno));
  return path;
}

Status ExecSidecar::WriteKeyFile(const std::string& path, const std::string& key) {
  const std::string prefix = "analysis engine: API key file: ";
  // Never through a link, never into a file someone else prepared.
  ::unlink(path.c_str());
  // With O_EXCL the open fails if the name still exists, whether the unlink above failed or
  // something took the name since. The key is thus written only to a file created by this call.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Errno(prefix + "writing", "open", path, errno));
  std::string line = key + "\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return Fail(Errno(prefix + "writing", "write", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(Errno(prefix + "sync", "sync", path, errno));
  if (::fchmod(fd.get(), 0600) != 0) return Fail(Errno(prefix + "chmod", "chmod", path, errno));
  // The descriptor is released from its owner first, so that a close error can be reported and the
  // descriptor is not closed twice.
  if (::close(fd.release()) != 0) return Fail(Errno(prefix + "closing", "close", path, errno));
  if (auto st = sandbox::ChownEngineUser(path); !st) return Fail(st.error());
  return Ok();
}

// Waits for the socket file, then restricts it to its owner. Only a missing file is retried, every
// 20 ms; other errors end the wait at once. The deadline is tested after an attempt, so even a
// zero timeout looks once.
Status ExecSidecar::SecureSocket(const Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.socket_timeout;
  for (;;) {
    // The directory belongs to the engine user: the name is looked at once, without following a
    // link, and everything after goes through that handle.
    Fd fd(::open(socket_path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return Fail(Errno("analysis engine: checking the socket file", "stat", socket_path_, errno));
      if (!S_ISSOCK(st.st_mode))
        return Fail("analysis engine: checking the socket file: " + socket_path_ + " is not a socket",
                    Errc::kNotRegular);
      // An O_PATH handle cannot be used with fchmod, so the mode is changed through its /proc
      // link. This reaches the inode checked above even if the name now points elsewhere.
      std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
      if (::chmod(proc.c_str(), 0600) != 0)
        return Fail(Errno("analysis engine: socket chmod 0600", "chmod", socket_path_, errno));
      auto drop = sandbox::ShouldDropEnginePrivileges();
      if (drop && *drop) {
        auto cred = sandbox::NobodyEngineCredential();
        if (!cred) return Fail(cred.error());
        // The empty path with AT_EMPTY_PATH applies the change to the open handle itself, again
        // without a second lookup of the name.
        if (::fchownat(fd.get(), "", cred->uid, cred->gid, AT_EMPTY_PATH) != 0)
          return Fail(Errno("analysis engine: chown to nobody", "lchown", socket_path_, errno));
      }
      return Ok();
    }
    if (errno != ENOENT)
      return Fail(Errno("analysis engine: checking the socket file", "stat", socket_path_, errno));
    if (std::chrono::steady_clock::now() >= deadline || ctx.Done()) {
      return Fail(fmt::format("analysis engine: the socket file {} did not appear within {}", socket_path_,
                              FormatDuration(opts_.socket_timeout)));
    }
    ctx.SleepFor(std::chrono::milliseconds(20));
  }
}

// Sends eight requests: one without a key, one with the right key plus a suffix, five with random
// keys and one with the right key. A server that accepts everything fails on a wrong key, and one
// that refuses everything fails on the right one. The first unexpected status or transport error
// ends the check.
Status ExecSidecar::Challenge(const Context& ctx) const {
  struct Probe {
    std::optional<std::string> key;
    int want;
  };
  std::string key = APIKey(), base = BaseURL();
  auto fresh = [] {
    std::string k = RandomHex(32);
    return k.size() == 64 ? k : std::string(kPlaceholderKey);
  };
  std::array<Probe, 8> probes = {Probe{std::nullopt, 401}, Probe{key + kNearMissSuffix, 401},
                                 Probe{fresh(), 401},      Probe{fresh(), 401},
                                 Probe{fresh(), 401},      Probe{fresh(), 401},
                                 Probe{fresh(), 401},      Probe{key, 200}};
  // A Fisher-Yates shuffle, so the right key has no fixed place in the sequence. If no random
  // number can be had, that swap is skipped and the probes are still all sent.
  for (size_t i = probes.size() - 1; i >= 1; --i) {
    if (auto j = RandomBelow(i + 1)) std::swap(probes[i], probes[*j]);
  }
  for (const auto& p : probes) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/v1/chat/completions";
    req.body = kChallengeBody;
    req.headers.emplace_back("Content-Type", "application/json");
    if (p.key) req.headers.emplace_back("Authorization", "Bearer " + *p.key);
    req.max_body = kChallengeReplyMax;
    auto r = probe_client_->Do(ctx.WithTimeout(kProbeDeadline), req);
    if (!r) return Fail(Error::Wrap("analysis engine: the challenge failed", r.error()));
    if (p.want == 401 && r->status != 401) {
      return Fail(fmt::format(
          "analysis engine: impostor (a wrong key was not refused with 401, status {})",
          r->status));
    }
    if (p.want == 200 && r->status != 200) {
      return Fail(fmt::format(
          "analysis engine: the right key was not accepted with 200 (status {}) — not a valid engine",
          r->status));
    }
  }
  return Ok();
}

bool ExecSidecar::WaitHealthy(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + opts_.health_timeout;
  for (;;) {
    if (Healthy(ctx)) return true;
    // An engine that already ended will not answer; no need to wait out the full time.
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is reaped now and its id may be reused, so Stop must neither signal that id
      // nor wait for it again.
      exited_ = true;
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Done()) return false;
    if (!ctx.SleepFor(now - start < kFastPollFor ? kFastPoll : kSlowPoll)) return false;
  }
}

// The thread is joined before the descriptor is closed, as it polls that descriptor by number and
// could otherwise read from an unrelated file that got the same number. Without a thread, as after
// a failed spawn, only the descriptor is closed.
void ExecSidecar::ReapStderr() {
  if (stderr_thread_.joinable()) {
    stderr_stop_ = true;
    stderr_thread_.join();
  }
  if (stderr_read_ >= 0) ::close(stderr_read_);
  stderr_read_ = -1;
  stderr_stop_ = false;
}

Status ExecSidecar::Start(const Context& ctx) {
  // Marks a model opened by this call. A failed start gives up only such a model; one kept from an
  // earlier start stays open.
  bool obtained = false;
  if (!model_) {
    auto m = provider_->Provide();
    if (!m) return Fail(m.error());
    model_ = std::move(*m);
    obtained = true;
  }
  bool key_written = false;
  // Undoes a partial start. With a child running, Stop does the whole cleanup; before the spawn,
  // or after Stop has already run, the files and shared values are cleared here.
  auto fail = [&](Error e) -> Status {
    if (pid_ > 0) {
      (void)Stop();
    } else {
      if (key_written) ::unlink(key_file_.c_str());
      if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
      key_file_.clear();
      MutexLock l(mu_);
      base_url_.clear();
      client_.reset();
    }
    if (obtained) model_.reset();
    return Fail(std::move(e));
  };
  const std::string key_dir = provider_->KeyDir();
  auto sock = ChooseSocket(key_dir);
  if (!sock) return fail(sock.error());
  socket_path_ = *sock;
  std::string key = RandomHex(32);
  if (key.size() != 64) return fail(Error("analysis engine: making the API key: no randomness"));
  {
    MutexLock l(mu_);
    // The host name is only a filler for well-formed URLs; the connection goes to the Unix socket
    // set in the client.
    base_url_ = "http://unix";
    api_key_ = key;
    client_ = NewEngineClient(socket_path_);
    // The client is const, so each start builds a new one with the same timeout and reply limit
    // but the new socket path.
    http::Options o = probe_client_->options();
    o.unix_socket = socket_path_;
    probe_client_ = std::make_shared<const http::Client>(o);
  }
  key_file_ = fs::Join(key_dir, "engine.apikey");
  if (auto st = WriteKeyFile(key_file_, key); !st) {
    ::unlink(key_file_.c_str());
    return fail(st.error());
  }
  key_written = true;

  // The command.
  if (auto st = sandbox::SandboxAvailable(); !st) return fail(st.error());
  auto engine = Resolve(opts_.engine_path, "analysis engine: resolving the engine path");
  if (!engine) return fail(engine.error());
  if (!opts_.engine_sha.empty())
    if (auto st = VerifyEngineHash(*engine, opts_.engine_sha); !st) return fail(st.error());
  auto key_real = Resolve(key_file_, "analysis engine: resolving the API key path");
  if (!key_real) return fail(key_real.error());
  // The socket does not exist until the engine binds it, so only its directory can be resolved;
  // the file name is joined on again below.
  auto sock_dir = Resolve(fs::Dir(socket_path_), "analysis engine: resolving the socket directory");
  if (!sock_dir) return fail(sock_dir.error());
  std::string self = Self(opts_.self);
  if (self.empty())
    return fail(Error("analysis engine: finding its own executable: /proc/self/exe is unreadable"));
  const std::string n = std::to_string(Threads(opts_.threads));
  sandbox::HelperArgs args{*engine,
                           sandbox::kModelPath,
                           *key_real,
                           fs::Join(*sock_dir, fs::Base(socket_path_)),
                           {"--host", socket_path_, "--ctx-size", "40960", "--threads", n, "--threads-batch",
                            n, "--no-webui", "--no-context-shift", "--api-key-file", key_file_}};
  sandbox::Spawn spawn;
  spawn.self = self;
  spawn.argv = sandbox::HelperArgv(args);
  spawn.model_fd = model_.get();
  const sandbox::Rights rights = sandbox::CurrentRights();
  auto drop = sandbox::ShouldDropEnginePrivileges();
  if (!drop) return fail(drop.error());
  if (*drop) {
    auto cred = sandbox::NobodyEngineCredential();
    if (!cred) return fail(cred.error());
    spawn.drop = *cred;
  }
  spawn.netns = sandbox::NetNsFor(rights);

  // Standard error into the bounded buffer, read on a task of its own.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail(Error::Wrap("analysis engine: start", Error::FromErrno("pipe", errno)));
  stderr_.Reset();
  stderr_read_ = pipe_fds[0];
  spawn.stderr_fd = pipe_fds[1];
  // The parent's write end is closed straight after the spawn, whether it worked or not. If it
  // stayed open, the reader would never see the end of the stream.
  auto pid = sandbox::SpawnHelper(spawn);
  ::close(pipe_fds[1]);
  if (!pid) {
    ReapStderr();
    return fail(Error::Wrap("analysis engine: start", pid.error()));
  }
  pid_ = *pid;
  // The stop flag is looked at only when poll reports nothing to read, so output already in the
  // pipe is collected before the thread ends. The 50 ms timeout bounds how long an idle reader
  // takes to notice the flag.
  stderr_thread_ = std::thread([this, fd = stderr_read_] {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          stderr_.Write(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        if (n == 0 || errno != EINTR) return;
      } else if (stderr_stop_) {
        return;
      }
    }
  });

  if (!WaitHealthy(ctx)) {
    (void)Stop();
    // The buffer is read only after Stop has joined the reader, so the tail includes the engine's
    // last output.
    std::string tail = std::string(TrimSpace(stderr_.String()));
    if (!tail.empty()) {
      log::Printf("analysis engine: the start failed (not healthy) — engine stderr (last {} B): {}",
                  tail.size(), tail);
      if (tail.find("server preset file") != std::string::npos) {
        log::Print(Tr("analysis engine: the engine cannot read /etc/llama.cpp/config.ini in the sandbox and "
                      "exits \u2014 remove or rename that file"));
      }
    } else {
      log::Print(Tr("analysis engine: the start failed (not healthy) \u2014 engine stderr empty (the process may "
                    "have been killed without output: seccomp/W^X/OOM)"));
    }
    return fail(Error("analysis engine: not healthy after the start"));
  }
  // From here the child is alive, so a failure in either check stops it through the fail helper.
  // The socket is restricted before the challenge is sent.
  if (auto st = SecureSocket(ctx); !st) return fail(st.error());
  if (auto st = Challenge(ctx); !st) return fail(st.error());
  // The accepted right key shows that the engine has loaded it, so the file is no longer needed. A
  // failed removal is logged and does not undo the start.
  if (::unlink(key_file_.c_str()) != 0) {
    log::Printf("analysis engine: the API key file could not be removed after the start: {}",
                Error::FromErrno("remove", key_file_, errno).message());
  }
  key_file_.clear();
  return Ok();
}

// Can be called again or without a running engine: each part is skipped when there is nothing to
// clean up. The model stays open, and the empty URL makes Healthy return false.
Status ExecSidecar::Stop() {
  if (!key_file_.empty()) {
    ::unlink(key_file_.c_str());
    key_file_.clear();
  }
  Status result = Ok();
  if (pid_ > 0) {
    if (!exited_) {
      // The group is asked to end while its leader is killed outright, so the wait below does not
      // depend on the leader obeying SIGTERM. An error is reported only if both signals fail.
      int rc1 = ::kill(-pid_, SIGTERM);
      int rc2 = ::kill(pid_, SIGKILL);
      if (rc1 != 0 && rc2 != 0) result = Fail(Error::FromErrno("kill", errno));
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      // Already reaped; whatever is left of its group goes too.
      ::kill(-pid_, SIGKILL);
    }
    ReapStderr();
    pid_ = -1;
    exited_ = false;
  }
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  MutexLock l(mu_);
  base_url_.clear();
  client_.reset();
  return result;
}

void ExecSidecar::Close() {
  (void)Stop();
  model_.reset();
}

}  // namespace wm::eval
