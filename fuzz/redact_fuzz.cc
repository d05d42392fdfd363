// Redaction: the windowed fast path must give exactly what the sequential loop over every rule
// gives.
#include "core/strings.h"
#include "fuzz.h"
#include "oracles/oracles.h"
#include "telemetry/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = wm::fuzz::Input(data, size);
  std::string fast = wm::redact::RedactText(in);
  wm::fuzz::Check(fast == wm::oracle::RedactTextSequential(in), "fast path equals sequential loop");
  wm::fuzz::Check(wm::IsValidUTF8(fast), "redacted text is valid UTF-8");
  (void)wm::redact::RedactPath(in);
  return 0;
}
