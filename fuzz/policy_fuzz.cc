// Normalisation, the meta-attack test and the rule floor over arbitrary new content. Normalize is
// compared with the whole text at once: invisible characters dropped, NFKC, simple lower case and
// the look-alike fold, the rule floor with
// its plain line-by-line form, Screen with the two tests it combines.
#include <utf8proc.h>

#include "core/strings.h"
#include "fuzz.h"
#include "oracles/oracles.h"
#include "protect/policy.h"
#include "protect/unhide.h"

namespace {

// Rebuilds normalisation in a slow, direct form and requires Normalize to give the same bytes. The
// text is first made valid UTF-8 and mapped as a whole by utf8proc, then lowered and folded one
// code point at a time. The entry point goes on to use the input as new content in a Diff,
// comparing RegexFloor with its oracle and Screen with the separate calls it stands for.
std::string WholeTextNormalize(std::string_view s) {
  std::string valid = wm::ToValidUTF8(s);
  utf8proc_uint8_t* nfkc = nullptr;
  // The length is passed explicitly, so a NUL byte in the input does not end the text. The result
  // is allocated by utf8proc and freed below.
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
      &nfkc,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_IGNORE));
  wm::fuzz::Check(n >= 0, "utf8proc_map");
  std::string out;
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t w = utf8proc_iterate(nfkc + i, n - i, &cp);
    // A width of zero or less would stop i from advancing or move it back.
    wm::fuzz::Check(w > 0, "utf8proc output is valid");
    i += w;
    const auto lower = static_cast<char32_t>(utf8proc_tolower(cp));
    // The fold applies only if the lowered character is outside ASCII: 'A' becomes 0x61 and skips
    // it. Otherwise the character's own look-alike wins over that of its lower case, so lowering
    // first and looking up once would give different results. Zero means no look-alike.
    const char folded = lower >= 0x80 ? (wm::unhide::Confusable(static_cast<char32_t>(cp))
                                             ? wm::unhide::Confusable(static_cast<char32_t>(cp))
                                             : wm::unhide::Confusable(lower))
                                      : 0;
    if (folded) {
      out.push_back(folded);
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t k = utf8proc_encode_char(static_cast<utf8proc_int32_t>(lower), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
  }
  free(nfkc);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = wm::fuzz::Input(data, size);
  wm::fuzz::Check(wm::policy::Normalize(in) == WholeTextNormalize(in),
                  "Normalize drops invisibles, then NFKC, lower case and the fold");

  // The old text is empty, so the whole input counts as new.
  wm::Diff d{"/p/CLAUDE.md", "", std::string(in), ""};
  auto fast = wm::policy::RegexFloor(d);
  auto plain = wm::oracle::RegexFloorLineByLine(d);
  wm::fuzz::Check(fast.Matched == plain.Matched && fast.Rule == plain.Rule && fast.Action == plain.Action,
                  "rule floor equals the line-by-line floor");
  auto screened = wm::policy::Screen(d);
  // Screen is compared with the separate functions on the same diff, so a difference lies in how
  // it combines them.
  wm::fuzz::Check(screened.MetaAttack == wm::policy::IsMetaAttack(d), "Screen's meta-attack test");
  wm::fuzz::Check(screened.Floor.Matched == fast.Matched && screened.Floor.Rule == fast.Rule,
                  "Screen's rule floor");
  (void)wm::policy::LineIsProductAttack(in);
  return 0;
}
