/*
 * Looks up messages through gettext in one fixed domain and formats the result with fmt. Init sets
 * the messages locale and then binds the first catalogue directory it finds; both are process-wide
 * state that Tr and TrN rely on. VFormat turns a looked-up text and its arguments into the final
 * string.
 */
#include "core/i18n.h"

#include <fmt/format.h>
#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace wm {
namespace {

constexpr const char* kDomain = "wyvernmoat";

#ifndef WM_LOCALE_DIR
#define WM_LOCALE_DIR "/usr/share/locale"
#endif

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// readlink writes no terminating null, so the string is built from the returned length.
// "/opt/a/prog" gives "/opt/a".
std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

}  // namespace

const char* Tr(const char* english) { return dgettext(kDomain, english); }

const char* TrN(const char* singular, const char* plural, unsigned long n) {
  return dngettext(kDomain, singular, plural, n);
}

namespace i18n {

std::string VFormat(const char* english, const char* translated, fmt::format_args args) {
  try {
    return fmt::vformat(translated, args);
  } catch (const fmt::format_error&) {
  }
  // The second try can fail too, when the arguments do not suit the English text; the reader then
  // gets it with its placeholders unfilled.
  try {
    return fmt::vformat(english, args);
  } catch (const fmt::format_error&) {
    return english;
  }
}

void BindCatalogue(const std::string& dir) {
  bindtextdomain(kDomain, dir.c_str());
  // Translations reach the reader as UTF-8 whatever the character type locale says.
  bind_textdomain_codeset(kDomain, "UTF-8");
}

void Init() {
  const char* loc = setlocale(LC_MESSAGES, "");
  // gettext ignores LANGUAGE in the plain C locale; a reader who set LANGUAGE alone still means it.
  const char* language = getenv("LANGUAGE");
  // A null loc means the requested locale could not be set, so the category still has its earlier
  // value.
  if (language != nullptr && *language != '\0' &&
      (loc == nullptr || strcmp(loc, "C") == 0 || strcmp(loc, "POSIX") == 0)) {
    setlocale(LC_MESSAGES, "C.UTF-8");
  }
  std::string beside = ExecutableDir() + "/locale";
  if (IsDir(beside)) {
    BindCatalogue(beside);
    return;
  }
#ifdef WM_BUILD_LOCALE_DIR
  if (IsDir(WM_BUILD_LOCALE_DIR)) {
    BindCatalogue(WM_BUILD_LOCALE_DIR);
    return;
  }
#endif
  BindCatalogue(WM_LOCALE_DIR);
}

}  // namespace i18n
}  // namespace wm
