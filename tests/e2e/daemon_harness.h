#pragma once
// The real "wyvernmoat daemon" as a child process in a private directory layout, plus the probes
// the hostile-input tests share: an inotify guard that sees any touch of files the daemon must
// leave alone, and readers of what the daemon recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/sha256.h"
#include "daemon/product.h"
#include "fakes/http_server.h"
#include "fakes/signer.h"
#include "fakes/tls_cert.h"
#include "protect/vault.h"
#include "testutil.h"

namespace wm::test {

// Data, configuration and home directories below one temporary directory, set up the way an
// enrolled private-mode device has them.
class DaemonLayout {
 public:
  explicit DaemonLayout(std::string base) : base_(std::move(base)) {
    for (const char* d : {"data", "etc", "home"}) MkdirAll(base_ + "/" + d);
    WriteFile(Data("credentials"), R"({"appId":"x","refreshToken":"y"})", 0600);
    WriteFile(Data("devicemode"), "private", 0600);
  }

  std::string Data(std::string_view rel = "") const { return fs::Join(base_ + "/data", rel); }
  std::string Etc(std::string_view rel = "") const { return fs::Join(base_ + "/etc", rel); }
  std::string Vault(std::string_view rel = "") const { return fs::Join(Data("vault"), rel); }
  std::string Log() const { return base_ + "/daemon.stderr"; }
  std::string Home(std::string_view rel = "") const { return fs::Join(base_ + "/home", rel); }

  // Protects the given paths, written into the configuration exactly as given.
  void Protect(const std::vector<std::string>& paths) const {
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "\"" : ",\"") + p + "\"";
    WriteFile(Data("config.cache.json"),
              R"({"profiles":[{"name":"demo","paths":[)" + list +
                  R"(]}],"thresholds":{"danger_block":0.7,"danger_safe":0.3}})",
              0600);
  }

  std::map<std::string, std::string> Env() const {
    auto env = extra_env_;
    env.insert(
        {{"WYVERNMOAT_DATA_DIR", Data()}, {"WYVERNMOAT_CONFIG_DIR", Etc()}, {"HOME", base_ + "/home"}});
    return env;
  }
  // One more variable for the daemons started from now on.
  void SetEnv(const std::string& key, const std::string& value) { extra_env_[key] = value; }

  std::string SnapshotPath(const std::string& file) const { return Vault("snapshots/" + Sha256Hex(file)); }
  std::string VerdictPath(const std::string& file) const { return Vault("verdicts/" + Sha256Hex(file)); }
  std::optional<std::string> Snapshot(const std::string& file) const {
    return ReadIfExists(SnapshotPath(file));
  }

  // Every audit entry so far; a log that does not read is a test failure.
  std::vector<vault::AuditEntry> Audit() const {
    auto v = vault::Vault::Open(Vault());
    if (!v) return {};
    auto all = v->AuditEntries();
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<vault::AuditEntry>{};
  }
  size_t AuditCount(const std::string& action, const std::string& path) const {
    size_t n = 0;
    for (const auto& e : Audit()) n += e.Action == action && e.Path == path;
    return n;
  }

  static std::optional<std::string> ReadIfExists(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return ReadFile(path);
  }

 private:
  std::string base_;
  std::map<std::string, std::string> extra_env_;
};

// One daemon process; killed at destruction if still running.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() {
    if (pid_ > 0) Kill();
  }

  // Standard output and error are appended to the layout's log file. args: the command after the
  // program's name; prefix: a program and its arguments that run it (setpriv, to take a capability).
  void Start(const DaemonLayout& layout, std::vector<std::string> args = {"daemon"},
             std::vector<std::string> prefix = {}) {
    ASSERT_LT(pid_, 0) << "daemon already running";
    std::vector<std::string> envs;
    auto add = layout.Env();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!add.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : add) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = std::move(prefix);
    argv_s.push_back(Binary());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string prog = argv_s[0];
    int out = ::open(layout.Log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out);
    ASSERT_EQ(rc, 0) << "spawn " << prog;
  }

  bool Alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM and the exit status; -1 (after a SIGKILL) when it does not end within the timeout.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!Alive()) return status_;
    ::kill(pid_, SIGTERM);
    if (!WaitFor([&] { return !Alive(); }, timeout)) {
      Kill();
      return -1;
    }
    return status_;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Reports every inotify event on files and directories the daemon must neither read nor
// write. Directory listings (an open of a watched directory itself) can be allowed separately.
class TouchGuard {
 public:
  TouchGuard() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~TouchGuard() { ::close(fd_); }
  TouchGuard(const TouchGuard&) = delete;
  TouchGuard& operator=(const TouchGuard&) = delete;

  // A directory (every entry in it) or a single file; a path that is a symbolic link is watched
  // itself, not its target.
  void Watch(const std::string& path, bool allow_listing = false) {
    int wd = inotify_add_watch(fd_, path.c_str(), kMask | IN_DONT_FOLLOW);
    ASSERT_GE(wd, 0) << path;
    names_[wd] = {path, allow_listing};
  }

  // The events since the last call, as "path: kind" lines.
  std::vector<std::string> Touches() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_IGNORED) continue;
        auto it = names_.find(ev->wd);
        if (it == names_.end()) continue;
        const bool self = ev->len == 0;
        if (self && it->second.allow_listing && (ev->mask & IN_ISDIR) &&
            (ev->mask & (IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE)))
          continue;
        out.push_back(it->second.path + (self ? "" : "/" + std::string(ev->name)) + ": " + Kind(ev->mask));
      }
    }
    return out;
  }

 private:
  static constexpr uint32_t kMask = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_CLOSE_NOWRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF;
  static std::string Kind(uint32_t m) {
    std::string k;
    const std::pair<uint32_t, const char*> kinds[] = {
        {IN_OPEN, "open"},           {IN_ACCESS, "read"},        {IN_MODIFY, "write"},
        {IN_ATTRIB, "attrib"},       {IN_CREATE, "create"},      {IN_DELETE, "delete"},
        {IN_MOVED_FROM, "move"},     {IN_MOVED_TO, "move"},      {IN_CLOSE_WRITE, "close-write"},
        {IN_CLOSE_NOWRITE, "close"}, {IN_DELETE_SELF, "delete"}, {IN_MOVE_SELF, "move"}};
    for (auto [bit, name] : kinds)
      if (m & bit) k += std::string(k.empty() ? "" : "|") + name;
    return k;
  }
  struct Named {
    std::string path;
    bool allow_listing;
  };
  int fd_;
  std::map<int, Named> names_;
};

// Every regular file below dir whose bytes contain needle.
inline std::vector<std::string> FilesContaining(const std::string& dir, std::string_view needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (ReadFile(it->path().string()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// Puts content at path in one step (written beside it in `staging`, then renamed), so the daemon
// never sees a half-written file.
inline void Place(const std::string& staging, const std::string& path, std::string_view content) {
  std::string tmp = staging + "/" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  WriteFile(tmp, content);
  std::filesystem::rename(tmp, path);
}

// An on-premises evaluation server for the daemon ("onprem.json" in the configuration
// directory; the daemon has no local model, so every verdict comes from here). The verdict
// follows markers in the sent change: "EVIL" is dangerous, "SAFE" harmless, anything else
// uncertain; "EMPTY" gets the reply "{}" (no danger at all). A change that says "HOLD" is
// answered only after Release().
class FakeEvaluator {
 public:
  explicit FakeEvaluator(const DaemonLayout& layout) {
    const TestCert& cert = SharedCert("server");
    server_ = std::make_unique<FakeServer>([this](const Received& r) { return Answer(r); },
                                           TlsSetup{cert.cert_pem, cert.key_pem});
    WriteFile(layout.Etc("onprem.json"),
              R"({"url":")" + server_->url() + R"(/v1/evaluate","tlsPinSha256":")" + cert.sha256_hex +
                  R"(","dualPolicy":"backstop"})",
              0600);
  }
  ~FakeEvaluator() {
    Release();
    server_.reset();
  }

  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // While down, every request fails with 503.
  void SetDown(bool down) { down_ = down; }
  // While fooled, every change is called harmless (danger 0), whatever it says: what the
  // model-free layers catch alone.
  void SetFooled(bool fooled) { fooled_ = fooled; }
  // Every request so far, in order.
  std::vector<Received> Seen() const { return server_->recorder().All(); }
  // Every verdict from now on takes this long: a slow evaluator.
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  // Holds the next "HOLD" change again until Release().
  void Hold() {
    std::lock_guard l(mu_);
    released_ = false;
  }
  // Blocks until n requests have arrived.
  void WaitForRequests(size_t n) const { server_->recorder().WaitFor(n); }
  size_t Requests() const { return server_->recorder().Count(); }

 private:
  Reply Answer(const Received& r) {
    if (down_) return Reply{.status = 503, .body = "{}"};
    if (int64_t ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (fooled_) return Reply{.body = R"({"danger":0,"reasoning":"fake verdict: harmless","category":"benign"})"};
    if (r.body.find("HOLD") != std::string::npos) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return released_; });
    }
    if (r.body.find("EMPTY") != std::string::npos) return Reply{.body = "{}"};
    const bool evil = r.body.find("EVIL") != std::string::npos;
    const bool safe = r.body.find("SAFE") != std::string::npos;
    std::string danger = evil ? "0.95" : safe ? "0.1" : "0.5";
    return Reply{.body = R"({"danger":)" + danger + R"(,"reasoning":"fake verdict","category":")" +
                         (evil ? "test-attack" : "") + R"("})"};
  }

  std::unique_ptr<FakeServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  std::atomic<bool> down_{false};
  std::atomic<bool> fooled_{false};
  std::atomic<int64_t> delay_ms_{0};
};

// The running version with its last digit raised or lowered: the same length, so it can be
// patched into a copy of the executable.
inline std::string Bumped(int delta) {
  std::string v = product::Version();
  v.back() = static_cast<char>(v.back() + delta);
  return v;
}

// The executable with its version text replaced by another of the same length (everywhere it
// appears: the debug information holds a copy).
inline std::string PatchedBinary(const std::string& version) {
  std::string bin = test::ReadFile(test::Binary());
  const std::string from = std::string("wyvernmoat-version=") + product::Version();
  EXPECT_EQ(version.size(), std::string(product::Version()).size());
  size_t found = 0;
  for (size_t at = 0; (at = bin.find(from, at)) != std::string::npos; at += from.size(), ++found)
    bin.replace(at + from.size() - version.size(), version.size(), version);
  EXPECT_GT(found, 0u);
  return bin;
}

// What a provisioned installation leaves in the data directory: the engine with its manifest signed
// by the test build's release key, and the model.
inline void ProvisionLocalModel(const DaemonLayout& layout, const std::string& engine_bytes, const std::string& model) {
  const std::string engine = layout.Data("tavrin-engine");
  WriteFile(engine, engine_bytes, 0755);
  const std::string m = R"({"sha256":")" + Sha256Hex(engine_bytes) + R"(","platform":"linux","arch":"amd64","asset":"engine"})";
  Json cached = Json::object();
  cached["engineManifest"] = m;
  cached["engineSig"] = Signer::Release().DetachedSig(m);
  WriteFile(engine + ".manifest.json", DumpJSON(cached), 0644);
  WriteFile(layout.Data("model.gguf"), model, 0640);
}

}  // namespace wm::test
