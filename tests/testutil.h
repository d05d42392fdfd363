#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace wm::test {

// A fresh directory under TMPDIR, removed with everything in it at destruction. Its path is
// canonical, so it can be compared with what the program resolves.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content, int mode = 0644);
std::string ReadFile(const std::string& path);
void MkdirAll(const std::string& path);
void RemoveAll(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the program with args (argv[0] excluded), the given variables added to (or, with an
// empty value, removed from) the environment, and stdin fed from `input`.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const std::string& input = {});
// The wyvernmoat binary built beside the tests.
std::string Binary();

// A program running in the background (the daemon), its output collected while it runs. The
// destructor kills it if it still runs.
class Daemon {
 public:
  // Starts program with args and env as for Run; stdin is /dev/null.
  Daemon(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const;
  // Standard error (and output) so far.
  std::string err() const;
  std::string out() const;
  // Waits until standard error contains needle; false when the timeout passes or the program
  // ended without writing it.
  bool WaitForErr(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends SIGTERM and waits for the exit; after `timeout` it kills. Returns the exit status, or
  // 128 + signal. Later calls return the same status.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the program to end by itself (killing it after timeout); the status as for Stop.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(
      std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1740787200))
      : now_(t) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  void Advance(std::chrono::system_clock::duration d) { now_ += d; }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace wm::test

namespace wm::test {
// Captures the process log (and silences standard error) for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  // Lines containing needle.
  size_t Count(std::string_view needle);

 private:
  int id_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls pred every 5 ms until it holds or the timeout passes; returns its last answer. For
// conditions produced by another task that the test cannot wait on directly.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
}  // namespace wm::test
