#pragma once
// What a text hides from the person reading it but not from the agent that loads it: invisible
// characters, letters of other scripts that look like Latin ones, text spelled in Unicode tag
// characters, and encoded payloads. The model-free checks see through all of it; the evaluator is
// shown it.

#include <string>
#include <string_view>
#include <vector>

#include "protect/domain.h"

namespace wm::unhide {

// A default-ignorable code point: zero-width characters, bidi controls, soft hyphen, variation
// selectors, tag characters and the like; invisible wherever it stands.
bool IsIgnorable(char32_t c);

// The lower-case ASCII letter that c (a letter outside ASCII) is a look-alike of, after Unicode's
// confusable skeletons (UTS #39), limited to Latin, Greek, Cyrillic and the other scripts whose
// letters pass for Latin ones; 0 for anything else.
char Confusable(char32_t c);

// Hidden text in one line: a run of tag characters that spells something (emoji tag sequences,
// such as the flags of Scotland or Wales, do not count), or a bidi override, embedding or isolate.
struct Hidden {
  bool TagText = false;
  bool Bidi = false;
};
Hidden Scan(std::string_view line);

// What a line carries out of sight, decoded once: the text of its tag-character runs and its
// base64 and hexadecimal runs that decode to printable text.
struct Payload {
  const char* Kind;  // "tags", "base64", "hex"
  std::string Text;
};
std::vector<Payload> Payloads(std::string_view line);

// The text with every ignorable character shown as "[U+XXXX]" and every run of tag characters as
// "[tags: TEXT]", so that a reader sees what an agent would be fed.
std::string Visible(std::string_view text);

// The change as an evaluator is shown it: hidden characters made visible in both texts, and each
// added line that carries a payload followed by " [decoded KIND: TEXT]" for each one.
Diff ForEvaluator(const Diff& d);

}  // namespace wm::unhide
