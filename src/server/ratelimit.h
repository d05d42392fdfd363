#pragma once
// Request budgets per key (a device, or a peer address before sign-in): a token bucket that holds
// a minute's worth of requests and refills continuously. Time comes from the caller.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wm::server {

class RateLimiter {
 public:
  // per_minute <= 0: no limit.
  explicit RateLimiter(int64_t per_minute) : per_minute_(per_minute) {}
  // Takes one request from key's budget at now; false when it is spent.
  bool Allow(const std::string& key, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  const int64_t per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;     // guarded by mu_
  std::chrono::steady_clock::time_point last_prune_{};  // guarded by mu_
};

}  // namespace wm::server
