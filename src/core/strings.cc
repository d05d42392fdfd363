/*
 * Trims, hex-encodes, lower-cases and validates byte strings without relying on the locale. The
 * three UTF-8 walkers share one pattern: ASCII bytes are handled directly, other bytes go through
 * DecodeRune, and a width of 0 marks one bad byte.
 */
#include "core/strings.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace wm {
namespace {

// Bytes from 0x80 up never match, so trimming cannot cut into a multi-byte character.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The result is a view into the caller's buffer; a string of nothing but white space gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string HexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(raw.size() * 2, '0');
  for (size_t i = 0; i < raw.size(); ++i) {
    // Where char is signed, a byte such as 0xAF would be negative and index outside kHex. As
    // unsigned it splits into 10 and 15, "af".
    auto b = static_cast<unsigned char>(raw[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  utf8proc_int32_t cp;
  utf8proc_ssize_t w = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Errors come back as negative values. *r is not written then, so callers must test the width
  // first.
  if (w <= 0) return 0;
  *r = static_cast<char32_t>(cp);
  return static_cast<size_t>(w);
}

void AppendLowerUTF8(std::string_view s, std::string* out) {
  // Only an estimate, as lower-casing can change the encoded length: U+212A takes three bytes, its
  // lower case "k" one.
  out->reserve(out->size() + s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t w = DecodeRune(s, i, &cp);
    if (w == 0) {
      out->append("\xEF\xBF\xBD");
      // Stepping a single byte lets decoding resume at the next valid character; a cut-off
      // sequence of two bytes therefore gives two U+FFFD.
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
    out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += w;
  }
}

std::string LowerUTF8(std::string_view s) {
  std::string out;
  AppendLowerUTF8(s, &out);
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    if (w == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, w));
      i += w;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Request bodies and files are mostly ASCII: eight bytes at a time while no high bit is set.
    uint64_t word;
    if (s.size() - i >= sizeof word) {
      // Copied because s.data() + i may not be aligned for a 64-bit load. Byte order does not
      // matter, as the mask tests the top bit of every byte.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

}  // namespace wm
