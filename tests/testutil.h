#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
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

class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1740787200))
      : now_(t) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  void Advance(std::chrono::system_clock::duration d) { now_ += d; }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace wm::test

namespace wm::test {
// Polls pred every 5 ms until it holds or the timeout passes; returns its last answer. For
// conditions produced by another task that the test cannot wait on directly.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
}  // namespace wm::test
