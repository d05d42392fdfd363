#pragma once
// The management server's request decoders under fuzzing: one target per decoder. A body that a
// decoder accepts must be valid UTF-8 (the server refuses anything else), and ids it accepts must
// be ids.

#include <cstddef>
#include <cstdint>

#include "core/strings.h"
#include "fuzz.h"
#include "server/wire.h"

#define WM_SERVER_WIRE_FUZZ(decode, check)                                         \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {        \
    auto body = wm::fuzz::Input(data, size);                                       \
    auto r = wm::server::wire::decode(body);                                       \
    if (r) {                                                                       \
      wm::fuzz::Check(wm::IsValidUTF8(body), "accepted a body that is not UTF-8"); \
      check;                                                                       \
    }                                                                              \
    return 0;                                                                      \
  }
