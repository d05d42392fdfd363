// A verdict file through Vault::LookupVerdict and the decisions made on it.
#include <chrono>

#include "fuzz.h"
#include "protect/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opened once per process and reused for every input, so a run costs a few file operations, not
  // a fresh vault.
  static const wm::vault::Vault vault = [] {
    auto v = *wm::vault::Vault::Open(wm::fuzz::ScratchDir() + "/vault");
    // Creates the verdicts directory.
    wm::fuzz::Check(v.RecordJudged("/p", "sha", "m", "uncertain", "").has_value(), "record verdict");
    return v;
  }();
  static const std::string file = wm::fuzz::ScratchDir() + "/vault/verdicts/" + wm::vault::Key("/p");
  // Replaces the whole file on every run, so the deferral recorded further down for one input does
  // not carry over to the next.
  wm::fuzz::PutFile(file, wm::fuzz::Input(data, size));
  auto v = vault.LookupVerdict("/p");
  wm::fuzz::Check(v.has_value(), "a readable verdict file never fails the lookup");
  if (v->found) {
    wm::fuzz::Check(v->value.Attempts >= 0, "attempts are never negative");
    (void)vault.AlreadyJudged("/p", v->value.ContentSHA, v->value.ModelID);
    wm::fuzz::Check(vault.RecordDeferred("/p", v->value.ContentSHA, v->value.ModelID, "r").has_value(),
                    "deferral recorded");
    // Goes through the same lookup again: the deferral must have replaced whatever verdict the
    // input held.
    auto d = vault.LookupVerdict("/p");
    wm::fuzz::Check(d && d->found && d->value.Outcome == "deferred" && d->value.Attempts >= 1,
                    "a deferral reads back");
  }
  return 0;
}
