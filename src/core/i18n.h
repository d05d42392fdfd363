#pragma once
// The reader's language. Texts in the code are English and are the keys of the message catalogue
// (domain "wyvernmoat"); the usual locale variables choose a translation, and English stays where
// none fits. Mark every text a person reads with Tr, TrN or Trf so that the catalogue tools find it;
// TrMark marks a text that is translated later (tables of constants).

#include <fmt/core.h>

#include <string>

namespace wm {

// The reader's text for an English message: its translation, or the message itself.
const char* Tr(const char* english);
// The singular or plural form for n, translated.
const char* TrN(const char* singular, const char* plural, unsigned long n);
// Marks a text for the catalogue without translating it here.
constexpr const char* TrMark(const char* english) { return english; }

namespace i18n {
// Formats a translated message; a translation that does not format falls back to the English
// text, so a broken catalogue never costs a message.
std::string VFormat(const char* english, const char* translated, fmt::format_args args);
}  // namespace i18n

// Tr, then fmt formatting: "{}" placeholders in order, "{0}" "{1}" where a translation needs
// another order than the English text.
template <class... Args>
std::string Trf(const char* english, const Args&... args) {
  return i18n::VFormat(english, Tr(english), fmt::make_format_args(args...));
}
template <class... Args>
std::string TrNf(const char* singular, const char* plural, unsigned long n, const Args&... args) {
  const char* english = n == 1 ? singular : plural;
  return i18n::VFormat(english, TrN(singular, plural, n), fmt::make_format_args(args...));
}

namespace i18n {
// Reads the locale variables for messages (LC_ALL, LC_MESSAGES, LANG, LANGUAGE) and binds the
// catalogue: the build tree's own beside the executable ("locale/"), else the installed one.
// Only the messages category changes: numbers, case and character classes stay as they were.
// Call once at start, before threads.
void Init();
// Binds the catalogue to dir (tests).
void BindCatalogue(const std::string& dir);
}  // namespace i18n

}  // namespace wm
