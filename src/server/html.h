#pragma once
// Text into HTML, and the small parts of HTTP that pages need (forms, cookies, addresses).
// Everything a device reports was possibly written by whoever poisoned a file: it goes into a page
// only through Untrusted, which escapes it and shows what would not show (control, format,
// direction and tag characters, piles of combining marks) as visible markers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::server::html {

// Appends s with & < > " ' escaped (safe in element text and quoted attribute values); invalid
// UTF-8 becomes U+FFFD.
void Escape(std::string_view s, std::string* out);
std::string Escape(std::string_view s);

// As Escape, and every run of characters that would not show (or would turn the text around) is
// replaced by a marker <span class="hid">[U+202E]</span>; tag characters are decoded into the
// marker ("[hidden text: ...]"). Line feeds stay when keep_newlines, else they are markers too.
void Untrusted(std::string_view s, std::string* out, bool keep_newlines = false);
std::string Untrusted(std::string_view s, bool keep_newlines = false);

// Percent-encoding of a path segment or query value (everything but A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(std::string_view s);
// "%41" and, when plus_is_space, "+" decoded; a malformed escape stays as it is.
std::string UrlDecode(std::string_view s, bool plus_is_space);

// The fields of an "application/x-www-form-urlencoded" body, in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body);

// The value of cookie name in a Cookie header; empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);

// Compares two secrets in time that depends on their lengths only.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace wm::server::html
