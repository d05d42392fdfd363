/*
 * Supplies the system wall clock as one shared, stateless object, created on first use.
 */
#include "core/clock.h"

namespace wm {
namespace {
class Real : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const Real c;
  return c;
}

}  // namespace wm
