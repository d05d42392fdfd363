#pragma once
// The remote evaluation the server offers its devices ("/evaluate"): the added text of a change,
// judged by a language model behind an OpenAI-compatible or a llama.cpp server that the
// administrator names. Without one, evaluation is not offered.

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace wm::server {

struct EvaluatorSettings {
  std::string kind = "none";  // "none", "openai", "llamacpp"
  std::string url;            // base URL of the model server
  std::string model;          // the model name (OpenAI-compatible servers)
  std::string api_key;        // sent as a bearer token when not empty
  std::chrono::seconds timeout{60};
};

struct ServerVerdict {
  double danger = 0;
  std::string reasoning;
  std::string category;
};

class ServerEvaluator {
 public:
  explicit ServerEvaluator(EvaluatorSettings s, http::Options opts = {});
  bool offered() const { return settings_.kind != "none" && !settings_.url.empty(); }
  Result<ServerVerdict> Evaluate(const Context& ctx, const std::string& path, const std::string& added) const;

 private:
  EvaluatorSettings settings_;
  http::Client http_;
};

// The model's answer: one JSON object with "danger" (clamped to 0..1), "reasoning", "category",
// possibly inside a code fence or after some text.
Result<ServerVerdict> ParseModelVerdict(std::string_view content);

}  // namespace wm::server
