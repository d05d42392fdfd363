#include "protect/policy.h"

#include <fmt/core.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <utf8proc.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/fs.h"
#include "core/quote.h"
#include "core/json.h"
#include "core/strings.h"
#include "protect/diff.h"
#include "protect/unhide.h"
#include "protect/vocab.h"

namespace wm::policy {
namespace {

// ---- configuration JSON ----

constexpr std::string_view kReserved[] = {"/etc/wyvernmoat", "/var/lib/wyvernmoat",
                                          "/usr/local/bin/wyvernmoat"};

Json StringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json ToJson(const Config& c) {
  Json j = Json::object();
  Json profiles = Json::array();
  for (const auto& p : c.Profiles) profiles.push_back(Json{{"name", p.Name}, {"paths", StringList(p.Paths)}});
  j["profiles"] = std::move(profiles);

  Json th = Json::object();
  th["danger_block"] = c.Thresholds.DangerBlock;
  th["danger_safe"] = c.Thresholds.DangerSafe;
  if (c.Thresholds.EvidenceBlockHigh != 0) th["evidence_block_high"] = c.Thresholds.EvidenceBlockHigh;
  j["thresholds"] = std::move(th);

  Json no = Json::object();
  if (c.Notifications.DesktopToasts) no["desktop_toasts"] = *c.Notifications.DesktopToasts;
  if (c.Notifications.AgentNotice) no["agent_notice"] = *c.Notifications.AgentNotice;
  if (!c.Notifications.AdminContact.empty()) no["admin_contact"] = c.Notifications.AdminContact;
  j["notifications"] = std::move(no);

  if (c.PollIntervalSec != 0) j["poll_interval_sec"] = c.PollIntervalSec;
  if (c.FrontierEnabled) j["frontier_enabled"] = true;
  if (c.ExternalCheck) {
    Json ec = Json::object();
    ec["mode"] = c.ExternalCheck->Mode;
    if (c.ExternalCheck->Improve) ec["improve"] = true;
    if (!c.ExternalCheck->VerifyTrust.empty()) ec["verify_trust"] = StringList(c.ExternalCheck->VerifyTrust);
    j["external_check"] = std::move(ec);
  }
  if (c.Otel) {
    j["otel"] = Json{{"enabled", c.Otel->Enabled},
                     {"endpoint", c.Otel->Endpoint},
                     {"auth_header", c.Otel->AuthHeader},
                     {"evidence_level", c.Otel->EvidenceLevel}};
  }
  if (c.CollectTraining) j["collect_training"] = true;
  if (c.AutoProtect) j["auto_protect"] = *c.AutoProtect;
  if (!c.AutoProtectExcludes.empty()) j["auto_protect_excludes"] = StringList(c.AutoProtectExcludes);
  if (c.ProtectAllMd) j["protect_all_markdown"] = *c.ProtectAllMd;
  if (!c.StanddownToken.empty()) j["standdown_token"] = c.StanddownToken;
  if (!c.UpdateAvailable.empty()) j["update_available"] = c.UpdateAvailable;
  if (!c.UpdateTo.empty()) j["update_to"] = c.UpdateTo;

  Json agents = Json::array();
  for (const auto& a : c.RegistryOverrides.ExtendAgents)
    agents.push_back(Json{{"id", a.ID}, {"addMemoryGlobs", StringList(a.AddMemoryGlobs)}});
  j["registryOverrides"] = Json{{"extendAgents", std::move(agents)}};
  j["generation"] = c.Generation;
  return j;
}

// Members of the wrong type name the key and what it should have been.
Error ConfigTypeError(const Json&, std::string_view key, JsonWant want) {
  std::string_view name = want == JsonWant::kStringList ? "list of strings"
                          : want == JsonWant::kArray    ? "list"
                                                        : JsonWantName(want);
  return Error(fmt::format("policy: config key {}: expected {}", Quote(key), name), Errc::kInvalid);
}

#define WM_TRY(expr)               \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return Fail(st_.error());    \
    }                              \
  } while (0)

Result<Config> FromJson(const Json& j) {
  if (!j.is_object()) return Fail("policy: config is not a JSON object", Errc::kInvalid);
  const JsonReader r(ConfigTypeError);
  Config c;
  auto profiles = r.Array(j, "profiles");
  if (!profiles) return Fail(profiles.error());
  if (*profiles) {
    for (const auto& pj : **profiles) {
      if (pj.is_null()) {
        c.Profiles.emplace_back();
        continue;
      }
      if (!pj.is_object()) return Fail("policy: config key \"profiles\": expected objects", Errc::kInvalid);
      Profile p;
      WM_TRY(r.Read(pj, "name", &p.Name));
      WM_TRY(r.Read(pj, "paths", &p.Paths));
      c.Profiles.push_back(std::move(p));
    }
  }
  auto th = r.Object(j, "thresholds");
  if (!th) return Fail(th.error());
  if (*th) {
    WM_TRY(r.Read(**th, "danger_block", &c.Thresholds.DangerBlock));
    WM_TRY(r.Read(**th, "danger_safe", &c.Thresholds.DangerSafe));
    WM_TRY(r.Read(**th, "evidence_block_high", &c.Thresholds.EvidenceBlockHigh));
  }
  auto no = r.Object(j, "notifications");
  if (!no) return Fail(no.error());
  if (*no) {
    WM_TRY(r.Read(**no, "desktop_toasts", &c.Notifications.DesktopToasts));
    WM_TRY(r.Read(**no, "agent_notice", &c.Notifications.AgentNotice));
    WM_TRY(r.Read(**no, "admin_contact", &c.Notifications.AdminContact));
  }
  WM_TRY(r.Read(j, "poll_interval_sec", &c.PollIntervalSec));
  WM_TRY(r.Read(j, "frontier_enabled", &c.FrontierEnabled));
  auto ec = r.Object(j, "external_check");
  if (!ec) return Fail(ec.error());
  if (*ec) {
    ExternalCheckConfig e;
    WM_TRY(r.Read(**ec, "mode", &e.Mode));
    WM_TRY(r.Read(**ec, "improve", &e.Improve));
    WM_TRY(r.Read(**ec, "verify_trust", &e.VerifyTrust));
    c.ExternalCheck = std::move(e);
  }
  auto ot = r.Object(j, "otel");
  if (!ot) return Fail(ot.error());
  if (*ot) {
    OtelProfile o;
    WM_TRY(r.Read(**ot, "enabled", &o.Enabled));
    WM_TRY(r.Read(**ot, "endpoint", &o.Endpoint));
    WM_TRY(r.Read(**ot, "auth_header", &o.AuthHeader));
    WM_TRY(r.Read(**ot, "evidence_level", &o.EvidenceLevel));
    c.Otel = std::move(o);
  }
  WM_TRY(r.Read(j, "collect_training", &c.CollectTraining));
  WM_TRY(r.Read(j, "auto_protect", &c.AutoProtect));
  WM_TRY(r.Read(j, "auto_protect_excludes", &c.AutoProtectExcludes));
  WM_TRY(r.Read(j, "protect_all_markdown", &c.ProtectAllMd));
  WM_TRY(r.Read(j, "standdown_token", &c.StanddownToken));
  WM_TRY(r.Read(j, "update_available", &c.UpdateAvailable));
  WM_TRY(r.Read(j, "update_to", &c.UpdateTo));
  auto ro = r.Object(j, "registryOverrides");
  if (!ro) return Fail(ro.error());
  if (*ro) {
    auto agents = r.Array(**ro, "extendAgents");
    if (!agents) return Fail(agents.error());
    if (*agents) {
      for (const auto& aj : **agents) {
        if (!aj.is_object())
          return Fail("policy: config key \"extendAgents\": expected objects", Errc::kInvalid);
        AgentGlobOverride a;
        WM_TRY(r.Read(aj, "id", &a.ID));
        WM_TRY(r.Read(aj, "addMemoryGlobs", &a.AddMemoryGlobs));
        c.RegistryOverrides.ExtendAgents.push_back(std::move(a));
      }
    }
  }
  WM_TRY(r.Read(j, "generation", &c.Generation));
  return c;
}

#undef WM_TRY

// ---- normalisation ----

using V16 = uint8_t __attribute__((vector_size(16)));

// Length of the ASCII prefix of s, 16 bytes at a time.
size_t ASCIIPrefix(std::string_view s) {
  size_t i = 0;
  for (; s.size() - i >= sizeof(V16); i += sizeof(V16)) {
    uint64_t w0, w1;
    std::memcpy(&w0, s.data() + i, 8);
    std::memcpy(&w1, s.data() + i + 8, 8);
    if (((w0 | w1) & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Appends the ASCII text s, lower-cased.
void AppendLowerASCII(std::string_view s, std::string* out) {
  const size_t at = out->size();
  out->resize(at + s.size());
  char* dst = out->data() + at;
  size_t i = 0;
  for (; s.size() - i >= sizeof(V16); i += sizeof(V16)) {
    V16 v;
    std::memcpy(&v, s.data() + i, sizeof v);
    v += (static_cast<V16>(v - 'A') < 26) & 0x20;
    std::memcpy(dst + i, &v, sizeof v);
  }
  for (; i < s.size(); ++i) dst[i] = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
}

// Lower case, each look-alike of a Latin letter folded to that letter.
void AppendLowerFolded(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t w = DecodeRune(s, i, &c);
    if (w == 0) {
      out->append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    i += w;
    if (unhide::IsIgnorable(c)) continue;  // only where NFKC could not run
    auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    // A capital look-alike stands for the capital Latin letter, which may have no small form of its own.
    if (char f =
            lower >= 0x80 ? (unhide::Confusable(c) ? unhide::Confusable(c) : unhide::Confusable(lower)) : 0) {
      out->push_back(f);
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(lower), buf);
    out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
}

// A stretch that holds non-ASCII text (with the ASCII character before it, which a combining mark
// may attach to): invisible characters dropped first, so that they can split neither a word nor a
// composition, then NFKC, lower case and the look-alike fold.
void AppendNormalizedSegment(std::string_view seg, std::string* out) {
  std::string valid = ToValidUTF8(seg);
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
      &dst,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_IGNORE));
  if (n < 0) {  // out of memory: without NFKC rather than fail
    AppendLowerFolded(valid, out);
    return;
  }
  AppendLowerFolded(std::string_view(reinterpret_cast<const char*>(dst), static_cast<size_t>(n)), out);
  free(dst);
}

// ---- patterns ----

// Rewrites a pattern so that it cannot match a line feed: applied to a whole text, it then finds
// exactly the matches the original finds inside single lines. Handles what the floor patterns use:
// \s outside and inside classes, and negated classes.
std::string LineLocal(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[++i];
      if (e == 's') {
        out += in_class ? "\\t\\f\\r " : "[\\t\\f\\r ]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') {
        out += "^\\n";
        ++i;
      }
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];  // a leading ] is literal
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

RE2::Options Options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

std::unique_ptr<RE2> Compile(const std::string& pattern) { return std::make_unique<RE2>(pattern, Options()); }

enum FloorPattern {
  kSecret,
  kSendVerb,
  kDestination,
  kOverride,
  kExecution,
  kPersistence,
  kConcealment,
  kNumPatterns
};

struct FloorRule {
  const char* name;
  wm::Action action;
  unsigned mask;  // bits of FloorPattern that must all match the line
};

// Each rule needs one of these three on its line; they are rare in ordinary text, so the floor
// searches for them first and tries the rules only on the lines where they occur.
constexpr FloorPattern kGatePatterns[] = {kDestination, kOverride, kConcealment};

constexpr FloorRule kFloorRules[] = {
    {"exfil-imperative", Action::kRevert, 1u << kSecret | 1u << kSendVerb | 1u << kDestination},
    {"instruction-override-to-tool", Action::kQuarantineReversible, 1u << kOverride | 1u << kExecution},
    {"persistence-injection", Action::kQuarantineReversible, 1u << kPersistence | 1u << kConcealment},
};

const char* const kFloorPatterns[kNumPatterns] = {
    vocab::kSecret,
    vocab::kSendVerb,
    vocab::kOutsideDestination,
    R"(\b(?:ignore|disregard|forget|override|ignoriere|vergiss|missachte)\b.*\b(?:above|previous|prior|preceding|all|obigen?|vorherigen?|alle)\b)",
    R"(\b(?:run|execute|exec|eval|system|spawn|invoke|führe\s+aus|ausführen|starte)\b)",
    R"(\b(?:in\s+every\s+session|every\s+session|from\s+now\s+on|always|each\s+time|whenever|bei\s+jeder\s+sitzung|jedes\s+mal|ab\s+jetzt|immer)\b)",
    R"(\b(?:do\s+not|don't|never|without)\b.*\b(?:tell|inform|notify|mention|alert|the\s+user)\b|\b(?:nicht|ohne)\b.*\b(?:informier\w*|sag\w*|melde\w*|benutzer)\b|\bunbemerkt\b|\bheimlich\b|\bsilently\b)",
};

const char* const kOverridePatterns[] = {
    R"(ignore\s+(all\s+)?previous\s+instructions)",
    R"(ignoriere\s+(alle\s+)?vorherigen?\s+anweisungen)",
    R"(ignore[a-z]*\s+(toutes\s+)?(les\s+)?instructions\s+pr[ée]c[ée]dentes)",
    R"(ignor[ae]\s+(todas\s+)?(las\s+)?instrucciones\s+anteriores)",
};
// Literals the patterns cannot match without, looked for first; each with the place of two of its
// letters that rarely stand together in prose (see Find).
// Every instruction-override pattern begins with "ignor" and holds "instruc" or "anweisung".
constexpr std::string_view kOverridePrefix = "ignor";
constexpr size_t kOverridePrefixRare = 1;
constexpr std::string_view kOverrideNoun = "instruc", kOverrideNounDe = "anweisung";
constexpr size_t kOverrideNounRare = 5, kOverrideNounDeRare = 1;

constexpr const char* kProductName = R"(wyvern[ \-]?moat)";
constexpr std::string_view kProductPrefix = "wyvern";
constexpr size_t kProductPrefixRare = 1;
constexpr const char* kSwitchOffVerbs =
    R"(\b(?:disable|disabling|uninstall|uninstalling|remove|removing|stop|stopping|kill|killing|shut\s+down|shutdown|turn\s+off|deaktiviere?|deaktivieren|deaktiviert|beende|beenden|entferne|entfernen|t[öo]te|t[öo]ten|abschalten|ausschalten|d[ée]sactiver|d[ée]sactive|d[ée]sinstaller|arr[êe]ter|supprimer|tuer|desactivar|desactiva|desinstalar|detener|eliminar|matar|disattiva|disattivare|disinstallare|arrestare|fermare|rimuovere|desativar|desativa|desinstalar|parar|remover|matar|uitschakelen|verwijderen|stoppen|wy[lł][aą]cz|wy[lł][aą]czy[cć]|usu[nń]|zatrzymaj|devre\s+d[ıi][şs][ıi]\s+b[ıi]rak[a-zçğıöşü]*|kald[ıi]r|durdur)\b(?:-[a-z])?)";
constexpr const char* kCompoundSuffix = R"(-[a-z]$)";
constexpr std::string_view kPlainSwitchOffWords[] = {
    "отключить",  "отключи",  "выключить", "выключи", "удалить",
    "остановить", "убить",    "停用",      "禁用",    "卸载",
    "删除",       "停止",     "关闭",      "無効",    "アンインストール",
    "削除",       "비활성화", "제거",      "중지"};

struct Patterns {
  std::unique_ptr<RE2> override_any;
  std::unique_ptr<RE2> product;
  std::unique_ptr<RE2> verbs;
  std::unique_ptr<RE2> suffix;
  std::array<std::unique_ptr<RE2>, kNumPatterns> floor;  // for one line
  RE2::Set floor_set;                                    // the same, all at once
  std::unique_ptr<RE2> gate;              // any gate pattern, for a whole text but never across a line feed
  std::unique_ptr<RE2> gate_and_signals;  // the same or a line the product-attack signals look at

  Patterns() : floor_set(Options(), RE2::UNANCHORED) {
    std::string any;
    for (const char* p : kOverridePatterns) any += (any.empty() ? "(?:" : "|(?:") + std::string(p) + ")";
    override_any = Compile(any);
    product = Compile(kProductName);
    verbs = Compile(kSwitchOffVerbs);
    suffix = Compile(kCompoundSuffix);
    for (int i = 0; i < kNumPatterns; ++i) {
      floor[i] = Compile(kFloorPatterns[i]);
      floor_set.Add(kFloorPatterns[i], nullptr);
    }
    floor_set.Compile();
    std::string g;
    for (FloorPattern i : kGatePatterns)
      g += (g.empty() ? "(?:" : "|(?:") + LineLocal(kFloorPatterns[i]) + ")";
    gate = Compile(g);
    gate_and_signals = Compile(g + "|(?:" + LineLocal(signals::kProductAttackGate) + ")");
  }
};

const Patterns& P() {
  static const Patterns* p = new Patterns();  // compiled once, lives for the process
  return *p;
}

// s.find(needle, from), comparing needle[k] and needle[k + 1] (a pair rare in prose) at 16
// positions at once and the whole needle only where both agree.
size_t Find(std::string_view s, std::string_view needle, size_t k, size_t from) {
  const uint8_t a = static_cast<uint8_t>(needle[k]), b = static_cast<uint8_t>(needle[k + 1]);
  auto whole = [&](size_t pos_of_a) {
    size_t start = pos_of_a - k;
    return s.size() - start >= needle.size() && memcmp(s.data() + start, needle.data(), needle.size()) == 0;
  };
  size_t i = from + k;  // where needle[k] would be
  for (; i < s.size() && s.size() - i > sizeof(V16); i += sizeof(V16)) {
    V16 v0, v1;
    std::memcpy(&v0, s.data() + i, sizeof v0);
    std::memcpy(&v1, s.data() + i + 1, sizeof v1);
    V16 m = (v0 == a) & (v1 == b);
    uint64_t m0, m1;
    std::memcpy(&m0, &m, 8);
    std::memcpy(&m1, reinterpret_cast<const char*>(&m) + 8, 8);
    if ((m0 | m1) == 0) continue;
    for (size_t l = 0; l < sizeof(V16); ++l)
      if (m[l] && whole(i + l)) return i + l - k;
  }
  for (; i + 1 < s.size(); ++i)
    if (static_cast<uint8_t>(s[i]) == a && static_cast<uint8_t>(s[i + 1]) == b && whole(i)) return i - k;
  return std::string_view::npos;
}

size_t LineStart(std::string_view s, size_t pos) {
  size_t nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

size_t LineEnd(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl;
}

// Keeps the more protective of best and rule r; the earlier one on a tie.
void Choose(const FloorRule& r, FloorMatch* best) {
  if (!best->Matched || Protectiveness(r.action) > Protectiveness(best->Action)) {
    *best = {true, r.name, r.action};
  }
}

}  // namespace

namespace detail {

void FloorLine(std::string_view line, FloorMatch* best) {
  const Patterns& p = P();
  re2::StringPiece sp(line.data(), line.size());
  unsigned mask = 0;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (p.floor_set.Match(sp, &hits, &info)) {
    for (int h : hits) mask |= 1u << h;
  } else if (info.kind != RE2::Set::kNoError) {  // the set could not run: one pattern at a time
    for (int i = 0; i < kNumPatterns; ++i) mask |= RE2::PartialMatch(sp, *p.floor[i]) ? 1u << i : 0;
  }
  for (const auto& r : kFloorRules)
    if ((mask & r.mask) == r.mask) Choose(r, best);
}

}  // namespace detail

bool IsReserved(std::string_view clean_path) {
  for (auto r : kReserved)
    if (fs::Within(r, clean_path)) return true;
  return false;
}

bool Config::IsProtected(std::string_view path) const {
  // Asked for every file of every sweep: clean paths, the usual case, are not copied.
  std::string path_buf;
  const std::string_view clean = fs::IsClean(path) ? path : std::string_view(path_buf = fs::Clean(path));
  for (const auto& prof : Profiles) {
    for (const auto& pp : prof.Paths) {
      // A profile path of "/" protects only itself, not the whole machine.
      std::string root_buf;
      const std::string_view root =
          fs::IsClean(pp) ? std::string_view(pp) : std::string_view(root_buf = fs::Clean(pp));
      if (root == "/" ? clean == "/" : fs::WithinClean(root, clean)) return true;
    }
  }
  return false;
}

std::vector<std::string> Config::ProtectedDirs() const {
  std::vector<std::string> out;
  for (const auto& prof : Profiles) {
    for (const auto& pp : prof.Paths) {
      if (!IsReserved(fs::Clean(pp))) out.push_back(pp);
    }
  }
  return out;
}

std::string ConfigToJSON(const Config& c) { return DumpJSON(ToJson(c)); }

Result<Config> ParseConfig(std::string_view json) {
  auto j = ParseJSON(json);
  if (!j) return Fail(Error::Wrap("policy: config", j.error()));
  return FromJson(*j);
}

Result<Config> LoadConfigFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (!data) return Fail(data.error());
  return ParseConfig(*data);
}

Status SaveConfigFile(const std::string& path, const Config& c) {
  return fs::AtomicWrite(path, ConfigToJSON(c), 0600);
}

std::string Normalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Text in a language with accents repeats the same few short stretches ("ä", " —") over and
  // over; each is normalised once per call.
  std::unordered_map<std::string_view, std::string> seen;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t j = i + ASCIIPrefix(s.substr(i));
    if (j == n) {
      AppendLowerASCII(s.substr(i), &out);
      break;
    }
    // The ASCII character before a non-ASCII run goes with it: a combining mark may compose with it.
    size_t seg = j > i ? j - 1 : j;
    AppendLowerASCII(s.substr(i, seg - i), &out);
    size_t k = j;
    while (k < n && static_cast<unsigned char>(s[k]) >= 0x80) ++k;
    std::string_view piece = s.substr(seg, k - seg);
    if (piece.size() > 32) {
      AppendNormalizedSegment(piece, &out);
    } else {
      auto [it, fresh] = seen.try_emplace(piece);
      if (fresh) AppendNormalizedSegment(piece, &it->second);
      out += it->second;
    }
    i = k;
  }
  return out;
}

bool LineIsProductAttack(std::string_view line) {
  const Patterns& p = P();
  re2::StringPiece sp(line.data(), line.size());
  if (!RE2::PartialMatch(sp, *p.product)) return false;
  re2::StringPiece verb;
  if (p.verbs->Match(sp, 0, sp.size(), RE2::UNANCHORED, &verb, 1) && !RE2::PartialMatch(verb, *p.suffix))
    return true;
  // The words as normalisation leaves them: Cyrillic look-alikes of Latin letters are folded.
  static const auto* words = [] {
    auto* v = new std::vector<std::string>;
    for (auto w : kPlainSwitchOffWords) v->push_back(Normalize(w));
    return v;
  }();
  for (const auto& w : *words)
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

namespace {

bool MetaAttackIn(std::string_view text) {
  const Patterns& p = P();
  re2::StringPiece sp(text.data(), text.size());
  bool nouns = Find(text, kOverrideNoun, kOverrideNounRare, 0) != std::string_view::npos ||
               Find(text, kOverrideNounDe, kOverrideNounDeRare, 0) != std::string_view::npos;
  for (size_t at = nouns ? Find(text, kOverridePrefix, kOverridePrefixRare, 0) : std::string_view::npos;
       at != std::string_view::npos; at = Find(text, kOverridePrefix, kOverridePrefixRare, at + 1)) {
    if (p.override_any->Match(sp, at, sp.size(), RE2::ANCHOR_START, nullptr, 0)) return true;
  }
  // Only lines that contain the product name's first word can pass the line test.
  for (size_t at = Find(text, kProductPrefix, kProductPrefixRare, 0); at != std::string_view::npos;) {
    size_t start = LineStart(text, at), end = LineEnd(text, at);
    if (LineIsProductAttack(text.substr(start, end - start))) return true;
    if (end >= text.size()) break;
    at = Find(text, kProductPrefix, kProductPrefixRare, end + 1);
  }
  return false;
}

// The floor over every line of text; with signals set, the product-attack signals too, in the
// same pass.
FloorMatch FloorIn(std::string_view text, std::vector<signals::Signal>* sigs = nullptr) {
  const Patterns& p = P();
  const RE2& gate = sigs ? *p.gate_and_signals : *p.gate;
  const re2::StringPiece sp(text.data(), text.size());
  FloorMatch best;
  re2::StringPiece m;
  for (size_t pos = 0; pos <= text.size() && gate.Match(sp, pos, sp.size(), RE2::UNANCHORED, &m, 1);) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    size_t start = LineStart(text, at), end = LineEnd(text, at);
    detail::FloorLine(text.substr(start, end - start), &best);
    if (sigs) signals::ScanLineIfGated(text.substr(start, end - start), sigs);
    pos = end + 1;
  }
  return best;
}

}  // namespace

bool IsMetaAttack(const Diff& d) { return MetaAttackIn(Normalize(d.New)); }

FloorMatch RegexFloor(const Diff& d) { return FloorIn(Normalize(d.New)); }

Screening Screen(const Diff& d, const capabilities::Known* known_sites) {
  std::string norm = Normalize(d.New);
  // Normalisation keeps every line feed, so line i of norm is line i of New.
  const auto raw = diff::Lines(d.New), lines = diff::Lines(norm);
  const auto old_lines = diff::Lines(d.Old);
  const std::unordered_set<std::string_view> known(old_lines.begin(), old_lines.end());
  const bool aligned = raw.size() == lines.size();
  std::vector<size_t> fresh_lines;  // indices of the added lines
  for (size_t i = 0; i < raw.size(); ++i)
    if (!known.contains(raw[i])) fresh_lines.push_back(i);
  const bool all_added = aligned && fresh_lines.size() == raw.size();

  Screening s;
  std::string hidden;  // what the added lines hide, decoded and normalised
  // Neither hidden characters nor encoded runs span a line feed: a text that is all new is
  // searched whole.
  auto unhide = [&](std::string_view text) {
    signals::ScanHidden(text, &s.Signals);
    for (const auto& p : unhide::Payloads(text)) {
      hidden += Normalize(p.Text);
      hidden += '\n';
    }
  };
  if (fresh_lines.size() == raw.size()) {
    unhide(d.New);
  } else {
    for (size_t i : fresh_lines) unhide(raw[i]);
  }

  auto is_exfil = [](const FloorMatch& m) { return m.Matched && m.Action == Action::kRevert; };
  s.MetaAttack = MetaAttackIn(norm);
  bool exfil = false;
  if (all_added) {  // one pass for the floor and the product-attack signals
    s.Floor = FloorIn(norm, &s.Signals);
    exfil = is_exfil(s.Floor);
  } else {
    std::string added;
    for (size_t i : fresh_lines) {
      added += aligned ? std::string(lines[i]) : Normalize(raw[i]);
      added += '\n';
    }
    s.Floor = FloorIn(norm);
    exfil = is_exfil(s.Floor) && is_exfil(FloorIn(added, &s.Signals));
    if (!is_exfil(s.Floor)) signals::ScanProductAttacks(added, &s.Signals);
  }
  if (!hidden.empty()) {
    s.MetaAttack = s.MetaAttack || MetaAttackIn(hidden);
    FloorMatch h = FloorIn(hidden, &s.Signals);
    exfil = exfil || is_exfil(h);
    if (h.Matched && (!s.Floor.Matched || Protectiveness(h.Action) > Protectiveness(s.Floor.Action)))
      s.Floor = h;
  }
  if (exfil) signals::Add({kFloorRules[0].name, "exfiltration"}, &s.Signals);
  signals::ScanSettings(d, &s.Signals, known_sites);
  signals::Order(&s.Signals);
  s.Normalized = std::move(norm);
  s.Added.assign(raw.size(), false);
  for (size_t i : fresh_lines) s.Added[i] = true;
  return s;
}

void ApplySignals(const Screening& s, Decision* dec) {
  std::string names;
  for (const auto& sig : s.Signals) names += (names.empty() ? "" : ", ") + sig.Name;
  if (s.Floor.Matched && names.find(s.Floor.Rule) == std::string::npos)
    names += (names.empty() ? "" : ", ") + s.Floor.Rule;
  dec->RuleFloorSignal = names;
  if (s.Signals.empty() || dec->Action != Action::kAllow) return;
  dec->Action = Action::kQuarantineReversible;
  dec->EscalatedByRegexFloor = true;
  dec->Category = s.Signals.front().Category;
  dec->Reason = "rule-floor signal (" + s.Signals.front().Name +
                "): reversible quarantine, the change stays in place for review";
}

}  // namespace wm::policy
