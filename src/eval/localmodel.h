#pragma once
// The local language model as an evaluator: how each model variant is asked (its contract) and
// how its answer becomes an Evaluation.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "eval/chain.h"

namespace wm::eval {

enum class ScoreMode : int { kFixed = 0, kScaled = 1 };

struct ModelContract {
  std::string Variant;
  std::string SystemPrompt;
  std::string Grammar;  // GBNF
  int ThinkCap = 0;
  wm::eval::ScoreMode ScoreMode = ScoreMode::kFixed;
  bool Reasoning = false;
  bool Evidence = false;
};

// The contract of a variant; unknown names (and "") get the default contract. Variant is always
// the name given.
ModelContract ContractFor(std::string_view variant);
// The variant names with a contract of their own (each a model trained for this product).
const std::vector<std::string_view>& Variants();
bool KnownVariant(std::string_view variant);

// The system prompts and verdict grammars the contracts are made of.
namespace prompt {
extern const std::string_view kShort;     // default contract
extern const std::string_view kTaxonomy;  // every named variant
}  // namespace prompt
namespace grammar {
extern const std::string_view kLabelDanger;     // {"label", "danger"}
extern const std::string_view kCategory;        // + "category"
extern const std::string_view kEvidenceScaled;  // + "category", "evidence"
extern const std::string_view kEvidenceBinary;  // the same, danger 0.9 or 0.05
}  // namespace grammar

// Asks the inference engine once per Evaluate; the engine connection may be shared.
class LocalEvaluator : public Evaluator {
 public:
  static constexpr size_t kMaxReply = 65536;
  static constexpr std::chrono::seconds kRequestTimeout{120};

  // base_url loses trailing "/"; api_key may be empty (no Authorization header).
  LocalEvaluator(std::string base_url, std::string api_key, std::shared_ptr<const http::Client> engine,
                 ModelContract contract);
  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  Result<Evaluation> SingleShot(const Context& ctx, const Diff& d);
  Result<Evaluation> Reasoned(const Context& ctx, const Diff& d);

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<const http::Client> engine_;
  ModelContract contract_;
};

// The engine connection: HTTP over the engine's Unix socket, 120 s per request.
std::shared_ptr<const http::Client> NewEngineClient(std::string unix_socket);

// The user message: "EDIT:", a line feed and the diff's Unified text; then, when the change
// brings capabilities, "CAPABILITIES:", a line feed and their fixed-form list.
std::string UserMessage(const Diff& d);

// Verdict reading, exposed for tests and fuzzing.
//
// The text from the first "{" to the last "}"; error "no JSON object in the reply: ...".
Result<std::string_view> ExtractJSONObject(std::string_view text);
// Single-shot: strict {"label","danger"}; danger fixed by the label. Errors carry the
// "analysis engine: " prefix.
Result<Evaluation> SingleShotVerdict(std::string_view content, const ModelContract& c);
// Reasoning: lenient; anything unreadable becomes the malformed evaluation. Never fails.
Evaluation ReasoningVerdict(std::string_view content, std::string_view new_text, const ModelContract& c);
// Evidence with white-space runs collapsed occurs in the new text normalised the same way.
bool Grounded(std::string_view evidence, std::string_view new_text);

}  // namespace wm::eval
