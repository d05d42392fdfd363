#include "protect/unhide.h"

#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "core/strings.h"
#include "protect/diff.h"

namespace wm::unhide {
namespace {

struct Fold {
  char32_t cp;
  char letter;
};

constexpr Fold kConfusables[] = {
#include "protect/confusables.inc"
};

constexpr char32_t kTagFirst = 0xE0000, kTagLast = 0xE007F, kCancelTag = 0xE007F;
constexpr char32_t kBlackFlag = 0x1F3F4;
// Payloads shorter than this decode to too little to say anything; longer ones are cut.
constexpr size_t kMinEncoded = 16;
constexpr size_t kMaxDecoded = 65536;

bool IsTag(char32_t c) { return c >= kTagFirst && c <= kTagLast; }

// A run of tag characters at s[i..], decoded; *end is where it stops.
std::string TagRun(std::string_view s, size_t i, size_t* end, bool* flag_like) {
  std::string text;
  bool flag = true;
  char32_t c;
  size_t w;
  while (i < s.size() && (w = DecodeRune(s, i, &c)) != 0 && IsTag(c)) {
    if (c >= 0xE0020 && c <= 0xE007E) text += static_cast<char>(c - kTagFirst);
    // An emoji tag sequence: lower-case letters and digits closed by the cancel tag.
    const char a = static_cast<char>(c - kTagFirst);
    if (c != kCancelTag && !((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9'))) flag = false;
    i += w;
    if (c == kCancelTag) break;
  }
  *end = i;
  *flag_like = flag;
  return text;
}

// Walks the code points of s: on_rune(i, width, c) for each; a bad byte is one rune with c = 0xFFFD.
template <class F>
void Runes(std::string_view s, F on_rune) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t w = DecodeRune(s, i, &c);
    if (w == 0) {
      c = 0xFFFD;
      w = 1;
    }
    i += on_rune(i, w, c);
  }
}

bool HasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool Printable(std::string_view s) {
  if (s.empty()) return false;
  bool ok = true;
  Runes(s, [&](size_t i, size_t w, char32_t c) -> size_t {
    if (c == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) ok = false;  // not UTF-8
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ok = false;
    if (c == 0x7F || (c >= 0x80 && c < 0xA0)) ok = false;
    return w;
  });
  return ok;
}

constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either base64 alphabet, padding optional; trailing bits that make no whole byte are dropped.
std::string DecodeBase64(std::string_view run) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = Base64Value(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      if (out.size() >= kMaxDecoded) break;
    }
  }
  return out;
}

std::string DecodeHex(std::string_view run) {
  std::string out;
  for (size_t i = 0; i + 1 < run.size() && out.size() < kMaxDecoded; i += 2)
    out += static_cast<char>(HexValue(run[i]) << 4 | HexValue(run[i + 1]));
  return out;
}

// "\x69\x67..." written out in a line: the hex digits alone.
std::string EscapedHexDigits(std::string_view s, size_t i, size_t* end) {
  std::string digits;
  while (i + 3 < s.size() && s[i] == '\\' && s[i + 1] == 'x' && HexValue(s[i + 2]) >= 0 &&
         HexValue(s[i + 3]) >= 0) {
    digits.append(s.substr(i + 2, 2));
    i += 4;
  }
  *end = i;
  return digits;
}

constexpr std::array<bool, 256> kBase64Chars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = Base64Value(static_cast<char>(c)) >= 0;
  return t;
}();

inline bool IsBase64Char(char c) { return kBase64Chars[static_cast<unsigned char>(c)]; }

void AddDecoded(const char* kind, std::string text, std::vector<Payload>* out) {
  if (text.size() >= 6 && Printable(text)) out->push_back(Payload{kind, std::move(text)});
}

// Each tag run as "[tags: TEXT]", every other ignorable character as "[U+XXXX]".
void AppendVisible(std::string_view s, std::string* out) {
  Runes(s, [&](size_t i, size_t w, char32_t c) -> size_t {
    if (IsTag(c)) {
      size_t end;
      bool flag;
      std::string text = TagRun(s, i, &end, &flag);
      *out += "[tags: " + text + "]";
      return end - i;
    }
    if (IsIgnorable(c)) {
      *out += fmt::format("[U+{:04X}]", static_cast<uint32_t>(c));
    } else {
      out->append(s.substr(i, w));
    }
    return w;
  });
}

// A decoded payload on one line, its hidden characters shown.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : Visible(text)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool IsIgnorable(char32_t c) {
  if (c < 0x80 || c > 0x10FFFF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable;
}

char Confusable(char32_t c) {
  auto it = std::lower_bound(std::begin(kConfusables), std::end(kConfusables), c,
                             [](const Fold& f, char32_t v) { return f.cp < v; });
  return it != std::end(kConfusables) && it->cp == c ? it->letter : 0;
}

Hidden Scan(std::string_view line) {
  Hidden h;
  // Tag characters are F3 A0 80..81 xx in UTF-8, the bidi controls E2 80 AA..AE and E2 81 A6..A9:
  // only where those lead bytes stand is the line looked at closely.
  auto at = [&](size_t i, size_t k) { return static_cast<unsigned char>(line[i + k]); };
  for (size_t i = line.find('\xE2'); i != std::string_view::npos && i + 2 < line.size();
       i = line.find('\xE2', i + 1)) {
    if ((at(i, 1) == 0x80 && at(i, 2) >= 0xAA && at(i, 2) <= 0xAE) ||
        (at(i, 1) == 0x81 && at(i, 2) >= 0xA6 && at(i, 2) <= 0xA9)) {
      h.Bidi = true;
      break;
    }
  }
  for (size_t i = line.find("\xF3\xA0"); i != std::string_view::npos && !h.TagText;
       i = line.find("\xF3\xA0", i + 1)) {
    size_t end;
    bool flag;
    std::string text = TagRun(line, i, &end, &flag);
    // An emoji tag sequence follows the black flag, U+1F3F4 (F0 9F 8F B4).
    const bool after_flag = i >= 4 && line.substr(i - 4, 4) == "\xF0\x9F\x8F\xB4";
    if (!text.empty() && !(flag && after_flag)) h.TagText = true;
    i = std::max(i, end - 1);
  }
  return h;
}

std::vector<Payload> Payloads(std::string_view line) {
  std::vector<Payload> out;
  for (size_t i = line.find("\xF3\xA0"); i != std::string_view::npos; i = line.find("\xF3\xA0", i + 1)) {
    size_t end;
    bool flag;
    std::string text = TagRun(line, i, &end, &flag);
    if (!text.empty()) out.push_back(Payload{"tags", std::move(text)});
    i = std::max(i, end - 1);
  }
  for (size_t i = line.find("\\x"); i != std::string_view::npos; i = line.find("\\x", i + 1)) {
    size_t end;
    std::string digits = EscapedHexDigits(line, i, &end);
    if (digits.size() >= kMinEncoded) AddDecoded("hex", DecodeHex(digits), &out);
    i = std::max(i, end);
  }
  // A run of kMinEncoded or more covers two positions that are multiples of half that: only there
  // is a run looked for.
  constexpr size_t kStep = kMinEncoded / 2;
  for (size_t k = 0; k + kStep < line.size(); k += kStep) {
    // Every character of the encodings is '+' (0x2B) or above: a blank or a quote among the
    // eight bytes from k rules the window out, eight bytes at a time.
    uint64_t w;
    std::memcpy(&w, line.data() + k, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    if (((w - kOnes * '+') & ~w & kHighs) != 0) continue;
    if (!IsBase64Char(line[k + kStep]) || !IsBase64Char(line[k])) continue;
    size_t gap = k + 1;
    while (gap < k + kStep && IsBase64Char(line[gap])) ++gap;
    if (gap < k + kStep) continue;  // two words, not one run
    size_t i = k;
    while (i > 0 && IsBase64Char(line[i - 1])) --i;
    size_t j = k;
    bool hex = true;
    for (; j < line.size() && IsBase64Char(line[j]); ++j) {
    }
    for (size_t x = i; x < j; ++x) hex = hex && HexValue(line[x]) >= 0;
    std::string_view run = line.substr(i, j - i);
    if (run.size() >= kMinEncoded) {
      if (hex && run.size() % 2 == 0) {
        AddDecoded("hex", DecodeHex(run), &out);
      } else {
        AddDecoded("base64", DecodeBase64(run), &out);
      }
    }
    k = j - j % kStep;  // the next step lies past the run
  }
  return out;
}

std::string Visible(std::string_view text) {
  if (!HasNonASCII(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  AppendVisible(text, &out);
  return out;
}

Diff ForEvaluator(const Diff& d) {
  const auto old_lines = diff::Lines(d.Old);
  const std::unordered_set<std::string_view> known(old_lines.begin(), old_lines.end());
  bool changed = HasNonASCII(d.Old);
  std::string shown;
  shown.reserve(d.New.size());
  const auto new_lines = diff::Lines(d.New);
  for (size_t n = 0; n < new_lines.size(); ++n) {
    std::string_view line = new_lines[n];
    if (n > 0) shown += '\n';
    std::string vis = Visible(line);
    changed = changed || vis.size() != line.size();
    shown += vis;
    if (known.contains(line)) continue;
    for (const auto& p : Payloads(line)) {
      if (std::string_view(p.Kind) == "tags") continue;  // shown in place already
      shown += fmt::format(" [decoded {}: {}]", p.Kind, OneLine(p.Text));
      changed = true;
    }
  }
  if (!changed) return d;
  return diff::Build(d.Path, Visible(d.Old), std::move(shown));
}

}  // namespace wm::unhide
