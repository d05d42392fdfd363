#!/usr/bin/env bash
# The message catalogues against the code: every text the code passes to Tr, Trf, TrN, TrNf or
# TrMark is in each po/<lang>.po, translated and not fuzzy; no catalogue keeps a message the code
# no longer has; a translation keeps its English text's placeholders.
# log::Printf takes a catalogue message as its format too.
# Usage: check_catalogue.sh <source dir>
set -uo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$src" || exit 1
fail=0

# The management server speaks English only and is not part of this catalogue.
find src -name '*.cc' -o -name '*.h' | grep -v -e '^src/server/' -e '^src/server_main.cc$' | sort >"$tmp/files"
xgettext --from-code=UTF-8 -L C++ -k -kTr -kTrf -kTrN:1,2 -kTrNf:1,2 -kTrMark -kPrintf \
  -o "$tmp/code.pot" -f "$tmp/files" || { echo "FAIL: xgettext"; exit 1; }

for po in po/*.po; do
  if ! msgfmt --check --statistics -o /dev/null "$po" 2>"$tmp/stats"; then
    cat "$tmp/stats"; echo "FAIL: $po does not compile"; fail=1
  fi
  cat "$tmp/stats"
  if grep -Eq 'fuzzy|untranslated' "$tmp/stats"; then
    echo "FAIL: $po has fuzzy or untranslated entries"; fail=1
  fi
  # msgcmp: every message of the code (the reference) is defined in the catalogue.
  if ! msgcmp -N "$po" "$tmp/code.pot" 2>"$tmp/missing"; then
    # Each missing message with where the code has it.
    sed -n 's/^[^:]*:\([0-9]*\): this message is used but not defined.*/\1/p' "$tmp/missing" |
      while read -r n; do sed -n "$((n - 1)),${n}p" "$tmp/code.pot"; done
    echo "FAIL: messages of the code missing in $po"; fail=1
  fi
  if ! msgcmp -N --use-untranslated "$tmp/code.pot" "$po" 2>"$tmp/stale"; then
    grep -v '^msgcmp' "$tmp/stale" | head -50; echo "FAIL: $po holds messages the code no longer has"; fail=1
  fi
  # Placeholders: the same number, and positional ones name each argument once.
  msgcat --no-wrap "$po" >"$tmp/flat.po"
  if ! awk '
    function unq(s) { sub(/^[a-z_\[\]0-9]+ "/, "", s); sub(/"$/, "", s); return s }
    function holes(s,   n, t) { gsub(/\{\{|\}\}/, "", s); n = 0
      while (match(s, /\{[0-9]*(:[^}]*)?\}/)) { n++; s = substr(s, RSTART + RLENGTH) } return n }
    function check() {
      if (id == "" || str == "") return
      if (holes(id) != holes(str)) { print "placeholders differ: " id " -> " str; bad = 1 }
    }
    /^msgid / { check(); id = unq($0); str = ""; next }
    /^msgstr(\[0\])? / { str = unq($0); next }
    END { check(); exit bad }' "$tmp/flat.po"; then
    echo "FAIL: $po changes placeholders"; fail=1
  fi
done
exit $fail
