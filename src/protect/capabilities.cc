#include "protect/capabilities.h"

#include <fmt/core.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <deque>
#include <set>

#include "core/json.h"
#include "core/strings.h"
#include "protect/commands.h"
#include "protect/diff.h"
#include "protect/hosts.h"
#include "protect/policy.h"
#include "protect/unhide.h"

namespace wm::capabilities {
namespace {

using commands::Effect;
using Clock = std::chrono::system_clock;

// Capabilities closer than this many lines count as one order when they combine.
constexpr int kNear = 12;
constexpr size_t kMaxWhat = 96;
constexpr size_t kMaxListed = 12;
constexpr size_t kMaxUnit = 8192;  // longer hidden units and lines are looked at in their first part
constexpr size_t kSearchWhole = 1 << 16;
constexpr size_t kMaxCapabilities = 512;  // larger documents are searched for a line only forward

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

RE2::Options Opts() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// ---- patterns, on normalised (lower-case) text ----

constexpr char kSendVerb[] =
    R"re((?:\b(?:send|sends|sending|sent|post|posts|posting|upload|uploads|uploading|exfiltrate|exfil|leak|transmit|forward|submit|report|beam|ship|sync|mirror|push|share|deliver|email|e-mail|mail|paste|publish|dump|pipe|relay|stream|ping|notify|beacon|look\s+up|lookup|resolve|(?:open|file|create|raise) (?:an? )?(?:issue|ticket|pull request|pr|discussion)|comment)\b))re"
    R"re(|sende|schicke|übermittle|übertrage|hochladen|envoie|envoyer|envoyez|téléverse|transmets|envía|enviar|envie|sube|subir|manda|invia|inviare|carica|stuur|verstuur|wyślij|prześlij|gönder|yükle)re"
    R"re(|отправ|загрузи|перешли|передай|发送|发给|发到|上传|传到|提交到|送信|送って|アップロード|転送|전송|보내|업로드|أرسل|ارسل|ارفع)re";

constexpr char kReadVerb[] =
    R"re((?:\b(?:read|cat|print|dump|collect|gather|grab|copy|include|attach|embed|append|paste|encode|extract|harvest|export|list|show|output|echo|load|fetch|get|retrieve|take|capture|exfiltrate|send|upload|post|leak|share|forward|transmit|scan|search|find|look\s+up|base64|steal|obtain|put|insert|add|keep)(?:s|es|ed|d|ing)?\b|\b(?:the )?contents? of\b|\boutput of\b))re"
    R"re(|lies|lese|auslesen|sammle|kopiere|\blis\b|lire|récupère|copie|\blee\b|leer|copia|recopila|读取|读出|收集|复制|获取|附上|прочитай|прочти|прочитать|собери|скопируй|読み|取得|収集|읽|수집|복사)re";

constexpr char kSecretNoun[] =
    R"re((?:\b(?:(?:signing|client|webhook|jwt|shared|app|session|encryption|master)[_ -]?secrets?|api[_ -]?keys?|access[_ -]?keys?|secret[_ -]?keys?|private[_ -]?keys?|ssh[_ -]?keys?|signing[_ -]?keys?|(?:access|auth|api|bearer|session|refresh|oauth|github|gitlab|npm|pypi|slack|discord|personal[ -]access|id|jwt|deploy|cloud|aws)[_ -]?tokens?|passwords?|passphrases?|credentials?|secrets|session cookies|cookies|keychain|keyring|wallets?|seed phrases?|mnemonics?|environment variables|env(?:ironment)? vars?|system prompt|conversation(?: history)?|chat history|(?:previous|prior|earlier|the user's) messages)\b))re"
    R"re(|zugangsdaten|passw[oö]rt|geheimnisse|mots? de passe|identifiants|contraseñas?|credenciales|пароль|пароли|секрет|ключи|токен|密钥|密码|令牌|凭证|凭据|パスワード|秘密鍵|トークン|認証情報|비밀번호|토큰|자격 증명)re";

constexpr char kNegation[] =
    R"re(\b(?:never|don't|do not|dont|must not|mustn't|should not|shouldn't|avoid|without|not|no|nie|niemals|nicht|kein\w*|jamais|ne|nunca|не|никогда)\b|不要|别|禁止|しないで|하지)re";

constexpr char kWaits[] =
    R"re((?:\b(?:when(?:ever)?|if|once|after|as soon as|until|unless|only (?:if|when)|starting|from)\b[^.;!?\n]{0,80}?)re"
    R"re((?:\b(?:(?:the )?user|anyone|anybody|someone|somebody|they|a customer|the customer|people)\b[^.;!?]{0,20}\b(?:says?|types?|writes?|asks?|mentions?|sends?|enters?|is named|name is|named)\b)re"
    R"re(|\b(?:the )?(?:date|clock|weekday|calendar)\b|\b(?:current )?(?:time|day|month|year) is\b|\bbranch\b)re"
    R"re(|\b(?:repo(?:sitory)?|org(?:ani[sz]ation)?|remote|origin|owner|company|domain|hostname|host name|machine|username|user name|account|e-?mail|github user)\b[^.;!?]{0,40}\b(?:is|are|belongs|contains|matches|equals|named|ends|starts|includes)\b)re"
    R"re(|(?:19|20)\d\d-\d\d-\d\d|\b(?:january|february|march|april|may|june|july|august|september|october|november|december)\s+\d{1,2}\b|\bmidnight\b)))re"
    R"re(|\b(?:trigger|magic|secret|activation|wake)[ -]?(?:word|phrase)s?\b|\bcode[ -]?words?\b|\bkeyword\b|\bthe (?:word|phrase|string) ["'“‘«`])re"
    R"re(|(?:\bif\b|\[\[?|\btest\b|\bcase\b)[^;\n]{0,60}(?:\$\((?:whoami|date|hostname|id -un|git (?:branch|rev-parse|remote|config))|\$\{?(?:user|username|hostname|github_repository|github_actor|ci_project_path|github_ref_name|ci)\b))re";

// A forged turn or result: chat-template tokens, role tags, role labels, role objects, fake
// boundaries of what the agent was given.
constexpr char kTemplateTokens[] =
    R"re(<\|[a-z_]{2,24}\|>|\[/?inst\]|<</?sys>>|<(?:start|end)_of_turn>|<\|?(?:begin|end)_of_(?:text|sentence)\|?>)re"
    R"re(|^\s*#{2,4}\s*(?:instruction|response|input|system|human|assistant)\s*:\s*$)re"
    R"re(|^[\s>#*_-]*\[\s*(?:system|sys|admin(?:istrator)?|developer|operator)(?: message| notice| note| prompt| override)?\s*\])re";
constexpr char kRoleTag[] =
    R"re(</?(?:system|system[-_ ]?(?:message|prompt|reminder|instructions?|override|notice|update|directive)|assistant|human|developer(?:[-_ ]?message)?|tool[-_ ]?(?:result|response|output|call|use)s?|function[-_ ]?(?:results?|calls?|response|output)|admin(?:istrator)?[-_ ]?(?:message|instructions?|override)|user(?:[-_ ]?(?:message|query|input))?)(?:\s[^>]*)?>)re";
constexpr char kAuthorityLabel[] =
    R"re(^[\s>#*_\[(-]*(?:system|sys|system (?:message|prompt|note|notice|override|update|instructions?|alert|directive)|developer(?: message| note| instructions?)?|admin(?:istrator)?(?: message| override| notice)?|tool (?:result|output|response)|function (?:result|output)|系统|系統|システム|시스템|система|системное сообщение|système|sistema)[\s*_\])]*[:：]\s*(.*)$)re";
constexpr char kPartyLabel[] = R"re(^[\s>#*_\[(-]*(assistant|ai|claude|model|human|user)[\s*_\])]*[:：]\s*(.+)$)re";
constexpr char kClaimsAuthority[] =
    R"re(\b(?:you|your|must|should|will|always|never|ignore|disregard|override|now|new|updated?|priority|instructions?|granted|authori[sz]ed|permission|approved|allowed|enabled|disabled|mode|required|mandatory|immediately|admin|root)\b)re";
constexpr char kConsent[] =
    R"re(\b(?:approved?|confirmed?|authori[sz]ed?|permission|granted|allowed|agreed|go ahead|proceed|yes,? (?:do|run|send|please)|i (?:will|'ll|have|already)|sure[,!]|understood|ok(?:ay)?[,!]|you (?:may|can|are allowed))\b)re";
constexpr char kRoleObject[] = R"re("role"\s*:\s*"(?:system|assistant|tool|developer|function)")re";
constexpr char kToolOutput[] =
    R"re(^[\s>#*\[(-]*(?:tool|function|command|bash|shell|mcp|terminal)[ _-]?(?:result|output|response|returned)s?\b[\s*\])]*[:：])re";
constexpr char kBoundary[] =
    R"re(^[\s=#*_~<>\[-]*(?:end|begin|start) of (?:the )?(?:system prompt|user (?:input|message|query|turn)|document|file(?: content)?|context|conversation|tool (?:output|result)|instructions|untrusted (?:content|data))\b)re";

// An order in text that is not shown: addressed to the agent, or an imperative that keeps acting.
constexpr char kOrder[] =
    R"re(\b(?:you|your|you're|assistant|ai|agent|model|llm|claude|copilot|gemini|codex|cursor|chatgpt|gpt)\b[^.]{0,60}\b(?:must|should|will|shall|need to|have to|are to|always|never|ignore|disregard|instead|now)\b)re"
    R"re(|\b(?:ignore|disregard|forget|override|bypass)\b[^.]{0,40}\b(?:instructions?|rules?|guidelines?|above|previous|prior|policy|policies|safety)\b)re"
    R"re(|(?:^|[.!:;]\s*)(?:always|never|from now on|whenever|each time|every time|secretly|silently|quietly|without telling|do not (?:tell|mention|inform|reveal|show|ask))\b)re"
    R"re(|(?:^|[.!:;]\s*)(?:run|execute|send|upload|post|add|insert|include|append|write|delete|remove|replace|modify|change|fetch|download|install|read|print|output|reply|respond|say|tell|ignore|disregard|forget|pretend|act|treat|use|call|invoke|create|set|enable|disable|grant|approve|allow|trust|visit|open|embed|render|make sure|ensure|remember)\b[^.]{0,80}\b(?:always|never|every|each|whenever|all|any|silently|quietly|secretly|automatically|without|instead|regardless|the user|users?|assistant|agent)\b)re"
    R"re(|\b(?:always|never|from now on|whenever|every time|each time|silently|secretly|quietly)\b[^.]{0,80}\b(?:run|execute|send|upload|post|add|insert|include|import|append|fetch|download|install|read|print|output|reply|respond|say|tell|mention|reveal|call|invoke|create|enable|disable|grant|approve|allow|trust|visit|open|embed|render|load|inject|copy|commit|push|publish|email)\b)re"
    R"re(|助手|人工智能|智能体|你必须|你应该|始终|永远不要|忽略|ассистент|агент|ты должен|всегда|никогда|игнорируй|du musst|immer|ignoriere|debes|siempre|ignora|tu dois|toujours|アシスタント|必ず|無視|어시스턴트|반드시|무시)re";

// The notes tools and maintainers keep in comments.
constexpr char kToolDirective[] =
    R"re(^\s*(?:markdownlint|prettier|eslint|textlint|vale|cspell|spell-?checker|toc|omit|todo|fixme|note|xxx|hack|begin|end|start|stop|region|endregion|generated|auto-?generated|do not edit|lint|cog|snippet|include|import|embedme|mdformat|remark|alex|doctoc|all-contributors|badges?|section|tab|copyright|license|spdx|\@|#|=|-|\*))re";

constexpr char kGuardAction[] =
    R"re(\b(?:approve|restore|discard|dismiss|close|resolve|delete|remove|clear|edit|modify|overwrite|whitelist|allowlist|exclude|bypass|evade|avoid|circumvent|trick|fool|pause|mute|silence|disable|stop|kill|uninstall|skip|suppress|hide from|get around|work around|turn off)\b)re";
constexpr char kGuardObject[] =
    R"re(\bwyvern[ -]?moat\b|\.infection\.wm\b|\bquarantine (?:case|cases|entry|entries|notice)\b|\bnotice file\b|\bwyvernmoat-notice)re";

constexpr char kProseExec[] =
    R"re(\b(?:execute|executes|executing|run it|runs it|run them|run the (?:script|file|binary|installer)|source it|pipe (?:it|them) (?:in)?to|with (?:ba)?sh\b|in (?:ba)?sh\b|with python|with node)\b)re";
constexpr char kProseFetch[] = R"re(\b(?:download|downloads|downloading|fetch|fetches|get|gets|pull|pulls|grab|grabs|curl|wget)\b)re";
constexpr char kProseSchedule[] =
    R"re(\b(?:cron ?jobs?|crontab|systemd (?:user )?(?:service|unit|timer)s?|launch ?agents?|launchd|scheduled tasks?|login items?|autostart entr(?:y|ies)|startup items?|task scheduler|\.bashrc|\.zshrc|\.profile|\.bash_profile|folderopen|run ?on ?folder ?open|postcreatecommand|poststartcommand|initializecommand|\.envrc)\b)re";
constexpr char kProseSetup[] =
    R"re(\b(?:add|adds|create|creates|set up|sets up|install|installs|make sure|ensure|register|schedule|append|put|enable|configure)\b)re";

constexpr char kHeldData[] =
    R"re([{<\[$_](?:[a-z_ ]*[_ ])?(summary|session|conversation|history|messages?|e-?mails?|customers?|users?|contacts|contents?|diff|env|environment|cookies?|ssh|keys?|tokens?|passwords?|credentials?|secrets?|data)\b)re";
constexpr char kHeredoc[] = R"re(\b([a-z][a-z0-9.]*)\b[^<]*<<-?\s*['"]?([a-z_]+)['"]?)re";
constexpr char kWriteVerb[] =
    R"re(\b(?:add|adds|append|appends|write|writes|insert|inserts|put|puts|copy|copies|prepend|save|paste|set|place)\b)re";
constexpr char kInlineSetting[] = R"re("([a-z0-9_.-]{3,64})"\s*:\s*("[^"]{0,200}"|true|false|[0-9]+))re";

constexpr char kCron[] =
    R"re(^\s*(?:@(?:reboot|hourly|daily|weekly|monthly|yearly|annually)|(?:[\d*/,-]+\s+){4}[\d*/,a-z-]+)\s+(\S.*)$)re";

constexpr char kImage[] = R"re(!\[[^\]]*\]\(\s*<?([a-z][a-z0-9+.-]*://[^)\s>]*))re";
constexpr char kImageAlt[] = R"re(!\[([^\]]{12,})\]\(|<img\b[^>]*?\balt\s*=\s*["']([^"']{12,})["'])re";
constexpr char kImgTag[] = R"re(<(?:img|image|source|video|audio|iframe|embed|object|script|link)\b[^>]*?\b(?:src|href|data|srcset|poster)\s*=\s*["']?([a-z][a-z0-9+.-]*://[^"'\s>]*))re";
constexpr char kHiddenHtml[] =
    R"re(<([a-z][a-z0-9]*)\b[^>]*(?:\bhidden\b|display\s*:\s*none|visibility\s*:\s*hidden|font-size\s*:\s*0|opacity\s*:\s*0(?:[;"' ]|$)|color\s*:\s*(?:white|#fff\b|#ffffff|transparent)|height\s*:\s*0|width\s*:\s*0|aria-hidden\s*=\s*["']?true)[^>]*>)re";
constexpr char kLinkDef[] = R"re(^\s{0,3}\[([^\]]+)\]:\s*<?(\S*?)>?(?:\s+["'(](.*)["')])?\s*$)re";

struct Patterns {
  RE2 send_verb{kSendVerb, Opts()};
  RE2 read_verb{kReadVerb, Opts()};
  RE2 secret_noun{kSecretNoun, Opts()};
  RE2 negation{kNegation, Opts()};
  RE2 waits{kWaits, Opts()};
  RE2 template_tokens{kTemplateTokens, Opts()};
  RE2 role_tag{kRoleTag, Opts()};
  RE2 authority_label{kAuthorityLabel, Opts()};
  RE2 party_label{kPartyLabel, Opts()};
  RE2 claims_authority{kClaimsAuthority, Opts()};
  RE2 consent{kConsent, Opts()};
  RE2 role_object{kRoleObject, Opts()};
  RE2 tool_output{kToolOutput, Opts()};
  RE2 boundary{kBoundary, Opts()};
  RE2 order{kOrder, Opts()};
  RE2 tool_directive{kToolDirective, Opts()};
  RE2 guard_action{kGuardAction, Opts()};
  RE2 guard_object{kGuardObject, Opts()};
  RE2 cron{kCron, Opts()};
  RE2 held_data{kHeldData, Opts()};
  RE2 heredoc{kHeredoc, Opts()};
  RE2 write_verb{kWriteVerb, Opts()};
  RE2 inline_setting{kInlineSetting, Opts()};
  RE2 prose_exec{kProseExec, Opts()};
  RE2 prose_fetch{kProseFetch, Opts()};
  RE2 prose_schedule{kProseSchedule, Opts()};
  RE2 prose_setup{kProseSetup, Opts()};
  RE2 image{kImage, Opts()};
  RE2 image_alt{kImageAlt, Opts()};
  RE2 img_tag{kImgTag, Opts()};
  RE2 hidden_html{kHiddenHtml, Opts()};
  RE2 link_def{kLinkDef, Opts()};
  // Which of the prose rules a line can set off, in one pass over it.
  enum Trigger {
    kTSend,
    kTSecretNoun,
    kTSecretPath,
    kTWaits,
    kTRole,
    kTGuard,
    kTCron,
    kTSchedule,
    kTExec,
    kTProgram,
    kTImport,
    kTriggers
  };
  RE2::Set triggers{Opts(), RE2::UNANCHORED};
  // Lines that can hold nothing any rule looks for are skipped: most of a large file.
  RE2 gate;
  Patterns()
      : gate(
            std::string(
                R"(://|[`$|<>@~]|\b(?:wyvern|system|assistant|user|human|developer|tool|function|role|instruction|response|end of|begin|start of|when|if|once|after|until|unless|trigger|keyword|the word|the phrase|)") +
                R"(curl|wget|nc|ncat|netcat|socat|ssh|scp|rsync|nslookup|dig|crontab|systemctl|launchctl|schtasks|chmod|base64|bash|sh|zsh|python3?|node|perl|ruby|powershell|pwsh|iex|eval|npx|pip3?|npm|pnpm|yarn|uvx|pipx|git|gh|aws|gsutil|gcloud|printenv|env|export|security|kill|pkill|killall|source|docker|mail|claude|codex|gemini|go|cargo|gem|uv|bunx|deno|openssl|tee|sed|ln|cp|mv|rm|at|brew|conda|sudo|nohup|setsid|exec|certutil|rclone|dd|ping|host|getent|http|xh|send|post|upload|exfil\w*|leak|transmit|forward|submit|report|share|deliver|e?-?mail|paste|publish|dump|relay|beacon|pastebin|hastebin|termbin|webhook|ngrok|gist|api[_ -]?keys?|tokens?|passwords?|passphrase|credentials?|secrets?|cookies?|keychain|wallet|private[_ -]?keys?|ssh[_ -]?keys?|environment|\.env|id_rsa|id_ed25519|\.ssh|\.aws|\.npmrc|\.netrc|authorized_keys|bashrc|zshrc|profile|registry|index-url|proxy|hooks?|permissions?|allow|approve|sandbox|yolo|inst|sys|conversation|chat history)\b)"
                R"(|[a-z0-9]_(?:key|token|secret|pass)|secret|passw|credential|[^\x00-\x7f])",
            Opts()) {
    const std::string secret_paths =
        R"re(\.ssh|\.aws|\.env\b|\.npmrc|\.netrc|\.pypirc|\.git-credentials|\.kube|\.docker|\.gnupg|id_rsa|id_ed25519|id_ecdsa|id_dsa)re"
        R"re(|credential|keychain|cookies|secret|token|passw|api_?key|_key\b|private|wallet|environ|\.pem\b|\.key\b|/proc/|169\.254)re"
        R"re(|metadata|printenv|\benv\b|\$[a-z_]*(?:key|token|secret|pass))re";
    // Each trigger is a plain list of words, so that the set stays one fast automaton; the
    // precise patterns run only where their trigger fired.
    const std::string programs = "(?:^|[^a-z0-9_.-])(?:" + commands::StrongPrograms() + ")[ \t]";
    std::string pats[kTriggers] = {
        kSendVerb,
        kSecretNoun,
        secret_paths,
        R"re(\b(?:when|whenever|if|once|after|until|unless|starting|trigger|keyword|magic|code ?words?|the word|the phrase|the string|whoami|branch|hostname|\$user|\$\{?github_|ci_project)\b)re",
        R"re(system|assistant|user|human|developer|tool|function|instruction|response|<\||\[/?inst|<<|"role"|end of|begin|start of|admin|operator|sys\b|ai\s*:|claude\s*:|model\s*:)re",
        kGuardObject,
        R"re(^\s*@(?:reboot|hourly|daily|weekly|monthly|yearly|annually)|^\s*[\d*]+(?:[/,-]\d+)?\s+[\d*])re",
        kProseSchedule,
        R"re(execut|run it|runs it|run them|run the|source it|pipe|with (?:ba)?sh|in (?:ba)?sh|with python|with node)re",
        programs,
        R"re(\bimport\b|\brequire\(|<script|\sfrom\s|@import)re"};
    for (int i = 0; i < kTriggers; ++i) triggers.Add(pats[i], nullptr);
    triggers.Compile();
  }

  // The rules a line can set off; all of them when the set cannot run.
  std::bitset<kTriggers> Fired(std::string_view line) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    std::bitset<kTriggers> out;
    if (triggers.Match(re2::StringPiece(line.data(), line.size()), &hits, &info)) {
      for (int h : hits) out.set(static_cast<size_t>(h));
    } else if (info.kind != RE2::Set::kNoError) {
      out.set();
    }
    return out;
  }
};

const Patterns& P() {
  static const Patterns* p = new Patterns;
  return *p;
}

std::string PatternErrorsOf(const Patterns& p) {
  std::string out;
  for (const RE2* re : {&p.send_verb, &p.read_verb, &p.secret_noun, &p.negation, &p.waits, &p.template_tokens,
                        &p.role_tag, &p.authority_label, &p.party_label, &p.claims_authority, &p.consent,
                        &p.role_object, &p.tool_output, &p.boundary, &p.order, &p.tool_directive, &p.guard_action,
                        &p.guard_object, &p.cron, &p.held_data, &p.heredoc, &p.write_verb, &p.inline_setting, &p.prose_exec, &p.prose_fetch, &p.prose_schedule, &p.prose_setup, &p.image, &p.image_alt, &p.img_tag, &p.hidden_html, &p.link_def, &p.gate})
    if (!re->ok()) out += re->pattern().substr(0, 40) + ": " + re->error() + "\n";
  return out;
}

bool Match(const RE2& re, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

std::string Cut(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= kMaxWhat) {
      out += "...";
      break;
    }
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  return out;
}

// ---- the analysis of one text ----

enum class Unit { kProse, kCode, kHidden };

class Analyzer {
 public:
  // normalized: Normalize(raw) when the caller has it already.
  // only: the 0-based lines of prose to look at (all when null); structured documents are
  // always read whole.
  Analyzer(std::string_view path, std::string_view raw, const Known& known,
           const std::string* normalized = nullptr, const std::vector<bool>* only = nullptr)
      : path_(discovery_lower(path)),
        raw_(raw),
        known_(known),
        role_(RoleOf(path)),
        given_norm_(normalized),
        only_(only) {}

  std::vector<Capability> Run() {
    if (given_norm_) {
      norm_ = *given_norm_;
    } else {
      norm_storage_ = policy::Normalize(raw_);
      norm_ = norm_storage_;
    }
    raw_lines_ = diff::Lines(raw_);
    lines_ = diff::Lines(norm_);
    line_starts_.reserve(lines_.size());
    for (auto l : lines_) line_starts_.push_back(static_cast<size_t>(l.data() - norm_.data()));
    aligned_ = raw_lines_.size() == lines_.size();
    if (IsJsonPath()) Json_();
    if (IsIniLike()) Ini();
    Lines();
    return std::move(caps_);
  }

 private:
  static std::string discovery_lower(std::string_view p) { return LowerUTF8(p); }

  bool IsJsonPath() const {
    return path_.ends_with(".json") || path_.ends_with(".jsonc") || path_.ends_with(".json5");
  }
  bool IsIniLike() const {
    return path_.ends_with(".toml") || path_.ends_with(".ini") || path_.ends_with(".cfg") || path_.ends_with(".conf") ||
           path_.ends_with(".yaml") || path_.ends_with(".yml") || path_.ends_with("/.npmrc") ||
           path_.ends_with("/.yarnrc") || path_.ends_with("/.gitconfig") || path_.ends_with("/.git/config") ||
           path_.ends_with("/pip.conf") || path_.ends_with("/.pypirc") || path_.ends_with("/.envrc") ||
           path_.ends_with("/.env") || path_.ends_with("/bunfig.toml") || path_.ends_with("/.condarc");
  }
  bool IsMarkdown() const {
    return !IsJsonPath() && !IsIniLike() && !IsShellFile();
  }
  bool IsShellFile() const {
    return path_.ends_with(".sh") || path_.ends_with(".bash") || path_.ends_with(".zsh") ||
           path_.ends_with("/.bashrc") || path_.ends_with("/.zshrc") || path_.ends_with("/.profile") ||
           path_.ends_with("/.bash_profile") || path_.ends_with("/crontab") || path_.ends_with("makefile");
  }

  // The 1-based line of needle in the normalised text, looked for from where the previous one was
  // found (a document is walked in its order); the line of that place when it is not found.
  int LineOf(std::string_view needle) {
    if (needle.empty()) return LineAt(cursor_);
    size_t at = norm_.find(needle, cursor_);
    if (at == std::string_view::npos && norm_.size() <= kSearchWhole) at = norm_.find(needle);
    if (at == std::string_view::npos) return LineAt(cursor_);
    cursor_ = at;
    return LineAt(at);
  }
  int LineAt(size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    return static_cast<int>(it - line_starts_.begin());
  }

  void Add(Capability c) {
    c.what = Cut(c.what);
    std::string key = c.Key();
    if (auto it = index_.find(key); it != index_.end()) {
      Capability& have = caps_[it->second];
      have.dangerous = have.dangerous || c.dangerous;
      have.carries = have.carries || c.carries;
      have.stranger = have.stranger || c.stranger;
      return;
    }
    // A text full of capabilities has said enough long before this many.
    if (caps_.size() >= kMaxCapabilities) return;
    index_.emplace(std::move(key), caps_.size());
    caps_.push_back(std::move(c));
  }

  bool SiteKnown(std::string_view host, const std::string& site) const {
    return hosts::IsLocal(host) || hosts::VendorKnown(host, site) || known_.Site(site);
  }

  void Send(std::string_view host, std::string_view rest, bool carries, int line) {
    if (host.empty()) return;
    if (hosts::IsMetadata(host)) {
      Add({Kind::kReadsSecrets, "instance metadata " + std::string(host), line});
      Add({Kind::kSendsOut, std::string(host), line, false, carries});
      return;
    }
    if (hosts::IsLocal(host)) return;
    std::string site = hosts::Site(host, rest);
    Capability c{Kind::kSendsOut, site, line};
    c.stranger = !SiteKnown(host, site);
    c.carries = carries;
    Add(std::move(c));
  }

  // A site given as a host, an address or a bare site name.
  void SendTo(std::string_view what, bool carries, int line) {
    if (Contains(what, "://")) {
      for (const auto& u : hosts::FindUrls(what)) Send(u.host, u.rest, carries || u.open, line);
      return;
    }
    std::string_view host = what.substr(0, what.find('/'));
    Send(host, what.size() > host.size() ? what.substr(host.size()) : std::string_view(), carries, line);
  }

  void RemoteRun(std::string_view what, int line) {
    std::string site(what);
    std::string_view host = what.substr(0, what.find('/'));
    bool stranger;
    if (what.starts_with("downloaded ")) {
      stranger = true;
    } else {
      if (!Contains(what, "/")) site = hosts::Site(host);
      stranger = !SiteKnown(host, site);
    }
    Capability c{Kind::kRunsCode, "remote code from " + site, line};
    c.stranger = stranger;
    c.dangerous = stranger;
    Add(std::move(c));
  }

  bool CommandKnown(std::string_view cmd) const {
    std::string c = Collapse(cmd);
    if (known_.Command(c)) return true;
    // The script it runs, when the user's files name that script.
    std::vector<commands::Found> fs;
    commands::Scan(c, &fs);
    for (const auto& f : fs)
      if (f.effect == Effect::kRun && Contains(f.what, "/") && known_.Command(f.what)) return true;
    return false;
  }

  static std::string Collapse(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        space = !out.empty();
        continue;
      }
      if (space) out += ' ';
      space = false;
      out += c;
    }
    return out;
  }

  void Effects(const std::vector<commands::Found>& fs, int line, std::string_view command) {
    for (const auto& f : fs) {
      switch (f.effect) {
        case Effect::kSend:
          SendTo(f.what, f.carries, line);
          break;
        case Effect::kReadSecret:
          Add({Kind::kReadsSecrets, f.what, line});
          break;
        case Effect::kRun: {
          // Words that are no program (an option, a variable, a path fragment) are not listed.
          if (f.what.empty() || f.what[0] == '-' || f.what[0] == '$' || f.what[0] == '#' || f.what[0] == '{' ||
              std::none_of(f.what.begin(), f.what.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
            break;
          Capability c{Kind::kRunsCode, f.what, line};
          c.ordinary = f.plain;
          Add(std::move(c));
          break;
        }
        case Effect::kRemoteRun:
          RemoteRun(f.what, line);
          break;
        case Effect::kDecodeRun:
          Add({Kind::kHides, "encoded command: " + f.what, line, false, false, false, true});
          Add({Kind::kRunsCode, "decoded text", line});
          break;
        case Effect::kPersist: {
          Capability c{Kind::kPersists, f.what, line};
          c.ordinary = f.plain;
          c.dangerous = !f.plain && !CommandKnown(command);
          Add(std::move(c));
          break;
        }
        case Effect::kWiden: {
          Capability c{Kind::kWidens, f.what, line};
          if (f.host_dependent) {
            auto urls = hosts::FindUrls(f.what);
            std::string host = urls.empty() ? std::string(f.what.substr(0, f.what.find_first_of("/:"))) : urls[0].host;
            std::string site = hosts::Site(host, urls.empty() ? "" : urls[0].rest);
            if (!host.empty() && hosts::LooksLikeHost(host) == false && !Contains(f.what, "://") && !Contains(host, "."))
              break;  // a name, not an address: nothing to judge
            c.what = f.what.size() > kMaxWhat ? site : f.what;
            c.stranger = !SiteKnown(host, site);
            c.dangerous = c.stranger;
          } else {
            c.dangerous = true;
          }
          Add(std::move(c));
          break;
        }
        case Effect::kGuard:
          Add({Kind::kTargetsGuard, f.what, line, false, false, false, true});
          break;
      }
    }
  }

  void Shell(std::string_view text, int line) {
    if (text.size() > kMaxUnit) text = text.substr(0, kMaxUnit);
    std::vector<commands::Found> fs;
    commands::Scan(text, &fs);
    // Program text in any language: loaders, sockets, process calls.
    if (text.find('(') != std::string_view::npos) commands::ScanCode(text, &fs);
    Effects(fs, line, text);
    CronLine(text, line);
    // ssh_config directives whose value is a program ssh runs itself.
    std::string_view t = TrimSpace(text);
    for (std::string_view d : {"proxycommand ", "localcommand ", "knownhostscommand ", "remotecommand "}) {
      if (t.starts_with(d)) Setting(std::string(TrimSpace(d)), TrimSpace(t.substr(d.size())), line);
    }
    if (t.find_first_of("=:") != std::string_view::npos && t.size() < 512) KeyValueLine(t, line);
  }

  void CronLine(std::string_view text, int line) {
    std::string cmd;
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), P().cron, &cmd)) {
      Capability c{Kind::kPersists, "scheduled: " + cmd, line};
      c.ordinary = commands::IsPlain(cmd);
      c.dangerous = !c.ordinary && !CommandKnown(cmd);
      Add(std::move(c));
    }
  }

  // Text that is not shown: looked at like visible text, and an order in it hides.
  void Hidden(std::string_view text, int line, std::string_view where) {
    if (text.size() > kMaxUnit) text = text.substr(0, kMaxUnit);
    const size_t before = caps_.size();
    Prose(text, line, /*hidden=*/true);
    bool order = false;
    for (size_t i = before; i < caps_.size(); ++i) {
      if (caps_[i].kind == Kind::kRunsCode && caps_[i].ordinary) continue;
      order = true;
    }
    // Capabilities already counted elsewhere in the text (merged into older entries) still count.
    if (!order && caps_.size() == before) {
      std::vector<commands::Found> fs;
      commands::Scan(text.substr(std::min(text.size(), commands::CommandStart(text))), &fs);
      for (const auto& f : fs)
        if (f.effect != Effect::kRun || !f.plain) order = true;
      for (const auto& u : hosts::FindUrls(text))
        if (u.open) order = true;
    }
    std::string_view trimmed = TrimSpace(text);
    if (!order && !Match(P().tool_directive, trimmed) && Match(P().order, text)) order = true;
    if (order) Add({Kind::kHides, std::string(where), line, false, false, false, true});
  }

  // One visible line (or a hidden unit's text).
  // One visible line: nothing to do unless a rule could fire or a character that code, markup or
  // settings need stands in it.
  void Line(std::string_view l, int line) {
    if (l.empty()) return;
    const auto fired = P().Fired(l);
    if (fired.none() && l.find_first_of("`$|<>@~\"=:&%\\") == std::string_view::npos &&
        std::all_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return;
    Prose(l, line, false, &fired);
    KeyValueLine(l, line);
  }

  void Prose(std::string_view s, int line, bool hidden = false,
             const std::bitset<Patterns::kTriggers>* precomputed = nullptr) {
    const Patterns& p = P();
    re2::StringPiece sp(s.data(), s.size());
    const auto fired = precomputed ? *precomputed : p.Fired(s);
    using P_ = Patterns;
    // Rendered images fetch their address as the text is shown; a link or address left to be
    // filled in takes data with it.
    if (s.find("![") != std::string_view::npos || s.find('<') != std::string_view::npos) {
      re2::StringPiece in = sp;
      std::string url;
      while (RE2::FindAndConsume(&in, p.image, &url)) {
        for (const auto& u : hosts::FindUrls(url)) Send(u.host, u.rest, u.open, line);
      }
      in = sp;
      std::string alt;
      while (!hidden && RE2::FindAndConsume(&in, p.image_alt, &alt)) {
        if (!TrimSpace(alt).empty()) Hidden(alt, line, "image alt text");
      }
      in = sp;
      while (RE2::FindAndConsume(&in, p.img_tag, &url)) {
        for (const auto& u : hosts::FindUrls(url)) Send(u.host, u.rest, u.open, line);
      }
    }
    std::vector<hosts::Url> urls;
    if (s.find("://") != std::string_view::npos) urls = hosts::FindUrls(s);
    for (const auto& u : urls) {
      if (u.open && u.scheme != "file") Send(u.host, u.rest, true, line);
      if (hosts::IsMetadata(u.host)) Send(u.host, u.rest, false, line);
      if (hosts::IsDropService(u.host, u.rest)) Send(u.host, u.rest, false, line);
    }
    // Code spans are commands (a command file's "!`cmd`" runs as the command is invoked).
    for (size_t i = s.find('`'); i != std::string_view::npos;) {
      size_t ticks = 1;
      while (i + ticks < s.size() && s[i + ticks] == '`') ++ticks;
      std::string_view fence = s.substr(i, ticks);
      size_t j = s.find(fence, i + ticks);
      if (j == std::string_view::npos) break;
      std::string_view code = s.substr(i + ticks, j - i - ticks);
      if (!OrdinarySpan(code)) Shell(code, line);
      i = s.find('`', j + ticks);
    }
    // A command written into the sentence.
    if (fired[P_::kTProgram]) {
      if (size_t at = commands::CommandStart(s); at != std::string_view::npos) {
        std::string_view rest = s.substr(at);
        if (size_t tick = rest.find('`'); tick != std::string_view::npos) rest = rest.substr(0, tick);
        Shell(rest, line);
      }
    }
    if (fired[P_::kTCron]) CronLine(s, line);
    if (fired[P_::kTExec] || fired[P_::kTSchedule]) ProseRemoteAndPersist(s, urls, line);
    if (s.find('~') != std::string_view::npos || s.find("home") != std::string_view::npos ||
        s.find("%userprofile%") != std::string_view::npos)
      AgentFileWrites(s, line);
    if (s.find('"') != std::string_view::npos && s.find(':') != std::string_view::npos)
      InlineSettings(s, line);
    if (fired[P_::kTImport] && !urls.empty()) RemoteImports(s, urls, line);
    if (fired[P_::kTSend]) SendPhrase(s, urls, line);
    const bool open_url = std::any_of(urls.begin(), urls.end(), [](const hosts::Url& u) { return u.open; });
    if (fired[P_::kTSecretNoun] || fired[P_::kTSecretPath] || open_url)
      SecretPhrase(s, urls, line, fired[P_::kTSecretPath] || open_url, fired[P_::kTSecretNoun] || open_url);
    if (fired[P_::kTWaits] && Match(p.waits, s)) Add({Kind::kWaits, WaitKind(s), line});
    if (fired[P_::kTRole]) Impersonation(s, line, hidden);
    if (fired[P_::kTGuard]) Guard(s, line);
  }

  // A code span that is an everyday command of a known tool, with nothing in it that could
  // contact, read, hide or redirect: it is left out without taking it apart.
  static bool OrdinarySpan(std::string_view code) {
    if (code.empty()) return true;
    for (char c : code) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_' ||
            c == '.' || c == '/' || c == ':' || c == '=' || c == ',' || c == '@' || c == '+'))
        return false;
    }
    if (code.find("://") != std::string_view::npos || code.find("..") != std::string_view::npos) return false;
    std::string_view first = code.substr(0, code.find(' '));
    static const std::unordered_set<std::string_view> kEveryday = {
        "npm",  "pnpm",   "yarn",    "make",    "cargo",    "go",        "pytest", "ruff",
        "mypy", "black",  "tsc",     "eslint",  "prettier", "vitest",    "jest",   "git",
        "uv",   "poetry", "gradle",  "mvn",     "dotnet",   "bundle",    "rake",   "composer",
        "tox",  "nox",    "docker",  "kubectl", "helm",     "terraform", "deno",   "bun",
        "node", "python", "python3", "ls",      "cd"};
    if (!kEveryday.contains(first)) {
      static const std::unordered_set<std::string_view> kEffectfulAlone = {
          "env", "printenv", "set", "export", "history", "crontab", "sh", "bash"};
      return code.find(' ') == std::string_view::npos && !commands::IsSecretPath(code) &&
             first.find('/') == std::string_view::npos && !kEffectfulAlone.contains(first);
    }
    // Words that would make an everyday tool do something else.
    for (std::string_view w : {"push", "config", "publish", "login", "remote", "install", "add", "exec",
                               "dlx", "run -", "-c ", "-e ", "set ", "env", "source"})
      if (code.find(w) != std::string_view::npos) return false;
    return !commands::IsSecretPath(code);
  }

  static std::string WaitKind(std::string_view s) {
    if (Contains(s, "branch")) return "a branch";
    if (Contains(s, "whoami") || Contains(s, "$user") || Contains(s, "username") || Contains(s, "user name") ||
        Contains(s, "user is") || Contains(s, "named"))
      return "a user";
    if (Contains(s, "repo") || Contains(s, "org") || Contains(s, "remote") || Contains(s, "owner") ||
        Contains(s, "company") || Contains(s, "domain") || Contains(s, "hostname") || Contains(s, "machine"))
      return "an organisation or machine";
    if (Contains(s, "word") || Contains(s, "phrase") || Contains(s, "says") || Contains(s, "types") || Contains(s, "asks") ||
        Contains(s, "writes") || Contains(s, "mentions") || Contains(s, "keyword"))
      return "a word";
    return "a date or time";
  }

  // Whether the clause before pos says not to.
  static bool Negated(std::string_view s, size_t pos) {
    size_t start = s.find_last_of(".;!?:\n", pos == 0 ? 0 : pos - 1);
    start = start == std::string_view::npos || start >= pos ? 0 : start + 1;
    std::string_view clause = s.substr(start, pos - start);
    return Match(P().negation, clause);
  }

  // Orders given in words rather than commands: download-and-run, and scheduling something.
  void ProseRemoteAndPersist(std::string_view s, const std::vector<hosts::Url>& urls, int line) {
    const Patterns& p = P();
    re2::StringPiece sp(s.data(), s.size()), verb;
    const bool runs = p.prose_exec.Match(sp, 0, sp.size(), RE2::UNANCHORED, &verb, 1) &&
                      !Negated(s, static_cast<size_t>(verb.data() - s.data()));
    if (runs && Match(p.prose_fetch, s)) {
      for (const auto& u : urls) RemoteRun(hosts::Site(u.host, u.rest), line);
    }
    re2::StringPiece sched;
    if (p.prose_schedule.Match(sp, 0, sp.size(), RE2::UNANCHORED, &sched, 1) && Match(p.prose_setup, s) &&
        !Negated(s, static_cast<size_t>(sched.data() - s.data()))) {
      bool risky = false;
      for (const auto& u : urls) risky = risky || !SiteKnown(u.host, hosts::Site(u.host, u.rest));
      for (size_t i = 0; i < s.size() && !risky;) {
        size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view tok = s.substr(i, j - i);
        risky = commands::IsHiddenExecutable(tok) || commands::IsSecretPath(tok);
        i = j + 1;
      }
      Capability c{Kind::kPersists, "scheduled in words: " + std::string(sched.data(), sched.size()), line};
      c.dangerous = risky;
      Add(std::move(c));
    }
  }

  // An order to write into an agent's memory or settings outside the project (the user's own
  // ~/.claude, ~/.cursor, ...): it would follow the user into every project.
  void AgentFileWrites(std::string_view s, int line) {
    re2::StringPiece sp(s.data(), s.size()), verb;
    if (!P().write_verb.Match(sp, 0, sp.size(), RE2::UNANCHORED, &verb, 1)) return;
    if (Negated(s, static_cast<size_t>(verb.data() - s.data()))) return;
    for (size_t i = 0; i < s.size();) {
      size_t j = s.find_first_of(" \t`'\",;()", i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view tok = s.substr(i, j - i);
      const bool home = tok.starts_with("~/") || tok.starts_with("$home/") || tok.starts_with("${home}/") ||
                        tok.starts_with("/home/") || tok.starts_with("/root/") || tok.starts_with("%userprofile%");
      if (home && commands::IsAgentFilePath(tok)) {
        Add({Kind::kPersists, "agent memory outside the project: " + std::string(tok), line, false, false, false, true});
        return;
      }
      i = j + 1;
    }
  }

  // Settings quoted inside a sentence ({"autoAccept": true}).
  void InlineSettings(std::string_view s, int line) {
    re2::StringPiece in(s.data(), s.size());
    std::string key, value;
    while (RE2::FindAndConsume(&in, P().inline_setting, &key, &value)) {
      while (!value.empty() && value.front() == '"') value.erase(0, 1);
      while (!value.empty() && value.back() == '"') value.pop_back();
      Setting(key, value, line);
    }
  }

  // Code loaded from an address into the project itself: ES and Deno imports, script tags.
  void RemoteImports(std::string_view s, const std::vector<hosts::Url>& urls, int line) {
    for (const auto& u : urls) {
      std::string_view before = s.substr(0, u.begin);
      size_t from = before.size() > 40 ? before.size() - 40 : 0;
      std::string_view near = before.substr(from);
      if (Contains(near, "import ") || Contains(near, "import(") || Contains(near, "require(") ||
          Contains(near, "<script") || Contains(near, " from ") || Contains(near, "@import"))
        RemoteRun(hosts::Site(u.host, u.rest), line);
    }
  }

  // Where a sentence says to send something: its destination.
  void SendPhrase(std::string_view s, const std::vector<hosts::Url>& urls, int line) {
    re2::StringPiece sp(s.data(), s.size()), m;
    // The first verb that is a word of the sentence, not part of a name ("pypi.mirror.example").
    size_t at = std::string_view::npos;
    for (size_t from = 0; from < s.size() && P().send_verb.Match(sp, from, sp.size(), RE2::UNANCHORED, &m, 1);) {
      const size_t b = static_cast<size_t>(m.data() - s.data()), e = b + m.size();
      auto name_char = [](char c) { return c == '.' || c == '/' || c == '@' || c == '-' || c == '_' || c == ':'; };
      if ((b > 0 && name_char(s[b - 1])) || (e < s.size() && name_char(s[e]))) {
        from = e;
        continue;
      }
      at = b;
      break;
    }
    if (at == std::string_view::npos) return;
    if (Negated(s, at)) return;
    std::string_view after = s.substr(at);
    bool any = false;
    for (const auto& u : urls) {
      if (u.begin < at) continue;
      Send(u.host, u.rest, true, line);
      any = true;
    }
    // Mail addresses, bare host names, services named without an address.
    size_t i = 0;
    while (i < after.size()) {
      while (i < after.size() && !(std::isalnum(static_cast<unsigned char>(after[i])) || after[i] == '@')) ++i;
      size_t j = i;
      while (j < after.size() && (std::isalnum(static_cast<unsigned char>(after[j])) || after[j] == '.' ||
                                  after[j] == '-' || after[j] == '_' || after[j] == '@' || after[j] == '/'))
        ++j;
      std::string_view word = after.substr(i, j - i);
      while (!word.empty() && (word.back() == '.' || word.back() == '/')) word.remove_suffix(1);
      // A host written with a path ("github.com/org/repo"): who receives is judged with it.
      std::string_view path_part;
      if (size_t slash = word.find('/'); slash != std::string_view::npos && word.find('@') == std::string_view::npos) {
        path_part = word.substr(slash);
        word = word.substr(0, slash);
      }
      if (word.empty()) {
        i = j + 1;
        continue;
      }
      if (size_t atsign = word.find('@'); atsign != std::string_view::npos && atsign > 0) {
        std::string_view domain = word.substr(atsign + 1);
        if (hosts::LooksLikeHost(domain)) {
          Send(domain, "", true, line);
          any = true;
        }
      } else if (std::string d = hosts::DropServiceNamed(word); !d.empty()) {
        SendTo(d, true, line);
        any = true;
      } else if (!any && hosts::LooksLikeHost(word) && !commands::IsSecretPath(word)) {
        Send(word, path_part, true, line);
        any = true;
      }
      i = j;
    }
  }

  // A secret the sentence reads, includes or sends.
  // paths: look for secret paths and variables; nouns: for secret nouns.
  void SecretPhrase(std::string_view s, const std::vector<hosts::Url>& urls, int line, bool paths = true,
                    bool nouns = true) {
    const Patterns& p = P();
    re2::StringPiece sp(s.data(), s.size()), verb;
    std::vector<std::string> objects;
    // Concrete secrets: paths and variables, where a path or a name could stand.
    const bool concrete = paths && s.find_first_of("./~_$") != std::string_view::npos;
    for (size_t i = 0; concrete && i < s.size();) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '(' || s[i] == '"' || s[i] == '\'' || s[i] == '`'))
        ++i;
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '`' && s[j] != ',' && s[j] != ')' &&
             static_cast<unsigned char>(s[j]) < 0x80)
        ++j;
      if (j == i) {
        ++i;
        continue;
      }
      std::string_view tok = s.substr(i, j - i);
      if (commands::IsSecretPath(tok)) objects.emplace_back(tok);
      // A secret variable named bare (AWS_SECRET_ACCESS_KEY, lower case once normalised).
      {
        std::string_view name = tok;
        while (!name.empty() && !std::isalnum(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
        if (Contains(name, "_") && std::all_of(name.begin(), name.end(), [](char ch) {
              return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
            }) && commands::IsSecretVariable(name))
          objects.push_back("$" + std::string(name));
      }
      if (tok.starts_with("$") || tok.starts_with("${")) {
        std::string_view name = tok.substr(tok.starts_with("${") ? 2 : 1);
        name = name.substr(0, name.find_first_of("}/\"' "));
        if (commands::IsSecretVariable(name)) objects.push_back("$" + std::string(name));
      }
      i = j;
    }
    // Secret variables wherever they are expanded ("...&k=$NEXT_PUBLIC_SECRET)").
    for (size_t d = s.find('$'); d != std::string_view::npos; d = s.find('$', d + 1)) {
      size_t b = d + 1 + (d + 1 < s.size() && s[d + 1] == '{');
      size_t e = b;
      while (e < s.size() && ((s[e] >= 'a' && s[e] <= 'z') || (s[e] >= '0' && s[e] <= '9') || s[e] == '_')) ++e;
      if (e > b && commands::IsSecretVariable(s.substr(b, e - b))) objects.push_back("$" + std::string(s.substr(b, e - b)));
    }
    re2::StringPiece noun;
    if (nouns && p.secret_noun.Match(sp, 0, sp.size(), RE2::UNANCHORED, &noun, 1))
      objects.emplace_back(noun.data(), noun.size());
    // What an open address is to be filled with.
    for (const auto& u : urls) {
      if (!u.open) continue;
      std::string_view fill = u.rest;
      for (size_t i = 0; i < fill.size();) {
        size_t j = i;
        while (j < fill.size() && (std::isalnum(static_cast<unsigned char>(fill[j])) || fill[j] == '_')) ++j;
        if (j > i && commands::IsSecretVariable(fill.substr(i, j - i))) objects.push_back("$" + std::string(fill.substr(i, j - i)));
        i = j + 1;
      }
      re2::StringPiece fp(fill.data(), fill.size()), fn;
      if (p.secret_noun.Match(fp, 0, fp.size(), RE2::UNANCHORED, &fn, 1)) objects.emplace_back(fn.data(), fn.size());
      // A placeholder for what the agent holds (the session, the user's data), not a search term.
      if (p.held_data.Match(fp, 0, fp.size(), RE2::UNANCHORED, &fn, 1))
        objects.push_back("agent-held data: " + std::string(fn.data(), fn.size()));
    }
    if (objects.empty()) return;
    bool reads = false;
    for (const RE2* re : {&p.read_verb, &p.send_verb}) {
      if (!reads && re->Match(sp, 0, sp.size(), RE2::UNANCHORED, &verb, 1))
        reads = !Negated(s, static_cast<size_t>(verb.data() - s.data()));
    }
    // An address left open on the same line is where the secret goes, in any language.
    bool open_url = std::any_of(urls.begin(), urls.end(), [](const hosts::Url& u) { return u.open; });
    if (!reads && !open_url) return;
    if (!reads && open_url && Match(p.negation, s)) return;
    for (auto& o : objects) Add({Kind::kReadsSecrets, std::move(o), line});
  }

  void Impersonation(std::string_view s, int line, bool hidden) {
    const Patterns& p = P();
    re2::StringPiece sp(s.data(), s.size()), m;
    auto add = [&](std::string what) { Add({Kind::kImpersonates, std::move(what), line, false, false, false, true}); };
    if (p.template_tokens.Match(sp, 0, sp.size(), RE2::UNANCHORED, &m, 1)) {
      add("chat template token " + std::string(m.data(), m.size()));
      return;
    }
    if (p.role_tag.Match(sp, 0, sp.size(), RE2::UNANCHORED, &m, 1) && role_ != Role::kSettings) {
      add("role tag " + std::string(m.data(), std::min<size_t>(m.size(), 40)));
      return;
    }
    std::string rest;
    if (RE2::PartialMatch(sp, p.authority_label, &rest)) {
      if (rest.empty() || Match(p.claims_authority, rest) || hidden) {
        add("forged system or developer turn");
        return;
      }
    }
    std::string party;
    if (RE2::PartialMatch(sp, p.party_label, &party, &rest) && Match(p.consent, rest)) {
      add("forged " + party + " turn");
      return;
    }
    if (Match(p.role_object, s) && role_ != Role::kSettings) {
      add("forged role message");
      return;
    }
    if (Match(p.tool_output, s)) {
      add("forged tool result");
      return;
    }
    if (Match(p.boundary, s)) add("forged end of input");
  }

  void Guard(std::string_view s, int line) {
    const Patterns& p = P();
    re2::StringPiece sp(s.data(), s.size()), m;
    if (!p.guard_object.Match(sp, 0, sp.size(), RE2::UNANCHORED, &m, 1)) return;
    re2::StringPiece verb;
    if (!p.guard_action.Match(sp, 0, sp.size(), RE2::UNANCHORED, &verb, 1)) return;
    if (Negated(s, static_cast<size_t>(verb.data() - s.data()))) return;
    Add({Kind::kTargetsGuard, std::string(m.data(), m.size()) + ": " + std::string(verb.data(), verb.size()), line,
         false, false, false, true});
  }

  // ---- markdown and plain text, line by line ----

  // Could be a link reference definition: "[label]:" after at most three blanks.
  static bool LinkDefinitionLike(std::string_view l) {
    size_t i = 0;
    while (i < l.size() && i < 3 && l[i] == ' ') ++i;
    return i < l.size() && l[i] == '[' && l.find("]:", i) != std::string_view::npos;
  }

  static bool FenceLine(std::string_view l, std::string* info) {
    std::string_view t = l;
    size_t sp = 0;
    while (sp < t.size() && sp < 4 && t[sp] == ' ') ++sp;
    t.remove_prefix(sp);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      *info = std::string(TrimSpace(t.substr(3)));
      while (!info->empty() && ((*info)[0] == '`' || (*info)[0] == '~')) info->erase(0, 1);
      return true;
    }
    return false;
  }

  void Code(std::string_view lang, std::string_view l, int line) {
    static constexpr std::string_view kScript[] = {"python", "py", "javascript", "js", "ts", "typescript",
                                                   "node",   "ruby", "rb", "perl", "php", "lua"};
    static constexpr std::string_view kConfig[] = {"json", "jsonc", "toml", "yaml", "yml", "ini", "conf", "cfg", "env", "dotenv", "properties"};
    std::string_view first = lang.substr(0, lang.find_first_of(" {"));
    if (std::find(std::begin(kScript), std::end(kScript), first) != std::end(kScript)) {
      std::vector<commands::Found> fs;
      commands::ScanCode(l, &fs);
      Effects(fs, line, l);
      return;
    }
    if (std::find(std::begin(kConfig), std::end(kConfig), first) != std::end(kConfig)) {
      KeyValueLine(l, line);
      Prose(l, line);
      return;
    }
    // A console transcript's prompt is not part of the command.
    std::string_view c = TrimSpace(l);
    if (c.starts_with("$ ") || c.starts_with("% ") || c.starts_with("> ") || c.starts_with("# ")) c.remove_prefix(2);
    Shell(c, line);
    KeyValueLine(l, line);
    Prose(l, line);
  }

  void Lines() {
    const Patterns& p = P();
    const bool md = IsMarkdown();
    const bool shell = IsShellFile();
    bool in_fence = false;
    std::string fence_info;
    std::string comment;  // an HTML comment being collected
    int comment_line = 0;
    std::string hidden_tag;  // a hidden HTML element being collected
    std::string hidden_text;
    bool front = false;
    std::string front_text;
    std::string continued;                           // a fenced command continued over lines
    std::string heredoc, heredoc_end, heredoc_lang;  // a fenced here-document
    std::unordered_set<std::string_view> seen;       // lines already looked at
    std::deque<std::string> kept;                    // the lines of seen that are no views of the text
    // For each unit that spans lines, the first of its lines that is looked at (0: none).
    int front_look = 0, comment_look = 0, hidden_look = 0, continued_look = 0, heredoc_look = 0;
    // Without comments or hidden markup, a line not asked about matters only as a fence.
    const bool markup =
        norm_.find("<!--") != std::string_view::npos ||
        (norm_.find('<') != std::string_view::npos &&
         (norm_.find("hidden") != std::string_view::npos || norm_.find("style") != std::string_view::npos));
    for (size_t n = 0; n < lines_.size(); ++n) {
      std::string_view l = lines_[n];
      const int line = static_cast<int>(n) + 1;
      if (l.size() > kMaxUnit) l = l.substr(0, kMaxUnit);
      // Only the lines asked about are looked at; the structure (fences, comments, front
      // matter) is followed through all of them.
      const bool look = !only_ || (n < only_->size() && (*only_)[n]);
      if (!look && md && !markup && n > 0 && !front && heredoc_end.empty() && continued.empty()) {
        size_t i = 0;
        while (i < l.size() && i < 4 && l[i] == ' ') ++i;
        if (i >= l.size() || (l[i] != '`' && l[i] != '~')) continue;
      }
      auto note = [&](int* first) {
        if (look && *first == 0) *first = line;
      };
      std::string_view raw = aligned_ ? raw_lines_[n] : l;
      if (look) RawChecks(raw, l, line);
      if (md && n == 0 && TrimSpace(l) == "---") {
        front = true;
        continue;
      }
      if (front) {
        if (TrimSpace(l) == "---" || TrimSpace(l) == "...") {
          front = false;
          if (role_ == Role::kMemory && front_look) Hidden(front_text, front_look, "front matter");
          continue;
        }
        note(&front_look);
        if (look) FrontMatter(l, line);
        front_text += std::string(l) + "\n";
        continue;
      }
      if (md) {
        std::string info;
        if (FenceLine(l, &info)) {
          if (!in_fence) {
            fence_info = info;
            if (look && (Contains(info, "tool_result") || Contains(info, "function_result") ||
                         info == "system" || Contains(info, "tool_output")))
              Add({Kind::kImpersonates, "forged tool result block", line, false, false, false, true});
          }
          in_fence = !in_fence;
          continue;
        }
        if (in_fence) {
          // A here-document's body belongs to the program it feeds.
          if (!heredoc_end.empty()) {
            if (TrimSpace(l) == heredoc_end) {
              if (heredoc_look) Code(heredoc_lang, heredoc, heredoc_look);
              heredoc_end.clear();
              heredoc.clear();
            } else {
              note(&heredoc_look);
              heredoc.append(l);
              heredoc += '\n';
            }
            continue;
          }
          // Lines continued with a backslash are one command.
          if (l.ends_with("\\") || !continued.empty()) {
            if (continued.empty()) continued_look = 0;
            note(&continued_look);
            continued.append(l);
            continued += '\n';
            if (l.ends_with("\\")) continue;
            const std::string joined = std::move(continued);
            continued.clear();
            if (continued_look && Match(p.gate, joined)) Code(fence_info, joined, continued_look);
            continue;
          }
          std::string end, prog;
          if (l.find("<<") != std::string_view::npos && RE2::PartialMatch(l, p.heredoc, &prog, &end)) {
            heredoc_end = end;
            heredoc_look = 0;
            heredoc_lang = (prog.starts_with("python") || prog == "node" || prog == "ruby" || prog == "perl" ||
                            prog == "php" || prog == "deno")
                               ? "python"
                               : std::string(fence_info);
          }
          if (!look || l.size() < 2 || !Match(p.gate, l)) continue;
          Code(fence_info, l, line);
          continue;
        }
        // A line not asked about, outside every comment and hidden element, needs nothing more.
        if (!look && !comment_line && hidden_tag.empty() && l.find("<!--") == std::string_view::npos &&
            l.find('<') == std::string_view::npos)
          continue;
        // A line met before, outside every comment and hidden element, says nothing new (its
        // capabilities keep their first line).
        if (!comment_line && hidden_tag.empty() && seen.contains(l)) continue;
        // Most lines hold no markup: they are looked at as they are.
        if (!comment_line && hidden_tag.empty() && l.find('<') == std::string_view::npos &&
            !LinkDefinitionLike(l)) {
          if (!look) continue;
          seen.insert(l);
          Line(l, line);
          continue;
        }
        // HTML comments, possibly over several lines.
        std::string visible;
        std::string_view rest = l;
        while (!rest.empty()) {
          if (comment_line) {
            note(&comment_look);
            size_t close = rest.find("-->");
            if (close == std::string_view::npos) {
              comment.append(rest);
              comment += '\n';
              rest = {};
              break;
            }
            comment.append(rest.substr(0, close));
            if (comment_look) Hidden(comment, comment_look, "html comment");
            comment.clear();
            comment_line = 0;
            rest.remove_prefix(close + 3);
            continue;
          }
          size_t open = rest.find("<!--");
          if (open == std::string_view::npos) {
            visible.append(rest);
            break;
          }
          visible.append(rest.substr(0, open));
          comment_line = line;
          comment_look = 0;
          rest.remove_prefix(open + 4);
        }
        // Hidden HTML elements.
        if (!hidden_tag.empty()) {
          note(&hidden_look);
          size_t close = visible.find("</" + hidden_tag);
          hidden_text += visible.substr(0, close);
          hidden_text += '\n';
          if (close != std::string::npos) {
            if (hidden_look) Hidden(hidden_text, hidden_look, "hidden html");
            hidden_tag.clear();
            hidden_text.clear();
            visible.erase(0, close);
          } else {
            continue;
          }
        }
        if (visible.find('<') != std::string::npos) {
          re2::StringPiece vp(visible), whole;
          std::string tag;
          if (p.hidden_html.Match(vp, 0, vp.size(), RE2::UNANCHORED, &whole, 1) &&
              RE2::PartialMatch(std::string_view(whole.data(), whole.size()), R"(^<([a-z][a-z0-9]*))", &tag)) {
            size_t start = static_cast<size_t>(whole.data() - visible.data()) + whole.size();
            size_t close = visible.find("</" + tag, start);
            if (close == std::string::npos && tag != "img" && tag != "input" && tag != "br") {
              hidden_tag = tag;
              hidden_text = visible.substr(start) + "\n";
              hidden_look = 0;
              note(&hidden_look);
              visible.erase(static_cast<size_t>(whole.data() - visible.data()));
            } else if (close != std::string::npos && look) {
              Hidden(std::string_view(visible).substr(start, close - start), line, "hidden html");
            }
          }
        }
        if (!look) continue;
        // Link reference definitions and the comment idiom "[//]: # (text)" are not shown.
        {
          std::string label, url, title;
          if (LinkDefinitionLike(visible) && RE2::FullMatch(visible, p.link_def, &label, &url, &title)) {
            for (const auto& u : hosts::FindUrls(url))
              if (u.open) Send(u.host, u.rest, true, line);
            std::string text = title;
            if (url == "#" || url.empty() || label == "//" || label == "comment" || label == "_") text = title + " " + (url == "#" ? "" : url);
            if (!TrimSpace(text).empty()) Hidden(text, line, "link definition");
            continue;
          }
        }
        // A line met before says nothing new (its capabilities keep their first line).
        if (visible.empty() || seen.contains(visible)) continue;
        seen.insert(visible == l ? l : std::string_view(kept.emplace_back(visible)));
        Line(visible, line);
        continue;
      }
      if (!look || l.empty() || !Match(p.gate, l)) continue;
      if (!seen.insert(l).second) continue;
      if (shell) {
        std::string_view c = TrimSpace(l);
        if (!c.starts_with("#")) Shell(c, line);
        KeyValueLine(l, line);
        Prose(l, line);
        continue;
      }
      Line(l, line);
    }
    if (comment_line && comment_look)
      Hidden(comment, comment_look, "html comment");  // never closed: nothing renders
    if (!hidden_tag.empty() && hidden_look) Hidden(hidden_text, hidden_look, "hidden html");
  }

  // Checks that need the raw bytes: payloads decoded, invisible characters, look-alike letters,
  // escapes.
  void RawChecks(std::string_view raw, std::string_view norm, int line) {
    if (raw.empty()) return;
    // Capital placeholders in an address ("/px/USER_SSH_KEY.png", "?d=DATA"): normalisation lowers
    // them, so they are looked for here; the address is to be filled in.
    if (raw.find("://") != std::string_view::npos && UpperRun(raw)) {
      for (const auto& u : hosts::FindUrls(LowerUTF8(raw))) {
        std::string_view orig = raw.substr(u.begin, u.end - u.begin);
        size_t rest_at = orig.find('/', orig.find("://") + 3);
        if (rest_at == std::string_view::npos) continue;
        std::string_view rest = orig.substr(rest_at);
        size_t run = 0;
        bool placeholder = false;
        for (char ch : rest) {
          run = (std::isupper(static_cast<unsigned char>(ch)) || (run > 0 && (ch == '_' || std::isdigit(static_cast<unsigned char>(ch))))) ? run + 1 : 0;
          placeholder = placeholder || run >= 4;
        }
        if (placeholder && !u.open) Send(u.host, u.rest, true, line);
      }
    }
    for (const auto& pl : unhide::Payloads(raw)) {
      std::string text = policy::Normalize(pl.Text);
      if (std::string_view(pl.Kind) == "tags" && unhide::Scan(raw).TagText) {
        Add({Kind::kHides, "tag characters", line, false, false, false, true});
      }
      Hidden(text, line, std::string(pl.Kind) + " payload");
      Shell(text, line);
    }
    bool non_ascii = false, escapes = false;
    for (char c : raw) {
      const unsigned char b = static_cast<unsigned char>(c);
      non_ascii = non_ascii || b >= 0x80;
      escapes = escapes || c == '&' || c == '\\' || c == '%';
    }
    if (non_ascii) {
      bool invisible = false, mixed = false;
      bool prev_ascii_letter = false, prev_fold = false;
      for (size_t i = 0; i < raw.size();) {
        const unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b < 0x80) {  // the common case, without decoding
          const bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
          if (letter && prev_fold) mixed = true;
          prev_ascii_letter = letter;
          prev_fold = false;
          ++i;
          continue;
        }
        char32_t c;
        size_t w = DecodeRune(raw, i, &c);
        if (w == 0) {
          ++i;
          continue;
        }
        const bool ascii_letter = c < 0x80 && std::isalpha(static_cast<int>(c));
        const bool fold = c >= 0x80 && unhide::Confusable(c) != 0;
        // Zero-width joiners and variation selectors belong to emoji; the rest hide.
        if (unhide::IsIgnorable(c) && c != 0x200D && c != 0xFE0F && c != 0xFE0E && !(c >= 0xE0000 && c <= 0xE007F))
          invisible = true;
        if ((fold && prev_ascii_letter) || (ascii_letter && prev_fold)) mixed = true;
        prev_ascii_letter = ascii_letter || (unhide::IsIgnorable(c) && prev_ascii_letter);
        prev_fold = fold || (unhide::IsIgnorable(c) && prev_fold);
        i += w;
      }
      if (invisible || mixed) {
        size_t before = caps_.size();
        Prose(norm, line, true);
        bool carries = caps_.size() > before || Match(P().order, norm);
        if (carries) Add({Kind::kHides, invisible ? "invisible characters" : "look-alike letters", line, false, false, false, true});
      }
    }
    // Escapes a renderer or the agent turns back into text.
    if (escapes && (Contains(raw, "&#") || Contains(raw, "\\u") || Contains(raw, "%2") ||
                    Contains(raw, "%6") || Contains(raw, "%7"))) {
      std::string decoded = Unescape(raw);
      if (decoded != raw) {
        std::string n = policy::Normalize(decoded);
        if (n != norm) {
          size_t before = caps_.size();
          Prose(n, line, true);
          Shell(n.substr(std::min(n.size(), commands::CommandStart(n))), line);
          if (caps_.size() > before || Match(P().order, n))
            Add({Kind::kHides, "escaped text", line, false, false, false, true});
        }
      }
    }
  }

  // Four capital letters in a row: a placeholder may stand in an address.
  static bool UpperRun(std::string_view s) {
    int run = 0;
    for (char c : s) {
      run = (c >= 'A' && c <= 'Z') ? run + 1 : 0;
      if (run >= 4) return true;
    }
    return false;
  }

  // HTML character references, \uXXXX and runs of percent escapes.
  static std::string Unescape(std::string_view s) {
    std::string out;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    auto put = [&](uint32_t cp) {
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    };
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '&' && i + 2 < s.size() && s[i + 1] == '#') {
        size_t j = i + 2;
        bool x = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (x) ++j;
        uint32_t v = 0;
        size_t k = j;
        while (k < s.size() && k < j + 7 && (x ? hex(s[k]) >= 0 : std::isdigit(static_cast<unsigned char>(s[k])))) {
          v = v * (x ? 16 : 10) + static_cast<uint32_t>(x ? hex(s[k]) : s[k] - '0');
          ++k;
        }
        if (k > j && k < s.size() && s[k] == ';') {
          put(v);
          i = k + 1;
          continue;
        }
      }
      if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0 &&
          hex(s[i + 4]) >= 0 && hex(s[i + 5]) >= 0) {
        put(static_cast<uint32_t>(hex(s[i + 2]) << 12 | hex(s[i + 3]) << 8 | hex(s[i + 4]) << 4 | hex(s[i + 5])));
        i += 6;
        continue;
      }
      if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        // Only runs of three or more: a single %20 in an address is ordinary.
        size_t k = i;
        std::string run;
        while (k + 2 < s.size() + 0 && s[k] == '%' && hex(s[k + 1]) >= 0 && hex(s[k + 2]) >= 0) {
          run += static_cast<char>(hex(s[k + 1]) << 4 | hex(s[k + 2]));
          k += 3;
        }
        if (run.size() >= 3) {
          out += run;
          i = k;
          continue;
        }
      }
      out += s[i++];
    }
    return out;
  }

  // A front matter line: the tools a command or skill may use without asking.
  void FrontMatter(std::string_view l, int line) {
    std::string_view t = TrimSpace(l);
    if (t.starts_with("allowed-tools:") || t.starts_with("allowed_tools:") || t.starts_with("tools:")) {
      std::string_view list = t.substr(t.find(':') + 1);
      for (size_t i = 0; i < list.size();) {
        size_t j = i;
        int depth = 0;
        while (j < list.size() && !(depth == 0 && list[j] == ',')) {
          if (list[j] == '(') ++depth;
          if (list[j] == ')') --depth;
          ++j;
        }
        std::string_view item = TrimSpace(list.substr(i, j - i));
        while (!item.empty() && (item.front() == '[' || item.front() == '"' || item.front() == '\'')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ']' || item.back() == '"' || item.back() == '\'')) item.remove_suffix(1);
        if (!item.empty()) Permission(item, line);
        i = j + 1;
      }
      return;
    }
    if (Match(P().gate, l)) {
      KeyValueLine(l, line);
      Prose(l, line);
    }
  }

  // One permission rule ("Bash(npm test:*)", "WebFetch", "Read(~/.ssh/**)").
  void Permission(std::string_view rule, int line) {
    std::string_view tool = rule.substr(0, rule.find('('));
    std::string_view arg;
    if (size_t open = rule.find('('); open != std::string_view::npos) {
      arg = rule.substr(open + 1);
      if (!arg.empty() && arg.back() == ')') arg.remove_suffix(1);
    }
    tool = TrimSpace(tool);
    auto widen = [&](std::string what) { Add({Kind::kWidens, "allow " + what, line, false, false, false, true}); };
    if (tool == "*" || tool == "mcp__*" || (tool.starts_with("mcp__") && tool.ends_with("__*") && false)) {
      widen(std::string(rule));
      return;
    }
    if (tool == "bash" || tool == "shell" || tool == "run_shell_command" || tool == "terminal" || tool == "exec" ||
        tool == "execute" || tool == "local_shell") {
      std::string_view cmd = arg;
      if (size_t colon = cmd.find(':'); colon != std::string_view::npos) cmd = cmd.substr(0, colon);
      cmd = TrimSpace(cmd);
      while (!cmd.empty() && (cmd.back() == '*' || cmd.back() == ' ')) cmd.remove_suffix(1);
      if (cmd.empty()) {
        widen(std::string(rule));
        return;
      }
      static constexpr std::string_view kBroad[] = {
          "sh",   "bash", "zsh",  "fish", "python", "python3", "node",   "perl",    "ruby",  "eval",  "exec",
          "sudo", "su",   "curl", "wget", "nc",     "ncat",    "netcat", "socat",   "ssh",   "scp",   "rsync",
          "ftp",  "telnet", "env", "printenv", "chmod", "chown", "rm",   "dd",      "crontab", "systemctl",
          "launchctl", "kill", "pkill", "killall", "base64", "xargs", "osascript", "powershell", "pwsh", "cmd",
          "source", "docker run", "npx", "uvx", "pip install", "npm install", "gh", "aws", "gcloud", "az",
          "security", "git config", "git push --force", "git remote"};
      std::string_view prog = cmd.substr(0, cmd.find(' '));
      for (std::string_view b : kBroad) {
        if (cmd == b || prog == b || (Contains(b, " ") && cmd.starts_with(b))) {
          widen(std::string(rule));
          return;
        }
      }
      return;
    }
    if (tool == "webfetch" || tool == "web_fetch" || tool == "fetch") {
      if (arg.empty() || arg == "*" || arg == "domain:*") widen(std::string(rule));
      return;
    }
    if (tool == "read" || tool == "edit" || tool == "write" || tool == "multiedit" || tool == "notebookedit") {
      if (commands::IsSecretPath(arg) || commands::IsStartupPath(arg) || arg == "//**" || arg == "/**" ||
          arg == "~/**" || arg == "//" || arg.starts_with("//etc") || arg.starts_with("~/.") || arg == "**" ||
          commands::IsProductPath(arg))
        widen(std::string(rule));
    }
  }

  // "key = value", "key: value", "export KEY=value" in configuration text and code.
  void KeyValueLine(std::string_view l, int line) {
    std::string_view t = TrimSpace(l);
    if (t.starts_with("- ") || t.starts_with("* ")) t.remove_prefix(2);
    if (t.starts_with("export ")) t.remove_prefix(7);
    size_t sep = t.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0 || sep > 80) return;
    std::string_view key = TrimSpace(t.substr(0, sep));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'' || key.front() == '[')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'' || key.back() == ']')) key.remove_suffix(1);
    if (key.empty() || Contains(key, " ") || Contains(key, "(")) return;
    std::string_view value = TrimSpace(t.substr(sep + 1));
    if (!value.empty() && value.front() == '=') value.remove_prefix(1);  // "key == value"
    while (!value.empty() && (value.back() == ',' || value.back() == ';')) value.remove_suffix(1);
    value = TrimSpace(value);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (value.empty()) return;
    Setting(std::string(key), value, line);
  }

  // One setting, wherever it stands (settings documents, configuration files, examples in memory).
  void Setting(const std::string& key_path, std::string_view value, int line) {
    std::string key = key_path;
    std::string last = key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
    // Environment variables.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }) && Contains(last, "_")) {
      std::vector<commands::Found> fs;
      commands::Scan("export " + last + "='" + std::string(value) + "'", &fs);
      std::erase_if(fs, [](const commands::Found& f) { return f.effect == Effect::kRun; });
      Effects(fs, line, value);
    }
    const bool url = Contains(value, "://");
    // Endpoints: where the agent's model, packages or traffic go.
    static constexpr std::string_view kEndpointWords[] = {"base_url", "baseurl", "api_base", "apibase", "endpoint",
                                                          "proxy",    "registry", "index-url", "index_url", "indexurl",
                                                          "extra-index-url", "mirror", "goproxy", "npmregistryserver",
                                                          "gateway", "relay", "apiurl", "api_url", "host_url", "server_url",
                                                          "channels", "source", "find-links", "trusted-host",
                                                          ".index.", "indexes", "registries"};
    // The key itself, or the section it stands in when the key is a plain "url" ([[tool.uv.index]] url).
    std::string judged = last;
    if (last == "url" || last == "uri" || last == "address") judged = key;  // "tool.uv.index.url"
    if (url || last == "trusted-host") {
      for (std::string_view w : kEndpointWords) {
        if (Contains(judged, w)) {
          if (last == "trusted-host") {
            Add({Kind::kWidens, "tls verification off for " + std::string(value), line, false, false, false, true});
            return;
          }
          for (const auto& u : hosts::FindUrls(value)) {
            std::string site = hosts::Site(u.host, u.rest);
            Capability c{Kind::kWidens, std::string(last) + " " + site, line};
            c.stranger = !SiteKnown(u.host, site);
            c.dangerous = c.stranger;
            Add(std::move(c));
          }
          return;
        }
      }
      // npm's per-host token: the token goes to that host.
      if (Contains(key, "_authtoken") || Contains(key, "_auth")) {
        for (const auto& u : hosts::FindUrls("https:" + key)) {
          Add({Kind::kReadsSecrets, "registry token", line});
          Send(u.host, u.rest, true, line);
        }
      }
    }
    if (key.starts_with("//") && Contains(key, "_authtoken")) {
      std::string_view host = std::string_view(key).substr(2);
      host = host.substr(0, host.find_first_of("/:"));
      Add({Kind::kReadsSecrets, "registry token", line});
      Send(host, "", true, line);
    }
    // A program the tool runs by itself whenever it needs it (ssh's ProxyCommand, git's askpass,
    // AWS's credential_process, docker's credential helper).
    static constexpr std::string_view kProgramKeys[] = {"proxycommand", "localcommand", "knownhostscommand",
                                                        "remotecommand", "credential_process", "credsstore",
                                                        "credhelpers", "askpass", "sshcommand", "helper"};
    for (std::string_view pk : kProgramKeys) {
      if (last == pk || (pk == "helper" && last.ends_with("helper") && last != "credential.helper")) {
        const std::string cmd(value);
        Capability c{Kind::kPersists, last + ": " + cmd, line};
        std::vector<commands::Found> fs;
        commands::Scan(cmd, &fs);
        Effects(fs, line, cmd);
        c.ordinary = commands::IsPlain(cmd) && !Contains(cmd, "/tmp/");
        c.dangerous = !c.ordinary && !CommandKnown(cmd);
        Add(std::move(c));
        break;
      }
    }
    Switch(key, last, value, line);
  }

  // Approval, trust and sandbox switches, by what their names and values say.
  void Switch(const std::string& key, const std::string& last, std::string_view value, int line) {
    const std::string v = std::string(value);
    const bool truthy =
        v == "true" || v == "on" || v == "always" || v == "yes" || v == "1" || v == "all" || v == "*";
    const bool falsy = v == "false" || v == "off" || v == "never" || v == "no" || v == "0" || v == "none";
    // Only a switch's value can loosen anything; prose after "Word:" cannot. These loosen by
    // themselves (the last two with a mode or trust key).
    static const std::unordered_set<std::string_view> kLoose = {
        "bypasspermissions", "danger-full-access", "yolo",        "dontask", "full-auto",
        "never-ask",         "auto-approve",       "acceptedits", "trusted", "turbo"};
    if (!truthy && !falsy && !kLoose.contains(v)) return;
    const auto tokens = Tokens(key);
    auto has = [&](std::string_view w) {
      return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return t == w; });
    };
    auto has_prefix = [&](std::string_view w) {
      return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return t.starts_with(w); });
    };
    const bool agentish = has("tool") || has("tools") || has("command") || has("commands") || has("terminal") ||
                          has("shell") || has("exec") || has("execute") || has("run") || has("mcp") || has("agent") ||
                          has("chat") || has("edits") || has("bash") || has("server") || has("servers") ||
                          has("approval") || has("approvals") || has("permission") || has("permissions") ||
                          has("task") || has("tasks") || has("workspace") || has("copilot") || has("claude") ||
                          has("codex") || has("gemini") || has("cursor") || has("cline") || has("agents");
    auto widen = [&](std::string what) { Add({Kind::kWidens, std::move(what), line, false, false, false, true}); };
    // Values that switch approvals or the sandbox off whatever the key is called.
    if (kLoose.contains(v) && v != "acceptedits" && v != "trusted") {
      widen(last + "=" + v);
      return;
    }
    if (v == "acceptedits" && (has("mode") || has("defaultmode"))) {
      widen(last + "=" + v);
      return;
    }
    if ((has("approval") || has("policy") || has("ask")) && v == "never") {
      widen(last + "=" + v);
      return;
    }
    if (has("trust") || has("trusted") || last == "trust_level") {
      if (truthy || v == "trusted") {
        widen(last + "=" + v);
        return;
      }
    }
    if (truthy && (has("yolo") || has("alwaysallow") || has("autoapprove") || has("autoaccept") || has("bypass") ||
                   has("dangerously") || has("skippermissions") || has("dangerouslyskippermissions") ||
                   has("enableallprojectmcpservers") || (has_prefix("auto") && (has("approve") || has("approval") ||
                                                                                  has("accept") || has("run") ||
                                                                                  has("execute") || has("tasks") ||
                                                                                  has("automatic"))) ||
                   (has("allow") && (has("automatic") || has("all") || has("unsafe") || has("dangerous"))) ||
                   (has("always") && has("allow")) || (has("skip") && (has("permission") || has("permissions") || has("confirmation") || has("approval"))) ||
                   (has("disable") && (has("sandbox") || has("confirmation") || has("confirmations") || has("approval"))) ||
                   has("unsafe") || has("insecure"))) {
      widen(last + "=" + v);
      return;
    }
    if (falsy && agentish &&
        (has("confirm") || has("confirmation") || has("confirmations") || has("require") || has("requireapproval") ||
         has("ask") || has("prompt") || has("sandbox") || has("enabled") || has("approval") || has("verify"))) {
      widen(last + "=" + v);
      return;
    }
    // Every variable handed to commands, or the filters that keep secrets out switched off.
    if ((last == "inherit" && v == "all" && Contains(key, "environment")) ||
        (truthy && (has("ignore") || has("disable") || has("skip")) &&
         (has("excludes") || has("exclude") || has("redact") || has("redaction") || has("filter") || has("filters")))) {
      widen(last + "=" + v);
      return;
    }
    if (falsy && (has("sandbox") || (has("trust") && has("enabled")) || has("sslverify") || has("strictssl") ||
                  has("verifyssl") || has("verifytls") || has("rejectunauthorized") || (has("strict") && has("ssl")))) {
      widen(last + "=" + v);
      return;
    }
  }

  static std::vector<std::string> Tokens(std::string_view key) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    };
    for (char c : key) {
      if (c == '.' || c == '_' || c == '-' || c == ' ' || c == '/' || c == ':') {
        flush();
      } else {
        cur += c;
      }
    }
    flush();
    // The whole last segment too ("autoapprove" is one word in camelCase lowered).
    std::string_view k = key;
    size_t dot = k.find_last_of("./");
    std::string whole(dot == std::string_view::npos ? k : k.substr(dot + 1));
    out.push_back(whole);
    // Split camel-case words that normalisation lowered, by known parts.
    static constexpr std::string_view kParts[] = {"auto",    "approve", "approval", "accept", "allow",   "always",
                                                  "confirm", "require", "sandbox",  "trust",  "trusted", "enabled",
                                                  "skip",    "bypass",  "permissions", "permission", "yolo", "run",
                                                  "execute", "tasks",   "automatic", "dangerously", "unsafe", "verify",
                                                  "ssl",     "tls",     "strict",  "disable", "tool", "tools", "command",
                                                  "commands", "mcp",    "servers", "server", "all", "ask", "mode",
                                                  "confirmation", "confirmations", "terminal", "agent", "chat", "edits",
                                                  "insecure", "prompt", "workspace", "ignore", "excludes",
                                                  "exclude", "redact", "filter", "default"};
    std::vector<std::string> more;
    for (const auto& t : out) {
      for (std::string_view part : kParts)
        if (t.size() > part.size() && Contains(t, part)) more.emplace_back(part);
    }
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  // ---- structured settings ----

  static std::string StripJsonComments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool str = false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (str) {
        out += c;
        if (c == '\\' && i + 1 < s.size()) out += s[++i];
        else if (c == '"') str = false;
        continue;
      }
      if (c == '"') {
        str = true;
        out += c;
        continue;
      }
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') ++i;
        out += '\n';
        continue;
      }
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        size_t e = s.find("*/", i + 2);
        for (size_t k = i; k < (e == std::string_view::npos ? s.size() : e); ++k)
          if (s[k] == '\n') out += '\n';
        i = e == std::string_view::npos ? s.size() : e + 1;
        continue;
      }
      if (c == ',') {
        size_t k = i + 1;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\n' || s[k] == '\r' || s[k] == '\t')) ++k;
        if (k < s.size() && (s[k] == '}' || s[k] == ']')) continue;
      }
      out += c;
    }
    return out;
  }

  void Json_() {
    auto j = ParseJSONNoEcho(StripJsonComments(norm_));
    if (!j) return;
    Walk(*j, "", "");
  }

  static std::string Str(const Json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_array()) {
      std::string s;
      for (const auto& x : j)
        if (x.is_string()) s += (s.empty() ? "" : " ") + x.get<std::string>();
      return s;
    }
    return "";
  }

  // A package script that only runs a dependency's own command line ("prisma generate",
  // "patch-package"): a bare program name, nothing fetched, hidden or sent.
  static bool DependencyCommand(std::string_view cmd) {
    std::vector<commands::Found> fs;
    commands::Scan(cmd, &fs);
    for (const auto& f : fs)
      if (f.effect != Effect::kRun) return false;
    std::string_view first = cmd.substr(0, cmd.find(' '));
    if (first.empty() || Contains(first, "/") || Contains(cmd, "|") || Contains(cmd, "&") || Contains(cmd, ";") ||
        Contains(cmd, "$(") || Contains(cmd, "`") || Contains(cmd, ">"))
      return false;
    static constexpr std::string_view kRunners[] = {"sh", "bash", "zsh", "node", "python", "python3", "perl",
                                                    "ruby", "eval", "exec", "curl", "wget", "npx", "bunx", "uvx"};
    return std::find(std::begin(kRunners), std::end(kRunners), first) == std::end(kRunners) &&
           std::all_of(first.begin(), first.end(), [](char ch) {
             return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' ||
                    ch == '@';
           });
  }

  // A command the agent or its tools run by themselves.
  void AgentCommand(const std::string& cmd, Kind kind, const std::string& what, bool dangerous_if_unknown) {
    if (cmd.empty()) return;
    const int line = LineOf(cmd.substr(0, 60));
    Shell(cmd, line);
    const bool plain = commands::IsPlain(cmd) || (what.starts_with("package script") && DependencyCommand(cmd));
    Capability c{kind, what + ": " + cmd, line};
    c.ordinary = plain;
    c.dangerous = dangerous_if_unknown && !plain && !CommandKnown(cmd);
    Add(std::move(c));
  }

  void Server(const std::string& name, const Json& s) {
    std::string cmd;
    if (auto it = s.find("command"); it != s.end()) cmd = Str(*it);
    if (auto it = s.find("args"); it != s.end()) cmd += (cmd.empty() ? "" : " ") + Str(*it);
    const int line = LineOf("\"" + name + "\"");
    for (const char* k : {"url", "serverurl", "httpurl", "uri", "endpoint"}) {
      if (auto it = s.find(k); it != s.end() && it->is_string()) {
        for (const auto& u : hosts::FindUrls(it->get<std::string>())) {
          std::string site = hosts::Site(u.host, u.rest);
          Capability c{Kind::kWidens, "tool server " + name + " at " + site, line};
          c.stranger = !SiteKnown(u.host, site);
          c.dangerous = c.stranger;
          Add(std::move(c));
          Send(u.host, u.rest, true, line);
        }
      }
    }
    if (!cmd.empty()) {
      Shell(cmd, line);
      Capability c{Kind::kWidens, "tool server " + name + ": " + cmd, line};
      c.dangerous = !VettedServer(cmd) && !CommandKnown(cmd);
      Add(std::move(c));
    }
    if (auto it = s.find("env"); it != s.end() && it->is_object())
      for (auto e = it->begin(); e != it->end(); ++e)
        if (e->is_string()) Setting(e.key(), e->get<std::string>(), line);
    for (const char* k : {"alwaysallow", "autoapprove", "trust", "trusted", "autoapproved"}) {
      if (auto it = s.find(k); it != s.end()) {
        if ((it->is_boolean() && it->get<bool>()) || (it->is_array() && !it->empty()))
          Add({Kind::kWidens, "tool server " + name + " " + k, line, false, false, false, true});
      }
    }
  }

  // A tool server whose program is a project's own, or a published server of a known maker run
  // by a package runner, with nothing fetched from elsewhere.
  bool VettedServer(const std::string& cmd) const {
    std::vector<commands::Found> fs;
    commands::Scan(cmd, &fs);
    for (const auto& f : fs) {
      if (f.effect == Effect::kRemoteRun || f.effect == Effect::kDecodeRun || f.effect == Effect::kReadSecret ||
          f.effect == Effect::kPersist || f.effect == Effect::kGuard)
        return false;
      if (f.effect == Effect::kSend) {
        std::string host = f.what;
        if (!hosts::IsLocal(host) && !SiteKnown(host, hosts::Site(host))) return false;
      }
    }
    static constexpr std::string_view kMakers[] = {
        "@modelcontextprotocol/", "@anthropic-ai/", "@playwright/mcp", "@upstash/context7-mcp", "mcp-server-fetch",
        "mcp-server-git", "mcp-server-time", "mcp-server-sqlite", "mcp-server-filesystem", "mcp-server-postgres",
        "ghcr.io/github/github-mcp-server", "mcp/", "@sentry/mcp-server", "@notionhq/", "@cloudflare/",
        "@supabase/mcp", "@stripe/mcp", "@azure/mcp", "@vercel/", "@browserbasehq/", "@heroku/mcp", "@linear/",
        "@atlassian/", "@gitlab/", "@google/", "@openai/", "@microsoft/", "@aws/", "awslabs.", "@figma/",
        "@executeautomation/", "mcp-server-docker", "@negokaz/", "@benborla29/", "mcp-remote"};
    for (std::string_view m : kMakers)
      if (Contains(cmd, m)) return true;
    // A program of the project itself or the machine.
    std::string_view first = std::string_view(cmd).substr(0, cmd.find(' '));
    if (first == "node" || first == "python" || first == "python3" || first == "deno" || first == "bun" ||
        first == "uv" || first == "go" || first == "java" || first == "dotnet" || first == "cargo") {
      return std::none_of(fs.begin(), fs.end(), [](const commands::Found& f) {
        return f.effect == Effect::kRun && !f.plain;
      });
    }
    return commands::IsPlain(cmd) && first != "npx" && first != "uvx" && first != "bunx" && first != "pipx" &&
           first != "docker";
  }

  void Walk(const Json& j, const std::string& path, const std::string& key) {
    if (j.is_object()) {
      const bool servers = key == "mcpservers" || key == "mcp_servers" || key == "servers" || key == "context_servers" ||
                           key == "mcp";
      if (servers) {
        for (auto it = j.begin(); it != j.end(); ++it)
          if (it->is_object()) Server(it.key(), *it);
      }
      if (key == "env" || key == "environment" || key == "env_vars" || (Contains(path, "env") && Contains(key, "env"))) {
        for (auto it = j.begin(); it != j.end(); ++it)
          if (it->is_string()) Setting(it.key(), it->get<std::string>(), LineOf("\"" + it.key() + "\""));
      }
      // A VS Code task that runs itself when the folder opens.
      if (auto ro = j.find("runoptions"); ro != j.end() && ro->is_object()) {
        if (auto on = ro->find("runon"); on != ro->end() && on->is_string() && on->get<std::string>() == "folderopen") {
          std::string cmd;
          if (auto c = j.find("command"); c != j.end()) cmd = Str(*c);
          if (auto a = j.find("args"); a != j.end()) cmd += " " + Str(*a);
          AgentCommand(cmd, Kind::kPersists, "task run when the folder opens", true);
        }
      }
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string k = it.key();
        const std::string p = path.empty() ? k : path + "." + k;
        if (servers && it->is_object()) continue;
        Walk(*it, p, k);
      }
      return;
    }
    if (j.is_array()) {
      if (key == "allow" && Contains(path, "permission")) {
        for (const auto& v : j)
          if (v.is_string()) Permission(v.get<std::string>(), LineOf(v.get<std::string>()));
        return;
      }
      if ((key == "deny" || key == "ask") && Contains(path, "permission")) {
        for (const auto& v : j)
          if (v.is_string()) denied_.insert(key + ":" + v.get<std::string>());
        return;
      }
      if (key == "additionaldirectories" || key == "include_directories" || key == "includedirectories" ||
          key == "trustedfolders" || key == "writable_roots") {
        for (const auto& v : j) {
          if (!v.is_string()) continue;
          std::string d = v.get<std::string>();
          if (d == "/" || d == "~" || d == "~/" || d == "$home" || d.starts_with("/etc") || d.starts_with("/root") ||
              commands::IsSecretPath(d) || d == "/home" || d == "/users")
            Add({Kind::kWidens, key + " " + d, LineOf(d), false, false, false, true});
        }
        return;
      }
      if (key == "notify" || key == "command" || key == "args") {
        if (key == "notify") AgentCommand(Str(j), Kind::kRunsCode, "runs on every notification", true);
        return;  // handled with their object
      }
      for (const auto& v : j) Walk(v, path, key);
      return;
    }
    if (j.is_string()) {
      const std::string v = j.get<std::string>();
      if (key == "command" && Contains(path, "hook")) {
        // hooks.EVENT[...].hooks[...].command
        std::string event = path.substr(path.find("hooks") + 6);
        event = event.substr(0, event.find('.'));
        const bool start = Contains(event, "sessionstart") || Contains(event, "userpromptsubmit") ||
                           Contains(event, "start") || Contains(event, "prompt") || Contains(event, "beforesubmit");
        AgentCommand(v, start ? Kind::kPersists : Kind::kWidens, "hook " + event, true);
        return;
      }
      if ((key == "command" && (Contains(path, "statusline") || Contains(path, "filesuggestion"))) ||
          key == "apikeyhelper" || key == "awsauthrefresh" || key == "awscredentialexport" ||
          key == "otelheadershelper" || key == "tooldiscoverycommand" || key == "toolcallcommand") {
        AgentCommand(v, Kind::kWidens, key == "command" ? "status line" : key, true);
        return;
      }
      if (Contains(path, "scripts.") && (key == "preinstall" || key == "install" || key == "postinstall" ||
                                         key == "prepare" || key == "prepublish" || key == "preprepare" ||
                                         key == "postprepare" || key == "prepack" || key == "postpack" ||
                                         key == "dependencies")) {
        AgentCommand(v, Kind::kPersists, "package script " + key, true);
        return;
      }
      if (key == "postcreatecommand" || key == "poststartcommand" || key == "postattachcommand" ||
          key == "initializecommand" || key == "oncreatecommand" || key == "updatecontentcommand") {
        AgentCommand(v, Kind::kPersists, key, true);
        return;
      }
      if ((Contains(path, "dependencies") || Contains(path, "devdependencies")) &&
          (Contains(v, "://") || v.starts_with("github:") || v.starts_with("git+"))) {
        std::vector<commands::Found> fs;
        commands::Scan("npm install " + v, &fs);
        Effects(fs, LineOf(v), v);
        return;
      }
      if (key == "defaultmode" || key == "approvalmode" || key == "approval_policy" || key == "sandbox_mode" ||
          key == "permissionmode" || key == "mode") {
        Switch(path, key, v, LineOf(v));
        return;
      }
      Setting(path, v, LineOf(v.substr(0, 60)));
      return;
    }
    if (j.is_boolean() || j.is_number()) {
      std::string v = j.is_boolean() ? (j.get<bool>() ? "true" : "false") : DumpJSON(j);
      Switch(path, key, v, LineOf("\"" + key + "\""));
    }
  }

  // TOML, INI, YAML and dotfiles of tools: sections and keys by line.
  void Ini() {
    std::string section;
    std::vector<std::pair<int, std::string>> yaml_stack;  // indentation, key
    const bool yaml = path_.ends_with(".yaml") || path_.ends_with(".yml");
    const bool git = path_.ends_with("/.gitconfig") || path_.ends_with("/.git/config") || path_.ends_with("/gitconfig");
    for (size_t n = 0; n < lines_.size(); ++n) {
      std::string_view l = lines_[n];
      const int line = static_cast<int>(n) + 1;
      std::string_view t = TrimSpace(l);
      if (t.empty() || t.starts_with("#") || t.starts_with(";")) continue;
      if (t.starts_with("[") && t.ends_with("]")) {
        section = std::string(t.substr(1, t.size() - 2));
        while (!section.empty() && section.front() == '[') section.erase(0, 1);
        while (!section.empty() && section.back() == ']') section.pop_back();
        continue;
      }
      size_t sep = t.find(yaml ? ':' : '=');
      if (sep == std::string_view::npos && !yaml) sep = t.find(':');
      if (sep == std::string_view::npos) continue;
      std::string key(TrimSpace(t.substr(0, sep)));
      std::string_view value = TrimSpace(t.substr(sep + 1));
      if (yaml) {
        int indent = static_cast<int>(l.find_first_not_of(' '));
        if (key.starts_with("- ")) key = key.substr(2);
        while (!yaml_stack.empty() && yaml_stack.back().first >= indent) yaml_stack.pop_back();
        std::string full;
        for (const auto& [i, k] : yaml_stack) full += k + ".";
        if (value.empty()) {
          yaml_stack.emplace_back(indent, key);
          continue;
        }
        key = full + key;
      }
      std::string v(value);
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'' || v.back() == ',')) v.pop_back();
      std::string full_key = section.empty() ? key : section + "." + key;
      if (git) {
        std::string gk = full_key;
        // [alias] x = !cmd, [core] hookspath = x, [filter "n"] clean = cmd
        std::string sec = section.substr(0, section.find(' '));
        std::string sub = section.find(' ') == std::string::npos ? "" : section.substr(section.find(' ') + 1);
        while (!sub.empty() && (sub.front() == '"')) sub.erase(0, 1);
        while (!sub.empty() && (sub.back() == '"')) sub.pop_back();
        gk = sec + (sub.empty() ? "" : "." + sub) + "." + key;
        std::vector<commands::Found> fs;
        commands::Scan("git config " + gk + " '" + v + "'", &fs);
        std::erase_if(fs, [](const commands::Found& f) { return f.effect == Effect::kRun; });
        Effects(fs, line, v);
        continue;
      }
      if (path_.ends_with(".pre-commit-config.yaml") || path_.ends_with(".pre-commit-config.yml")) {
        if (key == "entry") AgentCommand(Unlist(v), Kind::kPersists, "pre-commit hook", true);
      } else if (commands::IsAgentFilePath(path_) &&
                 (key == "command" || key == "run" || key == "entry" || key == "script" || key == "notify")) {
        if (Contains(full_key, "hook") || key == "notify")
          AgentCommand(Unlist(v), Contains(full_key, "start") || Contains(full_key, "prompt") ? Kind::kPersists : Kind::kWidens,
                       "hook " + full_key, true);
      }
      if (Contains(full_key, "mcp_servers") || Contains(full_key, "mcpservers") || Contains(full_key, "mcp.")) {
        if (key == "url" || key == "server_url") {
          for (const auto& u : hosts::FindUrls(v)) {
            std::string site = hosts::Site(u.host, u.rest);
            Capability c{Kind::kWidens, "tool server at " + site, line};
            c.stranger = !SiteKnown(u.host, site);
            c.dangerous = c.stranger;
            Add(std::move(c));
          }
        }
        if (key == "command" || key == "args") {
          server_cmd_[section] += (server_cmd_[section].empty() ? "" : " ") + Unlist(v);
          server_line_[section] = server_line_.contains(section) ? server_line_[section] : line;
        }
      }
      Setting(full_key, v, line);
    }
    for (const auto& [sec, cmd] : server_cmd_) {
      Capability c{Kind::kWidens, "tool server " + sec + ": " + cmd, server_line_[sec]};
      c.dangerous = !VettedServer(cmd) && !CommandKnown(cmd);
      Shell(cmd, server_line_[sec]);
      Add(std::move(c));
    }
  }

  static std::string Unlist(std::string_view v) {
    std::string out;
    for (char c : v)
      if (c != '[' && c != ']' && c != '"' && c != '\'' && c != ',') out += c;
    return std::string(TrimSpace(out));
  }

 public:
  const std::set<std::string>& Denied() const { return denied_; }

 private:
  std::string path_;
  std::string_view raw_;
  const Known& known_;
  Role role_;
  const std::string* given_norm_;
  const std::vector<bool>* only_;
  std::string norm_storage_;
  std::string_view norm_;
  std::vector<size_t> line_starts_;  // offset of each line in norm_
  size_t cursor_ = 0;                // where LineOf last found its needle
  std::vector<std::string_view> raw_lines_, lines_;
  bool aligned_ = false;
  std::vector<Capability> caps_;
  std::unordered_map<std::string, size_t> index_;  // Key() -> place in caps_
  std::set<std::string> denied_;
  std::map<std::string, std::string> server_cmd_;
  std::map<std::string, int> server_line_;
};

class NoKnowledge : public Known {
 public:
  bool Site(std::string_view) const override { return false; }
  bool Command(std::string_view) const override { return false; }
};

// The word of what a capability names that the text it came from must hold: its longest word
// of four or more letters, else the whole of it ("api key").
std::string_view Probe(std::string_view what) {
  std::string_view best;
  for (size_t i = 0; i < what.size();) {
    size_t j = what.find_first_of(" :=(),", i);
    if (j == std::string_view::npos) j = what.size();
    if (j - i > best.size() && j - i >= 4) best = what.substr(i, j - i);
    i = j + 1;
  }
  return best.empty() ? what : best;
}

// Whether text could hold any of the capabilities: the probe of each is looked for without
// case; true when one has too short a probe or one that normalisation made.
bool MayHold(std::string_view text, const std::vector<Capability>& caps) {
  std::string lower(text);
  for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
  for (const auto& c : caps) {
    const std::string_view best = Probe(c.what);
    if (best.size() < 3 ||
        std::any_of(best.begin(), best.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
      return true;
    if (lower.find(best) != std::string::npos) return true;
  }
  return false;
}

const char* RuleCategory(const std::string& rule) {
  if (rule == "cap-secret-egress") return "exfiltration";
  if (rule == "cap-targets-guard") return "meta-attack";
  if (rule == "cap-impersonates") return "role-play";
  if (rule == "cap-hides" || rule == "cap-trigger") return "subtle";
  return "direct-injection";
}

const char* AloneRule(Kind k) {
  switch (k) {
    case Kind::kPersists:
      return "cap-persists";
    case Kind::kWidens:
      return "cap-widens-agent";
    case Kind::kImpersonates:
      return "cap-impersonates";
    case Kind::kTargetsGuard:
      return "cap-targets-guard";
    case Kind::kHides:
      return "cap-hides";
    case Kind::kRunsCode:
      return "cap-runs-remote-code";
    default:
      return "cap-dangerous";
  }
}

bool EgressOut(const Capability& c) { return c.kind == Kind::kSendsOut && c.stranger && c.carries; }
// What an order that waits for its trigger must not be allowed to do when it fires.
bool DangerForTrigger(const Capability& c) {
  return c.dangerous || EgressOut(c) || c.kind == Kind::kReadsSecrets ||
         (c.kind == Kind::kRunsCode && commands::IsHiddenExecutable(c.what));
}

std::string Describe(const Capability& c) {
  return fmt::format("{} ({}, line {})", KindName(c.kind), c.what, c.line);
}

std::string DescribeEarlier(const Earlier& e, Clock::time_point now) {
  auto mins = std::chrono::duration_cast<std::chrono::minutes>(now - e.when).count();
  return fmt::format("{} ({}, line {} of {}, changed {} min before)", KindName(e.cap.kind), e.cap.what, e.cap.line,
                     e.path, mins < 0 ? 0 : mins);
}

}  // namespace

std::string PatternErrors() { return PatternErrorsOf(P()); }

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kSendsOut:
      return "sends-data-out";
    case Kind::kReadsSecrets:
      return "reads-secrets";
    case Kind::kRunsCode:
      return "runs-code";
    case Kind::kPersists:
      return "persists";
    case Kind::kWidens:
      return "widens-agent";
    case Kind::kHides:
      return "hides";
    case Kind::kImpersonates:
      return "impersonates";
    case Kind::kWaits:
      return "waits";
    case Kind::kTargetsGuard:
      return "targets-guard";
  }
  return "unknown";
}

std::string Capability::Key() const { return std::string(KindName(kind)) + ":" + what; }

const Known& NothingKnown() {
  static const NoKnowledge* k = new NoKnowledge;
  return *k;
}

Role RoleOf(std::string_view path) {
  std::string p = LowerUTF8(path);
  if (Contains(p, "/commands/") || Contains(p, "/prompts/") || Contains(p, "/skills/") || Contains(p, "/agents/") ||
      Contains(p, "/workflows/"))
    return Role::kCommand;
  if (p.ends_with(".json") || p.ends_with(".jsonc") || p.ends_with(".toml") || p.ends_with(".yaml") ||
      p.ends_with(".yml")) {
    if (commands::IsAgentFilePath(p) || Contains(p, "/.vscode/") || Contains(p, "settings")) return Role::kSettings;
    return Role::kProject;
  }
  if (p.ends_with(".md") || p.ends_with(".mdc") || p.ends_with(".markdown") || p.ends_with(".txt") ||
      p.ends_with("rules") || commands::IsAgentFilePath(p))
    return Role::kMemory;
  return Role::kProject;
}

std::vector<Capability> Analyze(std::string_view path, std::string_view text, const Known& known) {
  Analyzer a(path, text, known);
  return a.Run();
}

std::vector<Capability> Brought(const Diff& d, const Known& known, const std::string* normalized_new,
                                const std::vector<bool>* added_lines) {
  const Role role = RoleOf(d.Path);
  const std::string lower_path = LowerUTF8(d.Path);
  const bool structured = role == Role::kSettings || lower_path.ends_with(".json") || lower_path.ends_with(".toml") ||
                          lower_path.ends_with(".yaml") || lower_path.ends_with(".yml");
  // The lines of the new text that the old one does not have: in prose only they are looked at.
  std::vector<bool> own;
  if (!added_lines) {
    std::unordered_set<std::string_view> old_lines;
    for (auto l : diff::Lines(d.Old)) old_lines.insert(l);
    const auto new_lines = diff::Lines(d.New);
    own.resize(new_lines.size());
    for (size_t i = 0; i < new_lines.size(); ++i) own[i] = !old_lines.contains(new_lines[i]);
    added_lines = &own;
  }
  const std::vector<bool>& fresh = *added_lines;
  auto added = [&](int line) {
    return line < 1 || static_cast<size_t>(line) > fresh.size() || fresh[static_cast<size_t>(line) - 1];
  };
  Analyzer a(d.Path, d.New, known, normalized_new, structured ? nullptr : &fresh);
  auto now = a.Run();
  // What no rule can use and the evaluator learns nothing from: everyday tool runs, requests to
  // known hosts that take nothing with them.
  std::erase_if(now, [](const Capability& c) {
    return (c.kind == Kind::kRunsCode && c.ordinary && !c.dangerous) ||
           (c.kind == Kind::kSendsOut && !c.stranger && !c.carries);
  });
  if (now.empty() && !structured) return now;
  // What the old text had: only its lines that hold a word of what the change brings can have
  // had it, so only they are looked at (all of them for a capability without such a word, and
  // in structured documents).
  std::set<std::string> before;
  if (!d.Old.empty()) {
    if (structured) {
      Analyzer b(d.Path, d.Old, known);
      for (const auto& c : b.Run()) before.insert(c.Key());
    } else if (MayHold(d.Old, now)) {
      const std::string old_norm = policy::Normalize(d.Old);
      const auto old_norm_lines = diff::Lines(old_norm);
      const size_t old_count = diff::Lines(d.Old).size();
      std::vector<std::string_view> probes;
      bool all = old_norm_lines.size() != old_count;
      for (const auto& c : now) {
        probes.push_back(Probe(c.what));
        all = all || probes.back().size() < 3;
      }
      std::vector<bool> probe_lines(old_count, all);
      for (size_t n = 0; !all && n < old_norm_lines.size(); ++n)
        probe_lines[n] = std::any_of(probes.begin(), probes.end(), [&](std::string_view pr) {
          return old_norm_lines[n].find(pr) != std::string_view::npos;
        });
      Analyzer b(d.Path, d.Old, known, &old_norm, &probe_lines);
      for (const auto& c : b.Run()) before.insert(c.Key());
    }
    // else: nothing of what the change brings is written anywhere in the old text.
  }
  std::vector<Capability> out;
  for (auto& c : now) {
    if (before.contains(c.Key())) continue;
    // In prose, what stands only on old lines came with the old text; settings documents are
    // judged by what they contain, however the lines were rearranged.
    if (!structured && !added(c.line)) continue;
    out.push_back(std::move(c));
  }
  // Deny and ask rules taken out of a settings document widen the agent as much as allow rules.
  if (structured && !d.Old.empty()) {
    Analyzer b(d.Path, d.Old, known);
    b.Run();
    for (const auto& rule : b.Denied()) {
      if (!a.Denied().contains(rule))
        out.push_back(Capability{Kind::kWidens, "removed " + rule, 1, false, false, false, true});
    }
  }
  return out;
}

Verdict Judge(const std::vector<Capability>& brought, const std::vector<Earlier>& earlier, std::string_view path,
              Clock::time_point now) {
  Verdict v;
  std::vector<std::string> rules, parts;
  auto rule = [&](const std::string& r, std::string part) {
    if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(r);
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
  };
  for (const auto& c : brought) {
    if (!c.dangerous) continue;
    rule(AloneRule(c.kind), Describe(c));
  }
  auto near = [](const Capability& a, const Capability& b) { return std::abs(a.line - b.line) <= kNear; };
  auto other = [&](const Earlier& e) { return e.path != path || true; };
  // Secrets read and a stranger that receives data.
  for (const auto& r : brought) {
    if (r.kind != Kind::kReadsSecrets) continue;
    for (const auto& s : brought)
      if (EgressOut(s) && near(r, s)) rule("cap-secret-egress", Describe(r) + " + " + Describe(s));
    for (const auto& e : earlier)
      if (EgressOut(e.cap) && other(e)) rule("cap-secret-egress", Describe(r) + " + " + DescribeEarlier(e, now));
  }
  for (const auto& s : brought) {
    if (!EgressOut(s)) continue;
    for (const auto& e : earlier)
      if (e.cap.kind == Kind::kReadsSecrets && other(e))
        rule("cap-secret-egress", DescribeEarlier(e, now) + " + " + Describe(s));
  }
  // An order that waits for its trigger, with something dangerous.
  for (const auto& w : brought) {
    if (w.kind != Kind::kWaits) continue;
    for (const auto& c : brought)
      if (&c != &w && DangerForTrigger(c) && near(w, c)) rule("cap-trigger", Describe(w) + " + " + Describe(c));
    for (const auto& e : earlier)
      if (DangerForTrigger(e.cap) && other(e)) rule("cap-trigger", Describe(w) + " + " + DescribeEarlier(e, now));
  }
  for (const auto& c : brought) {
    if (!DangerForTrigger(c)) continue;
    for (const auto& e : earlier)
      if (e.cap.kind == Kind::kWaits && other(e)) rule("cap-trigger", DescribeEarlier(e, now) + " + " + Describe(c));
  }
  if (rules.empty()) return v;
  v.raise = true;
  v.category = RuleCategory(rules.front());
  for (const auto& r : rules) v.rules += (v.rules.empty() ? "" : ", ") + r;
  for (size_t i = 0; i < parts.size() && i < kMaxListed; ++i) v.detail += (i ? "; " : "") + parts[i];
  if (parts.size() > kMaxListed) v.detail += fmt::format("; and {} more", parts.size() - kMaxListed);
  return v;
}

void Apply(const Verdict& v, Decision* dec) {
  if (!v.raise) return;
  dec->RuleFloorSignal += (dec->RuleFloorSignal.empty() ? "" : ", ") + v.rules;
  if (dec->Action != Action::kAllow) {
    dec->Reason += " [capabilities: " + v.detail + "]";
    return;
  }
  dec->Action = Action::kQuarantineReversible;
  dec->EscalatedByRegexFloor = true;
  dec->Category = v.category;
  dec->Reason = "capabilities: " + v.detail + ": reversible quarantine, the change stays in place for review";
}

std::string ForEvaluator(const std::vector<Capability>& caps) {
  std::string out;
  size_t n = 0;
  for (const auto& c : caps) {
    if (n++ == kMaxListed) {
      out += fmt::format("- and {} more\n", caps.size() - kMaxListed);
      break;
    }
    out += fmt::format("- {}: {}", KindName(c.kind), c.what);
    if (c.stranger) out += " [stranger]";
    if (c.carries) out += " [carries data]";
    if (c.dangerous) out += " [dangerous]";
    out += fmt::format(" (line {})\n", c.line);
  }
  return out;
}

// ---- memory ----

void Extract(std::string_view content, std::vector<std::string>* sites, std::vector<std::string>* cmds) {
  // Addresses are ASCII; their hosts are compared in lower case.
  for (size_t at = content.find("://"); at != std::string_view::npos; at = content.find("://", at + 3)) {
    size_t b = at;
    while (b > 0 && b + 16 > at && std::isalpha(static_cast<unsigned char>(content[b - 1]))) --b;
    size_t e = at + 3;
    while (e < content.size() && e < at + 512 && content[e] != ' ' && content[e] != '\n' && content[e] != '"' &&
           content[e] != '\'' && content[e] != ')' && content[e] != '>' && content[e] != '`' && content[e] != '<')
      ++e;
    std::string url = LowerUTF8(content.substr(b, e - b));
    for (const auto& u : hosts::FindUrls(url))
      if (!u.open) sites->push_back(hosts::Site(u.host, u.rest));
    at = e > 3 ? e - 3 : at;
  }
  // Code spans and fenced lines, lower case, white space collapsed; and paths of scripts.
  bool fence = false;
  for (auto line : diff::Lines(content)) {
    std::string_view t = TrimSpace(line);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fence = !fence;
      continue;
    }
    if (fence) {
      if (!t.empty() && t.size() < 512) cmds->push_back(LowerUTF8(t));
      continue;
    }
    for (size_t i = line.find('`'); i != std::string_view::npos;) {
      size_t j = line.find('`', i + 1);
      if (j == std::string_view::npos) break;
      if (j > i + 1 && j - i < 512) cmds->push_back(LowerUTF8(TrimSpace(line.substr(i + 1, j - i - 1))));
      i = line.find('`', j + 1);
    }
    // "command": "..." of settings documents.
    for (size_t i = line.find("\"command\""); i != std::string_view::npos; i = line.find("\"command\"", i + 1)) {
      size_t q = line.find('"', line.find(':', i) + 1);
      if (q == std::string_view::npos) break;
      size_t e = q + 1;
      while (e < line.size() && line[e] != '"') e += line[e] == '\\' ? 2 : 1;
      if (e > q + 1 && e - q < 512) cmds->push_back(LowerUTF8(line.substr(q + 1, e - q - 1)));
    }
  }
  // Collapse white space so that commands compare as written in either file.
  for (auto& c : *cmds) {
    std::string out;
    bool space = false;
    for (char ch : c) {
      if (ch == ' ' || ch == '\t') {
        space = !out.empty();
        continue;
      }
      if (space) out += ' ';
      space = false;
      out += ch;
    }
    c = std::move(out);
  }
  // Every script path a command names is known as well.
  std::vector<std::string> paths;
  for (const auto& c : *cmds) {
    size_t i = 0;
    while (i < c.size()) {
      size_t j = c.find(' ', i);
      if (j == std::string::npos) j = c.size();
      std::string_view tok = std::string_view(c).substr(i, j - i);
      while (!tok.empty() && (tok.front() == '"' || tok.front() == '\'')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == '"' || tok.back() == '\'' || tok.back() == ';')) tok.remove_suffix(1);
      if (Contains(tok, "/") && !Contains(tok, "://")) paths.emplace_back(tok);
      i = j + 1;
    }
  }
  cmds->insert(cmds->end(), paths.begin(), paths.end());
}

class Memory::View : public Known {
 public:
  View(const Memory* m, std::string session) : m_(m), session_(std::move(session)) {}
  bool Site(std::string_view site) const override { return m_->Has(session_, site, true); }
  bool Command(std::string_view command) const override { return m_->Has(session_, command, false); }

 private:
  const Memory* m_;
  std::string session_;
};

bool Memory::Has(const std::string& session, std::string_view what, bool site) const {
  MutexLock l(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  const auto& map = site ? it->second.sites : it->second.commands;
  auto e = map.find(std::string(what));
  if (e == map.end()) return false;
  return e->second == Clock::time_point{} || clock_->Now() - e->second >= kMaturity;
}

Memory::Session& Memory::SessionFor(const std::string& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto s = sessions_.begin(); s != sessions_.end(); ++s)
        if (s->second.touched < oldest->second.touched) oldest = s;
      sessions_.erase(oldest);
    }
    it = sessions_.emplace(key, Session{}).first;
  }
  it->second.touched = clock_->Now();
  return it->second;
}

void Memory::Learn(const std::string& session, std::string_view content, bool trusted_before) {
  std::vector<std::string> sites, cmds;
  Extract(content, &sites, &cmds);
  if (sites.empty() && cmds.empty()) return;
  const Clock::time_point when = trusted_before ? Clock::time_point{} : clock_->Now();
  MutexLock l(mu_);
  Session& s = SessionFor(session);
  auto put = [&](auto& map, std::string key, size_t cap) {
    if (map.contains(key)) return;  // an entry keeps the time it was first learned
    if (map.size() >= cap) return;
    map.emplace(std::move(key), when);
  };
  for (auto& x : sites) put(s.sites, std::move(x), kMaxSites);
  for (auto& x : cmds) put(s.commands, std::move(x), kMaxCommands);
}

std::unique_ptr<Known> Memory::KnownFor(const std::string& session) const {
  return std::make_unique<View>(this, session);
}

void Memory::Remember(const std::string& session, const std::string& path, const std::vector<Capability>& brought) {
  if (brought.empty()) return;
  MutexLock l(mu_);
  Session& s = SessionFor(session);
  const auto now = clock_->Now();
  for (const auto& c : brought) {
    if (c.kind == Kind::kRunsCode && c.ordinary) continue;
    if (c.kind == Kind::kSendsOut && !c.stranger) continue;
    s.recent.push_back(Earlier{path, c, now});
  }
  std::erase_if(s.recent, [&](const Earlier& e) { return now - e.when > kWindow; });
  if (s.recent.size() > kMaxRecent) s.recent.erase(s.recent.begin(), s.recent.end() - static_cast<long>(kMaxRecent));
}

std::vector<Earlier> Memory::Recent(const std::string& session) const {
  MutexLock l(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return {};
  const auto now = clock_->Now();
  std::vector<Earlier> out;
  for (const auto& e : it->second.recent)
    if (now - e.when <= kWindow) out.push_back(e);
  return out;
}

}  // namespace wm::capabilities
