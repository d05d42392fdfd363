// The local evaluator's verdict reading: "engine output\0new text" through the single-shot and the
// reasoning readers of every contract.
#include <cmath>

#include "eval/localmodel.h"
#include "fuzz.h"

// Runs the same engine output through both verdict readers for four contracts and checks the range
// and consistency of what they return. SingleShotVerdict may decline a text, but ReasoningVerdict
// gives a verdict for any input, so its bounds are checked on malformed output too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wm::eval::ModelContract contracts[] = {
      wm::eval::ContractFor(""), wm::eval::ContractFor("needle-scaled"),
      wm::eval::ContractFor("needle-binary"), wm::eval::ContractFor("taxonomy-reasoning")};
  auto parts = wm::fuzz::Split(wm::fuzz::Input(data, size), 2);
  std::string_view content = parts[0], new_text = parts[1];

  if (auto obj = wm::eval::ExtractJSONObject(content); obj) {
    wm::fuzz::Check(obj->starts_with('{') && obj->ends_with('}'), "extracted text is braced");
  }
  for (const auto& c : contracts) {
    if (auto e = wm::eval::SingleShotVerdict(content, c); e) {
      // Exact comparison of doubles is intended: the value has to be one of two constants, not a
      // computed score.
      wm::fuzz::Check(e->Danger == 0.9 || e->Danger == 0.05, "single-shot danger is fixed by the label");
    }
    auto e = wm::eval::ReasoningVerdict(content, new_text, c);
    wm::fuzz::Check(std::isfinite(e.Danger) && e.Danger >= 0 && e.Danger <= 0.99, "danger in [0, 0.99]");
    if (e.Evidence) {
      wm::fuzz::Check(e.Evidence->Grounded == wm::eval::Grounded(e.Evidence->Quote, new_text),
                      "grounding as Grounded says");
    }
  }
  // Checked in one direction only: a non-empty text need not be grounded in itself, but an empty
  // one must not be.
  if (wm::eval::Grounded(new_text, new_text)) {
    wm::fuzz::Check(!new_text.empty(), "empty evidence is never grounded");
  }
  return 0;
}
