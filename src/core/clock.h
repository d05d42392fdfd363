#pragma once

#include <chrono>

namespace wm {

// Wall-clock time, injected wherever behaviour depends on it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The real clock; a process-wide instance that lives for ever.
const Clock& SystemClock();

}  // namespace wm
