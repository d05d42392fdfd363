/*
 * Walks the text one code point at a time and builds a quoted copy: short escapes where they
 * exist, printable characters byte for byte, numeric escapes for the rest.
 */
#include "core/quote.h"

#include <fmt/core.h>

#include <cstdint>
#include <string>

#include "core/strings.h"

namespace wm {
namespace {

// Refuses control characters (C0, DEL, C1) and a few invisible ones, such as the line separators,
// zero-width space and direction marks, which would otherwise go unseen in the output.
bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0x200B:
    case 0x200E:
    case 0x200F:
      return false;
  }
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t w = DecodeRune(s, i, &c);
    uint32_t r = c;
    // Width 0 marks a byte that does not decode; stepping over just that byte lets decoding resume
    // at the next one.
    if (w == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, w));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += w;
  }
  out += '"';
  return out;
}

}  // namespace wm
