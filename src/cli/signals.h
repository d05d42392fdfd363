#pragma once

#include <memory>

#include "core/context.h"

namespace wm::cli {

// Cancels a context when the process receives SIGINT or SIGTERM. Destroying it releases the
// binding and restores the default dispositions.
class SignalBinding {
 public:
  explicit SignalBinding(Context ctx);
  ~SignalBinding();
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm::cli
