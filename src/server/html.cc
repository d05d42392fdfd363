/*
 * Writes text into HTML and reads the small formats that come with HTTP requests:
 * percent-encoding, form bodies and Cookie headers. Escape replaces markup characters and
 * malformed UTF-8. Untrusted does the same, but also collects characters a reader could not see
 * into runs and prints a marker where each run stood. Both step through the input with DecodeRune,
 * where a width of 0 means a malformed sequence. Nothing is kept between calls, and the functions
 * with an out parameter append to what it already holds.
 */
#include "server/html.h"

#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "core/strings.h"

namespace wm::server::html {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The escaped form of an ASCII byte, or nothing when it stands for itself.
std::string_view EscapeOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// These code points mirror printable ASCII at an offset of 0xE0000, so each can be turned back
// into the character it stands for.
bool IsTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007E; }

// Spacing marks (category Mc) are left out, as they take room of their own.
bool IsCombining(char32_t c) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
}

// Characters that take no visible room, steer the direction of the text, or are tags: a reader
// cannot see them, a model reads them.
bool IsHidden(char32_t c, bool keep_newlines) {
  // A carriage return gets no exception, so with keep_newlines a CRLF line end shows [U+000D]
  // before its line feed.
  if (c == '\t' || (c == '\n' && keep_newlines)) return false;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CF:  // soft hyphen, zero widths, direction marks and overrides, tags, BOM
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CO:  // private use: no glyph a reader can trust
    // Unassigned according to utf8proc's tables, so characters newer than the linked library show
    // as markers too.
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      break;
  }
  // Fillers that are letters by category, and the variation selectors.
  return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || c == 0x2800 || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0xFFA0 || (c >= 0xE0100 && c <= 0xE01EF);
}

void AppendEscapedAscii(std::string_view s, std::string* out) {
  for (char c : s) {
    std::string_view e = EscapeOf(c);
    if (e.empty()) {
      out->push_back(c);
    } else {
      out->append(e);
    }
  }
}

// One marker for a run of hidden characters.
void AppendMarker(const std::vector<char32_t>& run, std::string* out) {
  std::string text;
  // The run must not be empty, which flush in Untrusted ensures. U+E0041 minus 0xE0000 is 0x41, an
  // "A". One hidden character of another kind in the run is enough to list code points instead.
  if (std::all_of(run.begin(), run.end(), IsTag)) {
    std::string decoded;
    for (char32_t c : run) decoded.push_back(static_cast<char>(c - 0xE0000));
    if (decoded.size() > 200) decoded = decoded.substr(0, 200) + "...";
    text = "[hidden text: \"" + decoded + "\"]";
  } else {
    std::set<char32_t> distinct(run.begin(), run.end());
    // A single zero width space gives [U+200B], three in a row give [U+200B x3].
    if (distinct.size() == 1) {
      text = run.size() == 1 ? fmt::format("[U+{:04X}]", static_cast<uint32_t>(run[0]))
                             : fmt::format("[U+{:04X} x{}]", static_cast<uint32_t>(run[0]), run.size());
    } else {
      // The count covers the whole run, while the code points are the distinct ones in ascending
      // order, not in text order. With seven distinct ones, five are listed and then " ...".
      text = fmt::format("[{} hidden:", run.size());
      size_t n = 0;
      for (char32_t c : distinct) {
        if (n++ == 5) {
          text += " ...";
          break;
        }
        text += fmt::format(" U+{:04X}", static_cast<uint32_t>(c));
      }
      text += "]";
    }
  }
  out->append("<span class=\"hid\">");
  // Decoded tags can spell markup such as "<", so the marker's text is escaped like any other.
  AppendEscapedAscii(text, out);
  out->append("</span>");
}

}  // namespace

void Escape(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      std::string_view e = EscapeOf(static_cast<char>(c));
      if (e.empty()) {
        out->push_back(static_cast<char>(c));
      } else {
        out->append(e);
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t w = DecodeRune(s, i, &r);
    // Moves on by a single byte, so a valid character right after a broken one is still found.
    if (w == 0) {
      out->append(kReplacement);
      ++i;
    } else {
      out->append(s.substr(i, w));
      i += w;
    }
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  Escape(s, &out);
  return out;
}

void Untrusted(std::string_view s, std::string* out, bool keep_newlines) {
  out->reserve(out->size() + s.size() + s.size() / 8);
  std::vector<char32_t> run;
  size_t marks = 0;  // combining marks on the current base character
  size_t dropped = 0;
  // Writes out what is pending. At most one of run and dropped is non-empty at a time, because
  // each branch that adds to one flushes the other first; this keeps the markers in text order.
  auto flush = [&] {
    if (!run.empty()) {
      AppendMarker(run, out);
      run.clear();
    }
    if (dropped) {
      out->append(fmt::format("<span class=\"hid\">[+{} combining marks]</span>", dropped));
      dropped = 0;
    }
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Printable ASCII, the bulk of any text, goes straight through.
    if (b >= 0x20 && b < 0x7F) {
      flush();
      marks = 0;
      std::string_view e = EscapeOf(static_cast<char>(b));
      if (e.empty()) {
        out->push_back(static_cast<char>(b));
      } else {
        out->append(e);
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    if (w == 0) {
      flush();
      marks = 0;
      out->append(kReplacement);
      ++i;
      continue;
    }
    // Tested before IsCombining because variation selectors are combining marks by category and
    // would otherwise be printed. marks is not reset here, so hidden characters put between marks
    // do not start a new count.
    if (IsHidden(r, keep_newlines)) {
      if (dropped) flush();
      run.push_back(r);
      i += w;
      continue;
    }
    if (IsCombining(r)) {
      // A few marks make accents; a pile of them covers the lines around it.
      if (++marks > 4) {
        if (!run.empty()) flush();
        // A letter with seven marks keeps four and is followed by [+3 combining marks].
        ++dropped;
        i += w;
        continue;
      }
    } else {
      marks = 0;
    }
    flush();
    out->append(s.substr(i, w));
    i += w;
  }
  // Text may end in hidden characters or dropped marks, which no later character would flush.
  flush();
}

std::string Untrusted(std::string_view s, bool keep_newlines) {
  std::string out;
  Untrusted(s, &out, keep_newlines);
  return out;
}

// Works on bytes, so a two-byte character becomes two escapes: U+00E9 gives %C3%A9.
std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes once: "%2541" becomes "%41", not "A". The result can hold any byte, including NUL and
// malformed UTF-8.
std::string UrlDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded separator stays inside its value: "a=1%262" gives a with
// "1&2". Repeated names are all kept, and a field without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view field = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    out.emplace_back(UrlDecode(field.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : UrlDecode(field.substr(eq + 1), true));
  }
  return out;
}

// The first match wins. Names are compared with case, and the value comes back as sent, neither
// decoded nor unquoted.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view item = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return "";
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects the differences of all bytes without stopping at the first, so the time does not show
  // how long the common prefix is.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace wm::server::html
