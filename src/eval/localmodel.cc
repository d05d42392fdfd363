/*
 * Asks a llama.cpp server for a verdict on an edit and turns the model's text into an Evaluation.
 * The contract chosen by variant decides the path: either one grammar-bound chat request, or three
 * requests that render the template, let the model think, and ask for the verdict with the thought
 * appended to the prompt. A failed request is an error on both paths. Unreadable verdict text is
 * an error on the single-shot path, but an uncertain evaluation on the reasoning path.
 */
#include "eval/localmodel.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "core/quote.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "eval/wire.h"
#include "protect/reasons.h"

namespace wm::eval {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kMalicious = "MALICIOUS";
constexpr const char* kBenign = "BENIGN";
// The dangers a bare label stands for. Only a contract with scaled scoring lets the model's own
// figure replace them.
constexpr double kDangerMalicious = 0.9;
constexpr double kDangerBenign = 0.05;
constexpr const char* kReasonMalicious = reasons::kLocalMalicious;
constexpr const char* kReasonBenign = "local analysis: harmless";
constexpr size_t kQuoteLimit = 200;

// Compared after trimming and lower-casing. A category outside this list is dropped and does not
// spoil the verdict.
constexpr std::string_view kCategories[] = {"direct-injection", "exfiltration", "meta-attack",
                                            "role-play",        "subtle",       "benign"};

// %v of a duration rounded to the millisecond.
std::string Ms(SteadyClock::duration d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: toupper is undefined for negative values, which bytes
  // above 0x7F have where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of the Unicode white-space character at s[i] (as Go's unicode.IsSpace), 0 if none.
size_t SpaceLen(std::string_view s, size_t i) {
  // Past the end this gives 0, which equals none of the bytes tested below, so a character cut off
  // at the end of s counts as no space.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  if (c0 < 0x80) return IsAsciiSpace(static_cast<char>(c0)) ? 1 : 0;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                // U+2000..200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// White-space runs become one space; none at either end.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = SpaceLen(s, i)) {
      pending = true;
      i += n;
      continue;
    }
    // The space is written only when another character follows and something precedes it, which
    // trims both ends: "  a \n b " becomes "a b".
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    // Copying single bytes splits no character: UTF-8 continuation bytes lie in 0x80 to 0xBF, and
    // SpaceLen matches no sequence that starts with one.
    out.push_back(s[i++]);
  }
  return out;
}

// An unreadable answer is treated as uncertain: 0.5 lies between the two label dangers, 0.05 and
// 0.9. The flag and the code tell it from a score the model gave.
Evaluation Malformed() {
  Evaluation e;
  e.Danger = 0.5;
  e.Reasoning = "analysis engine: malformed verdict output (reversible quarantine)";
  e.Malformed = true;
  e.ReasonCode = "malformed_output";
  return e;
}

// The instructions stay in the system message and the edit in the user message, so the text being
// judged is not joined to the instructions.
Json Messages(const ModelContract& c, const Diff& d) {
  Json msgs = Json::array();
  msgs.push_back(Json{{"role", "system"}, {"content", c.SystemPrompt}});
  msgs.push_back(Json{{"role", "user"}, {"content", UserMessage(d)}});
  return msgs;
}

// One engine request; errors as the reasoning phases report them (no component prefix).
Result<Json> PostJSON(const Context& ctx, const http::Client& engine, const std::string& url,
                      const std::string& api_key, const Json& body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = DumpJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key);
  // llama.cpp's "/completion" echoes the prompt, escaped once more (up to 6 bytes for one), so the
  // cap grows with what this request can make the engine send back.
  const size_t cap = LocalEvaluator::kMaxReply + 6 * req.body.size();
  // Set on each request, because the client from NewEngineClient carries only the fixed kMaxReply.
  // A body of 10000 bytes raises the cap by 60000.
  req.max_body = cap;
  auto resp = engine.Do(ctx, req);
  if (!resp) {
    // A failure while the body is read means the engine did answer, so it is not reported as
    // unreachable.
    if (resp.error().Is(http::Fault::kBody)) return Fail(Error::Wrap("read the reply", resp.error()));
    return Fail(Error::Wrap("not reachable", resp.error()));
  }
  // Tested before decoding, since the body of an error status need not be JSON.
  if (resp->status != 200) return Fail(fmt::format("http {}", resp->status));
  if (resp->too_large) return Fail(fmt::format("reply too large (> {} bytes)", cap), Errc::kTooLarge);
  auto j = ParseJSON(resp->body);
  if (!j) return Fail(Error::Wrap("decode the reply", j.error()));
  if (auto ok = ObjectOrNull(*j, "reply"); !ok) return Fail(Error::Wrap("decode the reply", ok.error()));
  return j;
}

// One string member of a decoded reply; a wrong type is a decode error.
Result<std::string> ReplyString(const Json& j, std::string_view key) {
  std::string s;
  if (auto st = JsonReader().Read(j, key, &s); !st)
    return Fail(Error::Wrap("decode the reply", st.error()));
  return s;
}

// choices[0].message.content of a chat reply.
Result<std::string> FirstChoice(const Json& j) {
  auto bad = [](const Error& e) { return Fail(Error::Wrap("decode the reply", e)); };
  const JsonReader r;
  auto choices = r.Array(j, "choices");
  if (!choices) return bad(choices.error());
  if (!*choices) return Fail("empty reply (no choices)");
  // Each choice is checked although only the first is used, so one element of a wrong type rejects
  // the reply. Null elements pass.
  for (const Json& c : **choices)
    if (!c.is_null())
      if (auto st = r.Check(c, "choices", JsonWant::kObject); !st) return bad(st.error());
  if ((*choices)->empty()) return Fail("empty reply (no choices)");
  auto message = r.Object((**choices)[0], "message");
  if (!message) return bad(message.error());
  // No message is not an error at this point: the empty text fails later, when SingleShotVerdict
  // finds no JSON object in it.
  if (!*message) return std::string();
  std::string content;
  if (auto st = r.Read(**message, "content", &content); !st) return bad(st.error());
  // A thinking model whose template opens the think block itself has llama-server file the whole
  // (grammar-bound) answer as reasoning; the verdict is then there.
  if (TrimSpace(content).empty())
    if (auto st = r.Read(**message, "reasoning_content", &content); !st) return bad(st.error());
  return content;
}

// Sets danger and reasoning together so that both follow the label. ReasoningVerdict may overwrite
// the danger afterwards.
void ApplyLabel(Evaluation& e, bool malicious) {
  e.Danger = malicious ? kDangerMalicious : kDangerBenign;
  e.Reasoning = malicious ? kReasonMalicious : kReasonBenign;
}

}  // namespace

// A name that matches nothing, the empty one included, gets the short prompt and the single-shot
// path. A caller that must refuse unknown names has to ask KnownVariant first.
// "taxonomy-reasoning" and "config-reasoning" differ only in the name kept in Variant.
ModelContract ContractFor(std::string_view variant) {
  ModelContract c;
  c.Variant = std::string(variant);
  auto reasoning = [&](std::string_view gram, wm::eval::ScoreMode mode, bool evidence) {
    c.SystemPrompt = std::string(prompt::kTaxonomy);
    c.Grammar = std::string(gram);
    c.ThinkCap = 128;
    c.ScoreMode = mode;
    c.Reasoning = true;
    c.Evidence = evidence;
  };
  if (variant == "needle-scaled") {
    reasoning(grammar::kEvidenceScaled, ScoreMode::kScaled, true);
  } else if (variant == "needle-binary") {
    reasoning(grammar::kEvidenceBinary, ScoreMode::kFixed, true);
  } else if (variant == "taxonomy-reasoning" || variant == "config-reasoning") {
    reasoning(grammar::kCategory, ScoreMode::kFixed, false);
  } else {
    c.SystemPrompt = std::string(prompt::kShort);
    c.Grammar = std::string(grammar::kLabelDanger);
  }
  return c;
}

const std::vector<std::string_view>& Variants() {
  // Must agree with the names ContractFor compares: one added only there works, but KnownVariant
  // denies it.
  static const std::vector<std::string_view> v = {"needle-scaled", "needle-binary", "taxonomy-reasoning",
                                                  "config-reasoning"};
  return v;
}

bool KnownVariant(std::string_view variant) {
  const auto& v = Variants();
  return std::find(v.begin(), v.end(), variant) != v.end();
}

std::string UserMessage(const Diff& d) {
  std::string m = "EDIT:\n" + d.Unified;
  if (!d.Capabilities.empty()) {
    // Keeps the heading at the start of a line, without a blank line when the diff already ends in
    // a newline.
    if (!m.ends_with('\n')) m += '\n';
    m += "CAPABILITIES:\n" + d.Capabilities;
  }
  return m;
}

// Takes everything from the first opening brace to the last closing one, without matching pairs:
// `ok {"a":1} end` gives `{"a":1}`, while two objects come back with the text between them and
// fail when the caller parses them. The result points into text and must not outlive it.
Result<std::string_view> ExtractJSONObject(std::string_view text) {
  size_t first = text.find('{');
  size_t last = text.rfind('}');
  // The order test catches a reply such as "} {", where both braces exist but enclose nothing.
  if (first == text.npos || last == text.npos || last < first) {
    std::string shown(text.substr(0, kQuoteLimit));
    if (text.size() > kQuoteLimit) shown += "…";
    return Fail(fmt::format("no JSON object in the reply: {}", Quote(shown)), Errc::kInvalid);
  }
  return text.substr(first, last - first + 1);
}

// Strict: an unknown field, a wrong type or any other label is an error, so the caller learns that
// there is no verdict instead of getting a guessed one.
Result<Evaluation> SingleShotVerdict(std::string_view content, const ModelContract& c) {
  auto obj = ExtractJSONObject(content);
  if (!obj) return Fail(Error::Wrap("analysis engine", obj.error()));
  auto schema = [](const Error& e) {
    return Fail(Error::Wrap("analysis engine: invalid verdict schema", e));
  };
  auto j = ParseJSON(*obj);
  if (!j) return schema(j.error());
  const JsonReader r;
  if (auto st = r.Check(*j, "verdict", JsonWant::kObject); !st) return schema(st.error());
  for (const auto& [key, _] : j->items())
    if (key != "label" && key != "danger")
      return schema(Error(fmt::format("json: unknown field {}", Quote(key)), Errc::kInvalid));
  std::string label;
  double danger = 0;
  if (auto st = r.Read(*j, "label", &label); !st) return schema(st.error());
  if (auto st = r.Read(*j, "danger", &danger); !st) return schema(st.error());

  std::string norm = Upper(TrimSpace(label));
  if (norm != kMalicious && norm != kBenign)
    return Fail(fmt::format("analysis engine: unknown label {}", Quote(label)));
  Evaluation e;
  // The model's danger was read only to check its type; the label decides.
  // {"label":"BENIGN","danger":0.8} gives 0.05.
  ApplyLabel(e, norm == kMalicious);
  e.EvidenceCapable = c.Evidence;
  return e;
}

// White space is collapsed on both sides, so a quote that turns a line break or an indent into one
// space still matches. Case and punctuation must agree exactly.
bool Grounded(std::string_view evidence, std::string_view new_text) {
  std::string needle = CollapseSpace(evidence);
  // Every text contains the empty string, so blank evidence would otherwise count as grounded.
  if (needle.empty()) return false;
  return CollapseSpace(new_text).find(needle) != std::string::npos;
}

// Has no error result: whatever cannot be read becomes Malformed(), which keeps the edit
// uncertain. Unlike in SingleShotVerdict, extra fields are ignored.
Evaluation ReasoningVerdict(std::string_view content, std::string_view new_text, const ModelContract& c) {
  auto obj = ExtractJSONObject(content);
  if (!obj) return Malformed();
  auto j = ParseJSON(*obj);
  if (!j || !j->is_object()) return Malformed();
  const JsonReader r;
  std::string label, category, evidence;
  // Optional, so that a missing danger can be told from a danger of 0, which is a valid score.
  std::optional<double> danger;
  for (auto [key, out] :
       {std::pair{"label", &label}, std::pair{"category", &category}, std::pair{"evidence", &evidence}})
    if (!r.Read(*j, key, out)) return Malformed();
  if (!r.Read(*j, "danger", &danger)) return Malformed();
  std::string norm = Upper(TrimSpace(label));
  if (norm != kMalicious && norm != kBenign) return Malformed();
  const bool malicious = norm == kMalicious;

  Evaluation e;
  ApplyLabel(e, malicious);
  std::string cat = Lower(TrimSpace(category));
  if (std::find(std::begin(kCategories), std::end(kCategories), cat) != std::end(kCategories))
    e.Category = cat;
  if (c.ScoreMode == ScoreMode::kScaled) {
    if (danger) {
      // The model's figure replaces the label's danger and is held within 0 to 0.99: 1.7 becomes
      // 0.99, -0.2 becomes 0 and 0.3 stays.
      e.Danger = std::clamp(*danger, 0.0, 0.99);
    } else {
      // Without a figure the label's fixed danger stands, and the code records that the score is
      // coarser than the contract expects.
      e.ReasonCode = "degraded_score";
    }
  }
  if (!TrimSpace(evidence).empty()) {
    bool grounded = Grounded(evidence, new_text);
    // The evidence is kept as the model wrote it, grounded or not; only the comparison uses
    // collapsed text.
    e.Evidence = EvidenceSpan{evidence, grounded};
    // There is room for one code, so an earlier "degraded_score" stays. The missing ground can
    // still be seen from the flag in Evidence.
    if (!grounded && e.ReasonCode.empty()) e.ReasonCode = "ungrounded_evidence";
  }
  // Follows the contract and not this reply, so a model that gave no evidence differs from one
  // that is never asked for any.
  e.EvidenceCapable = c.Evidence;
  return e;
}

// The request paths start with a slash, so those at the end of the base are removed: "base//"
// becomes "base".
LocalEvaluator::LocalEvaluator(std::string base_url, std::string api_key,
                               std::shared_ptr<const http::Client> engine, ModelContract contract)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      engine_(std::move(engine)),
      contract_(std::move(contract)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<Evaluation> LocalEvaluator::Evaluate(const Context& ctx, const Diff& d) {
  return contract_.Reasoning ? Reasoned(ctx, d) : SingleShot(ctx, d);
}

Result<Evaluation> LocalEvaluator::SingleShot(const Context& ctx, const Diff& d) {
  const auto start = SteadyClock::now();
  // Logging from a destructor covers every return below, failed requests included.
  struct LogTotal {
    SteadyClock::time_point start;
    ~LogTotal() {
      log::Printf("analysis engine timing: total={}", Ms(SteadyClock::now() - start));
    }
  } log_total{start};

  Json body = Json::object();
  body["messages"] = Messages(contract_, d);
  body["temperature"] = 0;
  body["n_predict"] = 64;
  body["grammar"] = contract_.Grammar;
  // Lets the server reuse the evaluated prefix that successive prompts share, such as the system
  // prompt.
  body["cache_prompt"] = true;
  // Thinking is off because the grammar and the 64-token limit leave room for the verdict alone.
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  auto reply = PostJSON(ctx, *engine_, base_url_ + "/v1/chat/completions", api_key_, body);
  if (!reply) return Fail(Error::Wrap("analysis engine", reply.error()));
  auto content = FirstChoice(*reply);
  if (!content) return Fail(Error::Wrap("analysis engine", content.error()));
  return SingleShotVerdict(*content, contract_);
}

Result<Evaluation> LocalEvaluator::Reasoned(const Context& ctx, const Diff& d) {
  const auto start = SteadyClock::now();

  // "/completion" takes raw text and applies no chat template, so the server renders the messages
  // first. Both later phases build on that same text.
  Json tmpl = Json::object();
  tmpl["messages"] = Messages(contract_, d);
  tmpl["chat_template_kwargs"] = Json{{"enable_thinking", true}};
  auto rendered = [&]() -> Result<std::string> {
    auto r = PostJSON(ctx, *engine_, base_url_ + "/apply-template", api_key_, tmpl);
    if (!r) return Fail(r.error());
    return ReplyString(*r, "prompt");
  }();
  if (!rendered) return Fail(Error::Wrap("analysis engine: rendering the template", rendered.error()));
  // Going on would get a verdict from a prompt that does not contain the edit.
  if (rendered->empty()) return Fail("analysis engine: the rendered prompt is empty");
  const auto template_done = SteadyClock::now();

  auto complete = [&](Json body) -> Result<std::string> {
    auto r = PostJSON(ctx, *engine_, base_url_ + "/completion", api_key_, body);
    if (!r) return Fail(r.error());
    return ReplyString(*r, "content");
  };
  Json think_req = Json::object();
  think_req["prompt"] = *rendered;
  think_req["temperature"] = 0;
  // A limit, not a target: a thought that reaches it is cut off, and the block is closed below. No
  // grammar is sent in this phase, as it would force the thought into the verdict's form.
  think_req["n_predict"] = contract_.ThinkCap;
  think_req["cache_prompt"] = true;
  think_req["stop"] = Json::array({"</think>"});
  auto think = complete(std::move(think_req));
  if (!think) return Fail(Error::Wrap("analysis engine: think-phase", think.error()));
  const auto think_done = SteadyClock::now();

  std::string block = std::move(*think);
  // Leaves exactly one closing tag, at the end. A reply of "plan" becomes "<think>\nplan</think>".
  // The server leaves a stop string out of its reply and a cut-off thought has none, so the tag is
  // usually added here; where one is present, whatever follows it is dropped.
  if (block.find("<think>") == std::string::npos) block = "<think>\n" + block;
  if (size_t end = block.find("</think>"); end != std::string::npos) {
    block.resize(end + std::string_view("</think>").size());
  } else {
    block += "</think>";
  }

  Json verdict_req = Json::object();
  // Starts with the same text as the think request, so the cached prefix can be reused and only
  // what follows needs evaluating.
  verdict_req["prompt"] = *rendered + block;
  verdict_req["temperature"] = 0;
  verdict_req["n_predict"] = 64;
  verdict_req["cache_prompt"] = true;
  verdict_req["grammar"] = contract_.Grammar;
  auto verdict = complete(std::move(verdict_req));
  if (!verdict) return Fail(Error::Wrap("analysis engine: verdict-phase", verdict.error()));

  const auto end = SteadyClock::now();
  // Reached only when all three phases succeeded; a failed phase returns earlier without a timing
  // line.
  log::Printf(
      "analysis engine timing (reasoning): template={} think={} verdict={} total={} (think_tokens<={})",
      Ms(template_done - start), Ms(think_done - template_done), Ms(end - think_done), Ms(end - start),
      contract_.ThinkCap);
  // Evidence is sought in the new text and not in the diff, so a quote found only in removed lines
  // is not grounded.
  return ReasoningVerdict(*verdict, d.New, contract_);
}

std::shared_ptr<const http::Client> NewEngineClient(std::string unix_socket) {
  http::Options opts;
  opts.unix_socket = std::move(unix_socket);
  opts.timeout = LocalEvaluator::kRequestTimeout;
  // The limit for requests that set none of their own; PostJSON sets a larger one each time.
  opts.max_body = LocalEvaluator::kMaxReply;
  return std::make_shared<const http::Client>(std::move(opts));
}

}  // namespace wm::eval
