// The on-premises server's reply, and the same bytes as the credential record of the on-premises
// evaluator.
#include "core/log.h"
#include "eval/onprem.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (wm::log::SetStderr(false), true);
  (void)quiet;
  std::string text(wm::fuzz::Input(data, size));
  if (auto e = wm::eval::DecodeOnPremReply(text); e) {
    wm::fuzz::Check(e->Evidence == std::nullopt && !e->Malformed, "only danger, reasoning and category set");
  }
  auto creds = wm::eval::CredsFromRecord([&] { return std::optional<std::string>(text); })();
  (void)creds;
  return 0;
}
