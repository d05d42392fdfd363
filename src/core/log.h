#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace wm::log {

// The process log: "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error and to every
// extra sink. Thread-safe; each line is written whole.
void Print(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// An extra destination for whole lines (prefix and line feed included), e.g. the daemon log.
// Returns an id for RemoveSink.
int AddSink(std::function<void(std::string_view line)> sink);
void RemoveSink(int id);
// Tests silence standard error with this.
void SetStderr(bool on);

}  // namespace wm::log
