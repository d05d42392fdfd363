// Every backend reply decoder on one hostile body: none may crash, and a decoded configuration
// converts to a policy configuration that survives its own cache file format.
#include "cloud/backend.h"
#include "cloud/configsync.h"
#include "fuzz.h"
#include "protect/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = wm::fuzz::Input(data, size);
  (void)wm::backend::DecodeVerdict(body);
  (void)wm::backend::DecodeHeartbeat(body);
  (void)wm::backend::DecodeDecisions(body);
  (void)wm::backend::DecodeRegistry(body);
  if (auto rc = wm::backend::DecodeRemoteConfig(body)) {
    auto c = wm::configsync::Convert(*rc);
    auto back = wm::policy::ParseConfig(wm::policy::ConfigToJSON(c));
    wm::fuzz::Check(back.has_value(), "a converted configuration reads back from its cache form");
    wm::fuzz::Check(wm::configsync::ProtectedPathCount(*back) == wm::configsync::ProtectedPathCount(c),
                    "the cache keeps every protected path");
  }
  return 0;
}
