#pragma once
// The engine process: started on demand through the sandbox helper, spoken to over a private Unix
// socket with a key made for each start, proven genuine by a challenge, and stopped by its process
// group.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/http.h"
#include "core/mutex.h"

namespace wm::eval {

// Where the model comes from and where the key file and socket directory go.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual std::string KeyDir() const = 0;
  // The open model, read-only.
  virtual Result<Fd> Provide() = 0;
};

// A model file pinned by its SHA-256; the key directory is the file's directory.
class PlaintextModelProvider : public ModelProvider {
 public:
  PlaintextModelProvider(std::string model_path, std::string model_sha)
      : path_(std::move(model_path)), sha_(std::move(model_sha)) {}
  std::string KeyDir() const override;
  Result<Fd> Provide() override;

 private:
  std::string path_, sha_;
};

// Keeps the last max bytes written; writing never fails. Safe for concurrent use.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view data);
  std::string String() const;
  void Reset();

 private:
  const size_t max_;
  mutable Mutex mu_;
  std::string buf_ WM_GUARDED_BY(mu_);
};

class Sidecar {
 public:
  virtual ~Sidecar() = default;
  virtual std::string APIKey() const = 0;
  virtual std::string BaseURL() const = 0;
  virtual void Close() = 0;
  // For evaluations, shared by the requests in flight.
  virtual std::shared_ptr<const http::Client> HTTPClient() const = 0;
  virtual bool Healthy(const Context& ctx) const = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

struct SidecarOptions {
  std::string engine_path;
  // This program's executable, which holds the sandbox helper; empty: the running one.
  std::string self;
  std::chrono::milliseconds health_timeout{60000};
  std::chrono::milliseconds socket_timeout{5000};
  // Engine threads; 0: the usable processors, clamped to 1..8.
  int threads = 0;
  // When set, every start first checks the engine's bytes against this SHA-256 (a locally pinned
  // engine, which nothing else re-verifies).
  std::string engine_sha;
};

// REQUIRES: Start, Stop and Close are called by one caller at a time (the manager's lock).
class ExecSidecar : public Sidecar {
 public:
  static constexpr size_t kMaxSocketPath = 100;
  static constexpr size_t kStderrMax = 8192;
  static constexpr size_t kChallengeReplyMax = 65536;

  ExecSidecar(SidecarOptions opts, std::unique_ptr<ModelProvider> provider);
  ~ExecSidecar() override;

  std::string APIKey() const override;
  std::string BaseURL() const override;
  void Close() override;
  std::shared_ptr<const http::Client> HTTPClient() const override;
  bool Healthy(const Context& ctx) const override;
  Status Start(const Context& ctx) override;
  Status Stop() override;

  // The engine's process id while one runs, else -1 (tests).
  pid_t pid() const { return pid_; }

 private:
  Result<std::string> ChooseSocket(const std::string& key_dir);
  Status WriteKeyFile(const std::string& path, const std::string& key);
  Status SecureSocket(const Context& ctx);
  Status Challenge(const Context& ctx) const;
  bool WaitHealthy(const Context& ctx);
  void ReapStderr();

  const SidecarOptions opts_;
  std::unique_ptr<ModelProvider> provider_;
  Fd model_;  // from the first successful start until Close

  mutable Mutex mu_;  // the values Evaluate reads while the manager starts or stops
  std::string base_url_ WM_GUARDED_BY(mu_);
  std::string api_key_ WM_GUARDED_BY(mu_);
  std::shared_ptr<const http::Client> client_ WM_GUARDED_BY(mu_);  // evaluations
  std::shared_ptr<const http::Client> probe_client_;               // health and challenge, 5 s

  std::string socket_path_;
  std::string key_file_;
  pid_t pid_ = -1;
  bool exited_ = false;  // reaped while waiting for health
  BoundedBuffer stderr_{kStderrMax};
  int stderr_read_ = -1;
  std::atomic<bool> stderr_stop_{false};
  std::thread stderr_thread_;
};

}  // namespace wm::eval
