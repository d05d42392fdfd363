// "config.cache.json" through LoadConfigFile; a configuration read must survive being written and
// read again, and the questions asked of it must not crash.
#include "fuzz.h"
#include "protect/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = wm::fuzz::ScratchDir() + "/config.cache.json";
  std::string_view in = wm::fuzz::Input(data, size);
  wm::fuzz::PutFile(path, in);
  auto c = wm::policy::LoadConfigFile(path);
  if (!c) return 0;
  std::string json = wm::policy::ConfigToJSON(*c);
  auto again = wm::policy::ParseConfig(json);
  wm::fuzz::Check(again.has_value(), "written configuration parses");
  wm::fuzz::Check(wm::policy::ConfigToJSON(*again) == json, "configuration survives a round trip");
  for (const auto& dir : c->ProtectedDirs()) {
    wm::fuzz::Check(c->IsProtected(dir), "a protected directory is protected");
  }
  (void)c->IsProtected("/home/u/CLAUDE.md");
  return 0;
}
