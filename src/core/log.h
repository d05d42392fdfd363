#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/i18n.h"

namespace wm::log {

// The process log: "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error and to every
// extra sink. Thread-safe; each line is written whole.
void Print(std::string_view msg);

// A line in the reader's language: the format is an English message of the catalogue (the
// catalogue tools collect Printf's first argument), its placeholders checked at compile time.
template <class... Args>
void Printf(fmt::format_string<Args...> f, const Args&... args) {
  const fmt::string_view format = f;
  const std::string english(format.data(), format.size());
  Print(Trf(english.c_str(), args...));
}

// An extra destination for whole lines (prefix and line feed included), e.g. the daemon log.
// Returns an id for RemoveSink.
int AddSink(std::function<void(std::string_view line)> sink);
void RemoveSink(int id);
// Tests silence standard error with this.
void SetStderr(bool on);

}  // namespace wm::log
