#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace wm {

// Cancellation and deadline, passed by value. Cancelling a context cancels every context derived
// from it; a child's deadline is never later than its parent's.
// Thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  void Cancel() const;
  // Cancelled, or the deadline has passed.
  bool Done() const;
  // "context canceled" / "context deadline exceeded"; an empty error while not done.
  Error Err() const;
  std::optional<Clock::time_point> deadline() const;
  std::stop_token token() const;

  // Waits for d or until done; false when the context ended the wait.
  bool SleepFor(Clock::duration d) const;
  // Waits until done (or the deadline).
  void Wait() const;

  // Runs fn once when the context is cancelled (not on a plain deadline; waits handle that).
  // The callback is unregistered when the returned handle is destroyed.
  class Callback;
  std::unique_ptr<Callback> OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Callback {
 public:
  virtual ~Callback() = default;
};

}  // namespace wm
