#include "protect/watcher.h"

namespace wm::watcher {

std::unique_ptr<FSNotify> New() { return std::make_unique<FSNotify>(); }

std::unique_ptr<FSNotify> NewWithDebounce(std::chrono::nanoseconds debounce) {
  return std::make_unique<FSNotify>(debounce);
}

}  // namespace wm::watcher
