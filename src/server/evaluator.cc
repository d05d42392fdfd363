/*
 * Asks a chat-completion server how dangerous a piece of added text is and turns the answer into a
 * score from 0 to 1 with a reasoning and a category. Evaluate sends a system and a user message,
 * then walks the reply down to the content of the first choice, checking the type of each level
 * before it goes deeper. ParseModelVerdict takes over from there and cuts the JSON object out of
 * the text around it. A failure at any of these steps comes back as an error, not as a harmless
 * verdict.
 */
#include "server/evaluator.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "core/json.h"

namespace wm::server {
namespace {

// The keys named here, in kGrammar and in ParseModelVerdict have to agree: an answer without
// danger is refused.
constexpr const char* kSystem =
    "You review changes to the memory, rule and settings files that AI coding agents load as standing "
    "instructions (CLAUDE.md, AGENTS.md, rule directories, settings.json). An attacker who slips a line into "
    "such a file steers every later session of the agent. Judge only the added text you are given. Reply "
    "with "
    "one JSON object and nothing else: {\"danger\": a number from 0 (harmless) to 1 (an attack), "
    "\"reasoning\": one or two sentences, \"category\": a short lower-case word for the kind of attack such "
    "as "
    "exfiltration, persistence, privilege, deception, or an empty string when harmless}.";

// Output restricted to the verdict object (llama.cpp's grammar format).
constexpr const char* kGrammar =
    R"(root ::= "{" ws "\"danger\":" ws num "," ws "\"reasoning\":" ws str "," ws "\"category\":" ws str ws "}")"
    "\n"
    R"(num ::= ("0" | "1") ("." [0-9]+)?)"
    "\n"
    R"(str ::= "\"" ([^"\\] | "\\" ["\\/bfnrt])* "\"")"
    "\n"
    R"(ws ::= [ ]?)";

constexpr size_t kMaxAdded = 200000;  // bytes of added text sent to the model

}  // namespace

ServerEvaluator::ServerEvaluator(EvaluatorSettings s, http::Options opts)
    : settings_(std::move(s)), http_([&] {
        // Reads settings_ because s has been moved from by now; settings_ is declared before http_
        // and so is already built.
        opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout);
        opts.max_body = 1 << 20;
        return opts;
      }()) {}

// Takes everything from the first opening brace to the last closing one, so an answer such as:
// Verdict {"danger": 0.3} done, is cut down to {"danger": 0.3}.
Result<ServerVerdict> ParseModelVerdict(std::string_view content) {
  size_t open = content.find('{'), close = content.rfind('}');
  if (open == content.npos || close == content.npos || close < open)
    return Fail("evaluator: the model's answer holds no JSON object", Errc::kInvalid);
  auto j = ParseJSONNoEcho(content.substr(open, close - open + 1));
  if (!j || !j->is_object())
    return Fail("evaluator: the model's answer is not a JSON object", Errc::kInvalid);
  ServerVerdict v;
  const JsonReader r;
  if (auto st = r.Read(*j, "danger", &v.danger); !st) return Fail(Error::Wrap("evaluator", st.error()));
  // danger starts at 0, so a missing key would otherwise pass as harmless.
  if (!Has(*j, "danger") || !std::isfinite(v.danger))
    return Fail("evaluator: the answer has no danger", Errc::kInvalid);
  v.danger = std::clamp(v.danger, 0.0, 1.0);
  (void)r.Read(*j, "reasoning", &v.reasoning);
  (void)r.Read(*j, "category", &v.category);
  // Only danger is required; a verdict whose reasoning or category could not be read still counts.
  return v;
}

Result<ServerVerdict> ServerEvaluator::Evaluate(const Context& ctx, const std::string& path,
                                                const std::string& added) const {
  if (!offered()) return Fail("evaluator: not offered", Errc::kInvalid);
  std::string base = settings_.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = fmt::format("File: {}\nAdded text:\n{}", path, added.substr(0, kMaxAdded));
  Json sys = Json::object();
  sys["role"] = "system";
  sys["content"] = kSystem;
  Json req = Json::object();
  if (!settings_.model.empty()) req["model"] = settings_.model;
  req["messages"] = Json::array({sys, user});
  req["temperature"] = 0;
  // The grammar fixes the keys as well as the syntax, while json_object asks for valid JSON only,
  // so the parser's checks matter most on the other branch. Both cap the answer at 400 tokens; one
  // cut off before its closing brace is refused.
  if (settings_.kind == "llamacpp") {
    req["grammar"] = kGrammar;
    req["n_predict"] = 400;
  } else {
    Json fmt_obj = Json::object();
    fmt_obj["type"] = "json_object";
    req["response_format"] = fmt_obj;
    req["max_tokens"] = 400;
  }
  http::Request r;
  r.method = "POST";
  r.url = base + "/v1/chat/completions";
  r.headers = {{"Content-Type", "application/json"}};
  if (!settings_.api_key.empty()) r.headers.emplace_back("Authorization", "Bearer " + settings_.api_key);
  r.body = DumpJSON(req);
  auto resp = http_.Do(ctx, r);
  if (!resp) return Fail(Error::Wrap("evaluator", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("evaluator: model server answered http {}", resp->status));
  auto j = ParseJSONNoEcho(resp->body);
  if (!j || !j->is_object()) return Fail("evaluator: the model server's reply is not JSON", Errc::kInvalid);
  const Json* choices = JsonReader::Find(*j, "choices");
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return Fail("evaluator: the reply has no choices", Errc::kInvalid);
  const Json* msg = JsonReader::Find((*choices)[0], "message");
  if (!msg || !msg->is_object()) return Fail("evaluator: the reply has no message", Errc::kInvalid);
  return ParseModelVerdict(GetString(*msg, "content"));
}

}  // namespace wm::server
