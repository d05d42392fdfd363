/*
 * Refills a key's bucket for the time since its last request, then takes one token, under one
 * mutex.
 */
#include "server/ratelimit.h"

#include <algorithm>

namespace wm::server {

bool RateLimiter::Allow(const std::string& key, std::chrono::steady_clock::time_point now) {
  if (per_minute_ <= 0) return true;
  const double cap = static_cast<double>(per_minute_);
  std::lock_guard l(mu_);
  // Buckets that refilled completely carry no state worth keeping.
  if (now - last_prune_ > std::chrono::minutes(5)) {
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at > std::chrono::minutes(1); });
    last_prune_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{cap, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double secs = std::chrono::duration<double>(now - b.at).count();
    // At 120 per minute, 3 s add 6 tokens, up to cap; a now earlier than b.at adds none.
    b.tokens = std::min(cap, b.tokens + std::max(0.0, secs) * cap / 60.0);
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace wm::server
