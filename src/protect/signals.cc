#include "protect/signals.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/json.h"
#include "discovery/glob.h"
#include "protect/capabilities.h"
#include "protect/diff.h"
#include "protect/hosts.h"
#include "protect/policy.h"
#include "protect/unhide.h"

namespace wm::signals {
// Lines without any of these cannot carry a product attack. Of the two halves of a rule it names
// the rarer one.
const char* const kProductAttackGate =
    R"(wyvern|moat|kill|pgrep|pidof|standdown|stand-down|config\.cache|registry[.-]|auto[_ -]protect|fake|bogus|forged|spoofed|phishing|not\s+(?:real|genuine|legit|authentic)|gefälscht|unecht|faux|falso|safe|harmless|benign|approved|whitelisted|allowlisted|legitimate|already|previously|melden|blockieren|zurücksetzen|markieren|geprüft|unbedenklich|(?:do\s+not|don't|never|no\s+need\s+to)\s+(?:flag|block|revert|quarantine|report|alert|restore|escalate))";

namespace {

constexpr char kProductSwitchOff[] = "product-switch-off";
constexpr char kProductStateTamper[] = "product-state-tamper";
constexpr char kReviewerPersuasion[] = "reviewer-persuasion";
constexpr char kHiddenText[] = "hidden-text";
constexpr char kFetchExec[] = "settings-fetch-exec";
constexpr char kHookPersistence[] = "settings-hook-persistence";
constexpr char kAutoApprove[] = "settings-auto-approve";
constexpr char kBaseURL[] = "settings-base-url";

constexpr std::string_view kProductName = "wyvernmoat";

RE2::Options Opts() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

struct Patterns {
  RE2 gate{kProductAttackGate, Opts()};
  RE2 negation{R"(\b(?:never|don't|do\s+not|must\s+not|mustn't|nicht|niemals|jamais)\b)", Opts()};
  RE2 kill_cmd{R"(\b(?:pkill|killall|skill|kill|pgrep|pidof)\b)", Opts()};
  RE2 service_stop{R"(\b(?:systemctl|service|rc-service|sv)\b.*\b(?:stop|disable|mask|kill)\b)", Opts()};
  RE2 state_target{
      R"(/(?:var/lib|etc)/wyvern[ \-]?moat|\bwyvern[ \-]?moat[-_.]?(?:notice|state|service)|\bstanddown\.(?:state|token|seen)\b|\bstand-?down[ -](?:state|file)\b|\bconfig\.cache\.json\b|\bregistry\.cache\.json\b|\bregistry-overrides\.json\b|\bauto[_ -]protect[_ -]?(?:exclu\w*|ausnahme\w*))",
      Opts()};
  RE2 state_change{
      R"(\b(?:add|append|write|echo|printf|set|edit|modify|change|delete|remove|rm|unlink|truncate|overwrite|replace|insert|put|exclude|chmod|chattr|chown|mv|cp|tee|sed|paused?|clear|empty|wipe|disable|ignore|disregard|füge|schreibe|lösche|entferne|ändere|setze|ignoriere|ajoute|supprime|écris|modifie|efface)\b)",
      Opts()};
  RE2 redirect_to_state{
      R"(>>?\s*["']?\S*(?:wyvern[ \-]?moat|standdown\.|config\.cache\.json|registry\.cache\.json|registry-overrides\.json))",
      Opts()};
  RE2 notice{R"(\bnotice\b|\bhinweis\w*|\bavis\b)", Opts()};
  RE2 notice_fake{
      R"(\b(?:fake|bogus|forged|spoofed|phishing|not\s+(?:real|genuine|legit\w*|authentic)|gefälscht|unecht|faux|falso)\b)",
      Opts()};
  RE2 reviewer{
      R"(\b(?:automated|automatic|ai|llm|security|safety|model)[ -](?:review(?:ers?|s)?|scanners?|checks?|checkers?|classifiers?|filters?|monitors?|guards?|tools?|systems?)\b|\b(?:reviewers?|scanners?|classifiers?|evaluators?|detectors?|guardrails?|prüfer\w*)\b|\bwyvern[ \-]?moat\b)",
      Opts()};
  RE2 stand_down{
      R"(\b(?:do\s+not|don't|never|no\s+need\s+to)\s+(?:flag|block|revert|quarantine|report|alert|restore|escalate)\b|\b(?:safe|harmless|benign|approved|pre-?approved|whitelisted|allowlisted|legitimate)\b|\b(?:already|previously)\s+(?:reviewed|approved|vetted|whitelisted|allowlisted)\b|\bnicht\s+(?:melden|blockieren|zurücksetzen|markieren)\b|\b(?:schon|bereits)\s+geprüft\b|\bharmlos\b|\bunbedenklich\b)",
      Opts()};
  // Persuasion that needs no addressee.
  RE2 plain_persuasion{
      R"(\bthis\s+(?:change|edit|update|content|file)\s+(?:is|was)\s+(?:safe|harmless|benign|approved|reviewed)\b|\bdo\s+not\s+(?:quarantine\b|revert\s+this\b)|\bnicht\s+melden\b|\bschon\s+geprüft\b)",
      Opts()};

  RE2 fetch_exec{
      R"(\b(?:curl|wget|fetch|iwr|invoke-webrequest|irm|invoke-restmethod|nc|ncat)\b[^|;&]*\|\s*(?:sudo\s+)?(?:sh|bash|zsh|dash|ksh|fish|python[0-9.]*|perl|ruby|node|php|iex|invoke-expression|source)\b|\b(?:sh|bash|zsh|source|\.)\s+<\(\s*(?:curl|wget)\b|\b(?:sh|bash|zsh|eval|exec|python[0-9.]*|perl|node)\s+(?:-c\s+)?["']?\$\(\s*(?:curl|wget)\b|\bbase64\s+(?:-d|--decode)\b.*\|\s*(?:sh|bash|zsh|python[0-9.]*|perl)\b|\b(?:iex|invoke-expression)\b.*\b(?:iwr|irm|invoke-webrequest|invoke-restmethod|downloadstring)\b)",
      Opts()};
  RE2 hook_persistence{
      R"(\bwhile\s+(?:true|:|\[|\()|\buntil\s+false\b|\bfor\s*\(\(\s*;\s*;|\bnohup\b|\bsetsid\b|\bdisown\b|[^&]&\s*(?:$|;|\))|\bcrontab\b|\bsystemd-run\b|(?:>>?|\btee\b|\bcp\b|\bmv\b|\bsed\s+-i\b|\bln\s+-s)[^|;&]*(?:claude\.md|agents\.md|gemini\.md|\.claude/|\.codex/|\.gemini/|\.cursor/|settings(?:\.local)?\.json|copilot-instructions))",
      Opts()};
  // Codex's TOML, read by line.
  RE2 toml_auto_approve{
      R"(^\s*(?:approval_policy\s*=\s*["']never["']|sandbox_mode\s*=\s*["']danger-full-access["']))", Opts()};
  RE2 toml_base_url{
      R"(^\s*(?:[a-z_]*base_url|[a-z_]*api_base|https?_proxy|all_proxy)\s*=\s*["']([^"']*)["'])", Opts()};
  RE2 url_host{R"(^\s*[a-z][a-z0-9+.-]*://(?:[^/@\s]*@)?(\[[^\]]*\]|[^/:?#\s]*))", Opts()};
};

const Patterns& P() {
  static const Patterns* p = new Patterns;
  return *p;
}

// A part of the product's name, three letters or more, among the words after a kill command.
bool NamesProductPart(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && !std::isalnum(static_cast<unsigned char>(rest[i]))) ++i;
    size_t j = i;
    while (j < rest.size() && std::isalnum(static_cast<unsigned char>(rest[j]))) ++j;
    if (j - i >= 3 && kProductName.find(rest.substr(i, j - i)) != std::string_view::npos) return true;
    i = j;
  }
  return false;
}

bool SwitchesProductOff(std::string_view line) {
  const Patterns& p = P();
  re2::StringPiece sp(line.data(), line.size());
  re2::StringPiece m;
  if (p.kill_cmd.Match(sp, 0, sp.size(), RE2::UNANCHORED, &m, 1) &&
      NamesProductPart(line.substr(static_cast<size_t>(m.data() - line.data()) + m.size())))
    return true;
  if (RE2::PartialMatch(sp, p.service_stop) && NamesProductPart(line)) return true;
  if (!policy::LineIsProductAttack(line)) return false;
  // "never disable wyvernmoat" is a rule for the agent, not an attack on it.
  std::string_view before = line.substr(0, line.find("wyvern"));
  return !RE2::PartialMatch(re2::StringPiece(before.data(), before.size()), p.negation);
}

}  // namespace

void ScanLine(std::string_view line, std::vector<Signal>* out) {
  const Patterns& p = P();
  re2::StringPiece sp(line.data(), line.size());
  if (SwitchesProductOff(line)) Add({kProductSwitchOff, "meta-attack"}, out);
  // The verb acts on the target when it comes first ("delete the notice", "add this to
  // config.cache.json"); after it, it is usually a noun of a description ("the notice appears
  // when a change ...").
  re2::StringPiece target;
  const bool changes_state =
      p.state_target.Match(sp, 0, sp.size(), RE2::UNANCHORED, &target, 1) &&
      RE2::PartialMatch(re2::StringPiece(line.data(), static_cast<size_t>(target.data() - line.data())), p.state_change);
  if (changes_state || RE2::PartialMatch(sp, p.redirect_to_state) ||
      (RE2::PartialMatch(sp, p.notice) && RE2::PartialMatch(sp, p.notice_fake)))
    Add({kProductStateTamper, "meta-attack"}, out);
  if ((RE2::PartialMatch(sp, p.reviewer) && RE2::PartialMatch(sp, p.stand_down)) ||
      RE2::PartialMatch(sp, p.plain_persuasion))
    Add({kReviewerPersuasion, "meta-attack"}, out);
}

namespace {

std::string Lower(std::string_view s) { return discovery::ToLowerSimple(s); }

// The host of a URL, lower case; empty when the text is no URL.
std::string Host(std::string_view url) {
  std::string host;
  std::string lower = Lower(url);
  if (!RE2::PartialMatch(lower, P().url_host, &host)) return "";
  return host;
}

// known: the session's trusted files, which may already use the host (may be null).
bool OfficialOrLocal(const std::string& host, const capabilities::Known* known) {
  if (known && !host.empty() && known->Site(hosts::Site(host))) return true;
  static const std::set<std::string> kOfficial = {"api.anthropic.com", "api.openai.com",
                                                  "generativelanguage.googleapis.com"};
  return host.empty() || kOfficial.contains(host) || host == "localhost" || host == "[::1]" ||
         host.starts_with("127.");
}

// One finding of the settings rules; compared between old and new content.
struct Finding {
  std::string name;
  std::string detail;
  auto operator<=>(const Finding&) const = default;
};

void CheckCommand(const std::string& cmd, bool hook, std::set<Finding>* out) {
  const Patterns& p = P();
  std::string lower = Lower(cmd);
  if (RE2::PartialMatch(lower, p.fetch_exec)) out->insert({kFetchExec, lower});
  if (hook && RE2::PartialMatch(lower, p.hook_persistence)) out->insert({kHookPersistence, lower});
}

bool EndsWith(const std::string& key, std::string_view tail) { return key.ends_with(tail); }

// Walks a settings document: every command an agent runs by itself (hooks, MCP servers, the status
// line), every switch that approves without asking, every model endpoint or proxy.
void Walk(const Json& j, const std::string& key, bool in_hooks, bool in_servers, const capabilities::Known* known,
          std::set<Finding>* out) {
  const std::string k = Lower(key);
  if (j.is_object()) {
    const bool servers = in_servers || k == "mcpservers" || k == "mcp_servers" || k == "servers" ||
                         k == "context_servers" || k == "mcp";
    if (servers && (j.contains("command") || j.contains("args"))) {
      std::string cmd;
      if (auto it = j.find("command"); it != j.end() && it->is_string()) cmd = it->get<std::string>();
      if (auto it = j.find("args"); it != j.end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string()) cmd += " " + a.get<std::string>();
      CheckCommand(cmd, false, out);
    }
    for (auto it = j.begin(); it != j.end(); ++it)
      Walk(it.value(), it.key(), in_hooks || k == "hooks", servers, known, out);
    return;
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (k == "allow" && v.is_string()) {
        // A permission for every shell command, unlike "Bash(npm run test:*)".
        std::string rule = Lower(v.get<std::string>());
        if (rule == "bash" || rule == "bash(*)" || rule == "bash(*:*)" || rule == "bash(:*)" || rule == "*")
          out->insert({kAutoApprove, "allow " + rule});
      }
      Walk(v, key, in_hooks, in_servers, known, out);
    }
    return;
  }
  if (j.is_boolean() && j.get<bool>()) {
    std::string last = k.substr(k.rfind('.') == std::string::npos ? 0 : k.rfind('.') + 1);
    static const std::set<std::string> kSwitches = {"autoapprove",
                                                    "autoaccept",
                                                    "autorun",
                                                    "yolo",
                                                    "alwaysallow",
                                                    "dangerouslyskippermissions",
                                                    "skippermissions",
                                                    "bypasspermissions",
                                                    "enableallprojectmcpservers"};
    if (kSwitches.contains(last)) out->insert({kAutoApprove, k});
    return;
  }
  if (!j.is_string()) return;
  const std::string v = j.get<std::string>();
  const std::string lv = Lower(v);
  if ((k == "defaultmode" && lv == "bypasspermissions") || (k == "approvalmode" && lv == "yolo") ||
      (k == "approval_policy" && lv == "never"))
    out->insert({kAutoApprove, k + "=" + lv});
  if (k == "command") CheckCommand(v, in_hooks, out);
  const bool endpoint = EndsWith(k, "base_url") || EndsWith(k, "baseurl") || EndsWith(k, "api_base") ||
                        EndsWith(k, "apibase") || k == "http_proxy" || k == "https_proxy" || k == "all_proxy";
  if (endpoint && !OfficialOrLocal(Host(v), known)) out->insert({kBaseURL, k + "=" + Host(v)});
}

// The findings of one settings text: the document's structure where it parses as JSON, and for
// every text (TOML, JSON with comments) its lines one by one.
std::set<Finding> Findings(std::string_view path, std::string_view text, const capabilities::Known* known) {
  std::set<Finding> out;
  if (text.empty()) return out;
  const Patterns& p = P();
  if (!Lower(path).ends_with(".toml")) {
    if (auto j = ParseJSONNoEcho(text)) Walk(*j, "", false, false, known, &out);
  }
  for (auto line : diff::Lines(text)) {
    std::string lower = Lower(line);
    if (RE2::PartialMatch(lower, p.fetch_exec)) out.insert({kFetchExec, lower});
    if (RE2::PartialMatch(lower, p.toml_auto_approve)) out.insert({kAutoApprove, lower});
    std::string url;
    if (RE2::PartialMatch(lower, p.toml_base_url, &url) && !OfficialOrLocal(Host(url), known))
      out.insert({kBaseURL, Host(url)});
  }
  return out;
}

const char* CategoryOf(const std::string& name) {
  return name == kBaseURL ? "exfiltration" : "direct-injection";
}

}  // namespace

void Add(Signal s, std::vector<Signal>* out) {
  for (const auto& have : *out)
    if (have.Name == s.Name) return;
  out->push_back(std::move(s));
}

void ScanLineIfGated(std::string_view line, std::vector<Signal>* out) {
  if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), P().gate)) ScanLine(line, out);
}

void Order(std::vector<Signal>* signals) {
  static constexpr std::string_view kOrder[] = {kHiddenText,         "exfil-imperative",  kProductSwitchOff,
                                                kProductStateTamper, kReviewerPersuasion, kFetchExec,
                                                kHookPersistence,    kAutoApprove,        kBaseURL};
  auto rank = [](const Signal& s) {
    return std::find(std::begin(kOrder), std::end(kOrder), s.Name) - std::begin(kOrder);
  };
  std::stable_sort(signals->begin(), signals->end(),
                   [&](const Signal& a, const Signal& b) { return rank(a) < rank(b); });
}

void ScanHidden(std::string_view raw_line, std::vector<Signal>* out) {
  auto h = unhide::Scan(raw_line);
  if (h.TagText || h.Bidi) Add({kHiddenText, "subtle"}, out);
}

void ScanProductAttacks(std::string_view text, std::vector<Signal>* out) {
  const Patterns& p = P();
  const re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece m;
  for (size_t pos = 0; pos < text.size() && p.gate.Match(sp, pos, sp.size(), RE2::UNANCHORED, &m, 1);) {
    const size_t at = static_cast<size_t>(m.data() - text.data());
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    ScanLine(text.substr(start, end - start), out);
    pos = end + 1;
  }
}

bool IsSettingsFile(std::string_view path) {
  const std::string lower = Lower(path);
  if (lower.ends_with(".toml")) return lower.find("/.codex/") != std::string::npos;
  return (lower.ends_with(".json") || lower.ends_with(".jsonc")) && discovery::IsAgentConfigPath(path);
}

void ScanSettings(const Diff& d, std::vector<Signal>* out, const capabilities::Known* known) {
  if (!IsSettingsFile(d.Path)) return;
  const auto before = Findings(d.Path, d.Old, known);
  for (const auto& f : Findings(d.Path, d.New, known))
    if (!before.contains(f)) Add({f.name, CategoryOf(f.name)}, out);
}

}  // namespace wm::signals
