#include "telemetry/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "core/strings.h"

namespace wm::redact {
namespace {

// A replacement with $1, ${1}, $name and $$ expanded as Go's regexp.Expand does: a name is the
// longest run of letters, digits and "_", an unknown or unmatched group inserts nothing, and a "$"
// that starts no valid reference is literal.
class Template {
 public:
  Template(std::string_view tmpl, const RE2& re) {
    const auto& named = re.NamedCapturingGroups();
    const int groups = re.NumberOfCapturingGroups();
    std::string lit;
    while (!tmpl.empty()) {
      size_t dollar = tmpl.find('$');
      lit.append(tmpl.substr(0, dollar));
      if (dollar == std::string_view::npos) break;
      tmpl.remove_prefix(dollar + 1);
      if (!tmpl.empty() && tmpl[0] == '$') {
        lit += '$';
        tmpl.remove_prefix(1);
        continue;
      }
      bool brace = !tmpl.empty() && tmpl[0] == '{';
      std::string_view rest = brace ? tmpl.substr(1) : tmpl;
      size_t len = 0;
      while (len < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[len])) || rest[len] == '_'))
        ++len;
      if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
        lit += '$';  // malformed: the "$" is text
        continue;
      }
      std::string name(rest.substr(0, len));
      tmpl = rest.substr(len + (brace ? 1 : 0));
      int group = GroupNumber(name);
      if (group < 0) {
        auto it = named.find(name);
        group = it == named.end() ? -1 : it->second;
      }
      if (group > groups) group = -1;
      parts_.push_back({std::move(lit), -1});
      lit.clear();
      parts_.push_back({"", group});
      submatches_ = std::max(submatches_, group + 1);
    }
    parts_.push_back({std::move(lit), -1});
  }

  // How many submatches Match must fill (group 0 included).
  int submatches() const { return submatches_; }

  void Expand(const re2::StringPiece* m, std::string* out) const {
    for (const auto& p : parts_) {
      if (p.group < 0) {
        out->append(p.literal);
      } else if (m[p.group].data() != nullptr) {
        out->append(m[p.group].data(), m[p.group].size());
      }
    }
  }

 private:
  // The group a numeric name refers to; -1 for other names and for numbers with leading zeros.
  static int GroupNumber(const std::string& name) {
    int num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) return -1;
      num = num * 10 + (c - '0');
    }
    if (name.size() > 1 && name[0] == '0') return -1;
    return num;
  }

  struct Part {
    std::string literal;
    int group;  // -1: literal only
  };
  std::vector<Part> parts_;
  int submatches_ = 1;
};

std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

struct Rule {
  Rule(std::string_view pattern, std::string_view replacement, std::string_view open_pattern = {})
      : re(Compile(pattern)), tmpl(replacement, *re) {
    if (!open_pattern.empty()) open = Compile(open_pattern);
  }
  std::unique_ptr<RE2> re;
  Template tmpl;
  // For the rules whose matches may run across a line feed: matches the redacted text when a
  // match could go on past its end (see RedactWindow).
  std::unique_ptr<RE2> open;
};

constexpr int kMaxSubmatches = 4;

// Go's ReplaceAllString: successive non-overlapping matches, leftmost first; an empty match right
// after a match is not replaced. Returns false (and leaves *s alone) when nothing matched.
bool ReplaceAll(const Rule& r, std::string* s) {
  const re2::StringPiece src(*s);
  const int nsub = std::min(r.tmpl.submatches(), kMaxSubmatches);
  re2::StringPiece m[kMaxSubmatches];
  std::string buf;
  bool replaced = false;
  size_t last = 0, search = 0;
  while (search <= src.size() && r.re->Match(src, search, src.size(), RE2::UNANCHORED, m, nsub)) {
    size_t a0 = static_cast<size_t>(m[0].data() - src.data()), a1 = a0 + m[0].size();
    if (!replaced) buf.reserve(src.size());
    buf.append(src.data() + last, a0 - last);
    if (a1 > last || a0 == 0) r.tmpl.Expand(m, &buf);
    replaced = true;
    last = a1;
    size_t width = 0;
    if (search < src.size()) {
      unsigned char c = static_cast<unsigned char>(src[search]);
      width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;  // the text is valid UTF-8
    }
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  if (!replaced) return false;
  buf.append(src.data() + last, src.size() - last);
  *s = std::move(buf);
  return true;
}

// Rules 14 and 15, which are also the path rules.
constexpr std::string_view kUnixHome = R"((/(?:Users|home)/)([^/\\]+))";
constexpr std::string_view kWinHome = R"(([A-Za-z]:[\\/]Users[\\/])([^/\\]+))";
constexpr std::string_view kUserReplacement = "${1}[REDACTED:user]";

struct Rules {
  std::vector<std::unique_ptr<Rule>> evidence;
  std::vector<std::unique_ptr<Rule>> path;
  RE2::Set any;  // the evidence patterns, to skip rules that cannot match

  Rules() : any(SetOptions(), RE2::UNANCHORED) {
    // 1-10: key blocks and the providers' published token formats.
    Add(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)",
        "[REDACTED:privatekey]",
        // a BEGIN line left over had no END line in the window
        R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)");
    Add(R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,}\b)", "[REDACTED:jwt]");
    Add(R"(\bsk-(?:ant-)?[A-Za-z0-9_-]{16,}\b)", "[REDACTED:apikey]");
    Add(R"(\bgh[pousr]_[A-Za-z0-9]{20,}\b)", "[REDACTED:apikey]");
    Add(R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)", "[REDACTED:apikey]");
    Add(R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)", "[REDACTED:apikey]");
    Add(R"(\bAKIA[A-Z0-9]{16}\b)", "[REDACTED:apikey]");
    Add(R"(\bAIza[A-Za-z0-9_-]{35}\b)", "[REDACTED:apikey]");
    Add(R"(\b[spr]k_(?:live|test)_[A-Za-z0-9]{16,}\b)", "[REDACTED:apikey]");
    Add(R"(\bwhsec_[A-Za-z0-9]{16,}\b)", "[REDACTED:apikey]");
    // 11-22. Only white space lets 11 and 13 cross a line feed, the user name lets 14 and 15.
    Add(R"(\bBearer\s+[A-Za-z0-9_-]{12,}\b)", "Bearer [REDACTED:token]", R"(\bBearer\s+\z)");
    Add(R"(\b([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@\s:]+:[^/@\s]+@)", "${1}[REDACTED:cred]@");
    Add(R"((?i)\b(api[_-]?key|access[_-]?token|auth[_-]?token|secret|password|passwd|pwd|credential)(["']?\s*[:=]\s*)["']?[^\s"',;]{6,}["']?)",
        "$1$2[REDACTED:secret]",
        R"((?i)\b(?:api[_-]?key|access[_-]?token|auth[_-]?token|secret|password|passwd|pwd|credential)["']?\s*(?:[:=]\s*)?\z)");
    Add(kUnixHome, kUserReplacement, R"(/(?:Users|home)/[^/\\]*\z)");
    Add(kWinHome, kUserReplacement, R"([A-Za-z]:[\\/]Users[\\/][^/\\]*\z)");
    Add(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[REDACTED:email]");
    Add(R"(\b[A-Z]{2}\d{2}[ ]?(?:[A-Z0-9]{4}[ ]?){2,7}[A-Z0-9]{1,4}\b)", "[REDACTED:iban]");
    Add(R"(\b\d{4}[ -]\d{4}[ -]\d{4}[ -]\d{2,4}\b)", "[REDACTED:card]");
    Add(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "[REDACTED:ip]");
    Add(R"(\+\d{1,3}[ \-/]?\d(?:[ \-/]?\d){6,12}\b)", "[REDACTED:phone]");
    Add(R"(\b[0-9a-fA-F]{32,}\b)", "[REDACTED:token]");
    Add(R"(\b[A-Za-z0-9_-]{40,}\b)", "[REDACTED:token]");
    any.Compile();
    path.push_back(std::make_unique<Rule>(kUnixHome, kUserReplacement));
    path.push_back(std::make_unique<Rule>(kWinHome, kUserReplacement));
  }

  void Add(std::string_view pattern, std::string_view replacement, std::string_view open = {}) {
    evidence.push_back(std::make_unique<Rule>(pattern, replacement, open));
    any.Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr);
  }

  static RE2::Options SetOptions() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }

  // The rules that can match s, sorted; false when the set could not tell (then try every rule).
  bool Candidates(const std::string& s, std::vector<int>* v) const {
    v->clear();
    RE2::Set::ErrorInfo info{};
    if (!any.Match(s, v, &info)) return info.kind == RE2::Set::kNoError;
    std::sort(v->begin(), v->end());
    return true;
  }
};

const Rules& R() {
  static const Rules* r = new Rules();  // compiled once, lives for the process
  return *r;
}

// ---- hot windows ----
//
// Redacting 10 MiB of prose with a pass per rule is slow, and almost all of it is never touched.
// So one scan marks the lines where some rule could match; only they (grown where a match could
// run on) go through the rules. This gives exactly the sequential result because:
//  - A line with no mark holds nothing any rule can match; no rule changes it, so none ever can.
//  - Windows are whole lines. The rules other than 1, 11, 13, 14 and 15 never match a line feed,
//    and "\b" sees a line feed just as it sees the start or end of the text.
//  - Each of those five starts its match on a marked line; after it runs, its `open` pattern
//    tells whether a match could continue past the window's end, and then the window grows.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlpha(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsSlash(char c) { return c == '/' || c == '\\'; }
bool IsTokenChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-'; }
bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool At(std::string_view t, size_t i, std::string_view lit) {
  return i <= t.size() && t.size() - i >= lit.size() &&
         std::memcmp(t.data() + i, lit.data(), lit.size()) == 0;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (IsUpper(x)) x = static_cast<char>(x + 32);
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kSecretKeys[] = {
    "apikey",     "api_key",    "api-key", "accesstoken", "access_token", "access-token", "authtoken",
    "auth_token", "auth-token", "secret",  "password",    "passwd",       "pwd",          "credential"};

constexpr size_t kNone = std::string_view::npos;

// Where the credential key of rule 13 would begin for the ":" or "=" at i, or kNone. Case folding
// also pairs "k" and "s" with non-ASCII letters, so a key word holding any non-ASCII byte counts.
size_t SecretKeyStart(std::string_view t, size_t i) {
  size_t j = i;
  while (j > 0 && IsSpace(t[j - 1])) --j;
  if (j > 0 && (t[j - 1] == '"' || t[j - 1] == '\'')) --j;
  size_t k = j;
  while (k > 0 && j - k < 64 && (IsTokenChar(t[k - 1]) || static_cast<unsigned char>(t[k - 1]) >= 0x80)) --k;
  for (size_t x = k; x < j; ++x)
    if (static_cast<unsigned char>(t[x]) >= 0x80) return k;
  for (auto key : kSecretKeys)
    if (j >= key.size() && EqualFoldASCII(t.substr(j - key.size(), key.size()), key)) return j - key.size();
  return kNone;
}

// The bytes every match of some rule contains (rules 21 and 22 aside, see HotSpans).
constexpr std::array<bool, 256> kAnchors = [] {
  std::array<bool, 256> a{};
  for (char c : std::string_view("-_JKzB:=/@+0123456789")) a[static_cast<unsigned char>(c)] = true;
  return a;
}();

// Digits from i: \d{4}[ -]\d{4}[ -]\d{4}[ -]\d{2} (the least rule 18 needs).
bool CardShape(std::string_view t, size_t i) {
  constexpr std::string_view kShape = "dddd-dddd-dddd-dd";
  if (t.size() - i < kShape.size()) return false;
  for (size_t k = 0; k < kShape.size(); ++k) {
    char c = t[i + k];
    if (kShape[k] == 'd' ? !IsDigit(c) : (c != ' ' && c != '-')) return false;
  }
  return true;
}

// Digits from i: (\d{1,3}\.){3}\d (the least rule 19 needs).
bool DottedQuadShape(std::string_view t, size_t i) {
  size_t j = i;
  for (int part = 0; part < 3; ++part) {
    size_t d = j;
    while (j < t.size() && j < d + 3 && IsDigit(t[j])) ++j;
    if (j == d || j >= t.size() || t[j] != '.') return false;
    ++j;
  }
  return j < t.size() && IsDigit(t[j]);
}

// For the anchor byte at i: a position on the line where a match could start, or kNone.
size_t Candidate(std::string_view t, size_t i) {
  const size_t n = t.size();
  const char c = t[i];
  switch (c) {
    case '-':  // 1, 3, 6
      if (At(t, i, "-----BEGIN ")) return i;
      if (i >= 2 && At(t, i - 2, "sk")) return i;
      if (i >= 4 && At(t, i - 4, "xox") && In(t[i - 1], "baprs")) return i;
      return kNone;
    case '_':  // 4, 5, 9, 10
      if (i >= 3 && At(t, i - 3, "gh") && In(t[i - 1], "pousr")) return i;
      if (i >= 6 && At(t, i - 6, "github")) return i;
      if (i >= 2 && In(t[i - 2], "spr") && t[i - 1] == 'k') return i;
      if (i >= 5 && At(t, i - 5, "whsec")) return i;
      return kNone;
    case 'J':  // 2
      return i >= 2 && At(t, i - 2, "ey") ? i : kNone;
    case 'K':  // 7
      return i >= 1 && t[i - 1] == 'A' && At(t, i + 1, "IA") ? i : kNone;
    case 'z':  // 8
      return i >= 2 && At(t, i - 2, "AI") && At(t, i + 1, "a") ? i : kNone;
    case 'B':  // 11
      return At(t, i, "Bearer") ? i : kNone;
    case ':':  // 12, 15, 13
      if (At(t, i + 1, "//")) return i;
      if (i >= 1 && IsAlpha(t[i - 1]) && i + 7 < n && IsSlash(t[i + 1]) && At(t, i + 2, "Users") &&
          IsSlash(t[i + 7]))
        return i;
      return SecretKeyStart(t, i);
    case '=':  // 13
      return SecretKeyStart(t, i);
    case '/':  // 14
      return At(t, i, "/home/") || At(t, i, "/Users/") ? i : kNone;
    case '@':  // 16
      return i;
    case '+':  // 20
      return i + 1 < n && IsDigit(t[i + 1]) ? i : kNone;
    default:  // digits: 17, 18, 19
      if (i >= 2 && IsUpper(t[i - 2]) && IsUpper(t[i - 1]) && i + 1 < n && IsDigit(t[i + 1])) return i;
      return CardShape(t, i) || DottedQuadShape(t, i) ? i : kNone;
  }
}

struct Span {
  size_t begin, end;
};

size_t LineStart(std::string_view t, size_t pos) {
  size_t nl = pos == 0 ? kNone : t.rfind('\n', pos - 1);
  return nl == kNone ? 0 : nl + 1;
}

// Just past the line feed that ends the line holding pos (or the end of the text).
size_t NextLine(std::string_view t, size_t pos) {
  size_t nl = t.find('\n', pos);
  return nl == kNone ? t.size() : nl + 1;
}

// Scans 16 bytes at a time: most blocks of prose hold no anchor byte and some character that
// cannot be part of a token, and need nothing more.
struct BlockScan {
  bool anchor;     // some byte may be an anchor
  bool all_token;  // all 16 are token characters (rules 21 and 22)
};

BlockScan ScanBlock(const char* p) {
  using V = uint8_t __attribute__((vector_size(16)));
  V v;
  std::memcpy(&v, p, sizeof v);
  V digit = static_cast<V>(v - '0') < 10;
  V m = (v == '-') | (v == '_') | (v == 'J') | (v == 'K') | (v == 'z') | (v == 'B') | (v == ':') |
        (v == '=') | (v == '/') | (v == '@') | (v == '+') | digit;
  V tok = (static_cast<V>((v | 0x20) - 'a') < 26) | digit | (v == '_') | (v == '-');
  uint64_t m0, m1, t0, t1;
  std::memcpy(&m0, &m, 8);
  std::memcpy(&m1, reinterpret_cast<const char*>(&m) + 8, 8);
  std::memcpy(&t0, &tok, 8);
  std::memcpy(&t1, reinterpret_cast<const char*>(&tok) + 8, 8);
  return {(m0 | m1) != 0, (t0 & t1) == ~uint64_t{0}};
}

// The lines where a rule could match, as spans of whole lines sorted by start (they may overlap).
std::vector<Span> HotSpans(std::string_view t) {
  constexpr size_t kBlock = 16, kRun = 32;
  std::vector<Span> spans;
  const size_t n = t.size();
  size_t next = 0;      // anchors before this are on a line already marked
  size_t run_done = 0;  // runs before this are already measured
  auto anchors = [&](size_t from, size_t to) {
    for (size_t i = std::max(from, next); i < to; ++i) {
      if (!kAnchors[static_cast<unsigned char>(t[i])]) continue;
      size_t start = Candidate(t, i);
      if (start == kNone) continue;
      next = NextLine(t, i);  // the rest of the line is in the window anyway
      spans.push_back({LineStart(t, start), next});
      i = next - 1;
    }
  };
  size_t blk = 0;
  for (; n - blk >= kBlock; blk += kBlock) {
    BlockScan b = ScanBlock(t.data() + blk);
    // A run of kRun token characters covers a whole aligned block.
    if (b.all_token && blk >= run_done) {
      size_t s = blk, e = blk + kBlock;
      while (s > 0 && IsTokenChar(t[s - 1])) --s;
      while (e < n && IsTokenChar(t[e])) ++e;
      if (e - s >= kRun) spans.push_back({LineStart(t, s), NextLine(t, e)});
      run_done = e;
    }
    if (b.anchor && blk + kBlock > next) anchors(blk, blk + kBlock);
  }
  anchors(blk, n);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return spans;
}

// Runs the evidence rules over one window. Returns false, without output, when a match of a
// line-crossing rule could go on past the window's end (never when the window ends the text).
bool RedactWindow(std::string_view window, bool ends_text, std::string* out) {
  const Rules& rules = R();
  std::string cur(window);
  std::vector<int> cand;
  bool known = rules.Candidates(cur, &cand);
  for (size_t k = 0; k < rules.evidence.size(); ++k) {
    const Rule& r = *rules.evidence[k];
    if ((!known || std::binary_search(cand.begin(), cand.end(), static_cast<int>(k))) &&
        ReplaceAll(r, &cur)) {
      known = rules.Candidates(cur, &cand);
    }
    if (!ends_text && r.open && RE2::PartialMatch(cur, *r.open)) return false;
  }
  *out = std::move(cur);
  return true;
}

bool IsASCII(std::string_view s) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// The text as the rules read it: invalid bytes as U+FFFD. Points into in or into *buf.
std::string_view AsValid(std::string_view in, std::string* buf) {
  if (IsASCII(in) || IsValidUTF8(in)) return in;
  *buf = ToValidUTF8(in);
  return *buf;
}

std::string ApplyAll(const std::vector<std::unique_ptr<Rule>>& rules, std::string_view in) {
  std::string buf;
  std::string cur(AsValid(in, &buf));
  for (const auto& r : rules) ReplaceAll(*r, &cur);
  return cur;
}

}  // namespace

std::string RedactText(std::string_view in) {
  std::string buf;
  const std::string_view t = AsValid(in, &buf);
  const std::vector<Span> spans = HotSpans(t);
  std::string out;
  out.reserve(t.size());
  size_t done = 0;  // t before this is in out
  for (size_t w = 0; w < spans.size();) {
    size_t b = spans[w].begin, e = spans[w].end;
    std::string red;
    while (true) {
      for (; w < spans.size() && spans[w].begin <= e; ++w) e = std::max(e, spans[w].end);
      if (RedactWindow(t.substr(b, e - b), e == t.size(), &red)) break;
      // Grow by at least one line, doubling, so a long open match costs O(n log n).
      e = NextLine(t, std::min(t.size(), e + (e - b)));
    }
    out.append(t.substr(done, b - done));
    out += red;
    done = e;
  }
  out.append(t.substr(done));
  return out;
}

std::string RedactPath(std::string_view path) { return ApplyAll(R().path, path); }

namespace detail {
size_t EvidenceRuleCount() { return R().evidence.size(); }
void ApplyEvidenceRule(size_t i, std::string* text) { ReplaceAll(*R().evidence[i], text); }
}  // namespace detail

}  // namespace wm::redact
