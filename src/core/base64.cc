/*
 * Converts between bytes and base64 text in two alphabets. Encode indexes a 64-character table
 * directly; Decode uses its inverse, built once per alphabet, and gathers 6 bits per character
 * until a byte is complete. Decode accepts one spelling for each byte string and otherwise reports
 * an offset into the text.
 */
#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace wm::base64 {
namespace {

constexpr std::string_view kStdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Alphabet a) { return a == Alphabet::kStd ? kStdChars : kURLChars; }

// 0xFF marks a byte outside the alphabet.
std::array<unsigned char, 256> Table(Alphabet a) {
  std::array<unsigned char, 256> t;
  t.fill(0xFF);
  auto chars = Chars(a);
  for (size_t i = 0; i < chars.size(); ++i)
    t[static_cast<unsigned char>(chars[i])] = static_cast<unsigned char>(i);
  return t;
}

Error Corrupt(size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at), Errc::kInvalid);
}

}  // namespace

std::string Encode(std::string_view raw, Alphabet a) {
  auto chars = Chars(a);
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(raw[i]) << 16 | static_cast<unsigned char>(raw[i + 1]) << 8 |
                 static_cast<unsigned char>(raw[i + 2]);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  size_t rest = raw.size() - i;
  if (rest == 0) return out;
  // The last one or two bytes sit at the top of a 24-bit group with zeros below, so "M" becomes
  // "TQ==" with padding and "TQ" without.
  uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
  out += chars[v >> 18];
  out += chars[(v >> 12) & 63];
  if (rest == 2) out += chars[(v >> 6) & 63];
  if (a == Alphabet::kStd) out.append(3 - rest, '=');
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet a) {
  static const auto std_table = Table(Alphabet::kStd);
  static const auto url_table = Table(Alphabet::kRawURL);
  const auto& table = a == Alphabet::kStd ? std_table : url_table;
  size_t body = text.size();
  if (a == Alphabet::kStd) {
    if (text.size() % 4 != 0) return Fail(Corrupt(text.size() / 4 * 4));
    // At most two "=" are stripped; a further one stays in the body and fails the table lookup.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  // A single leftover character carries 6 bits, too few for a byte. Only raw text gets here, since
  // padded text has a length divisible by four.
  if (body % 4 == 1) return Fail(Corrupt(body - 1));
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    unsigned char v = table[static_cast<unsigned char>(text[i])];
    if (v == 0xFF) return Fail(Corrupt(i));
    // Old bits fall off the top of the unsigned accumulator harmlessly, as at most 12 low bits are
    // still needed.
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over from a short final group must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Corrupt(body - 1));
  // Padding must complete the last group exactly.
  if (a == Alphabet::kStd && body % 4 != 0 && body / 4 * 4 + 4 != text.size()) return Fail(Corrupt(body));
  return out;
}

}  // namespace wm::base64
