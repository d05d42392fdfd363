#!/usr/bin/env bash
# The demo script as a user meets it when it cannot finish: run by a non-root user it refuses at
# once and makes nothing; a run that fails part-way leaves no directory (and so no key) in /tmp.
# The script runs in a copy of the tree with the installer and the compiler stood in for, so
# nothing is installed or built.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
demo_dirs() { find /tmp -maxdepth 1 -name 'wyvernmoat-demo.*' | sort; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$repo/scripts/demo" "$repo/scripts/demo-evaluator.py" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps"
# A build that "succeeds" at once; the stand-in evaluator's certificate cannot be made.
cat >"$work/bin/cmake" <<'SH'
#!/bin/sh
mkdir -p build/demo && touch build/demo/wyvernmoat build/demo/fake_engine
SH
cat >"$work/bin/openssl" <<'SH'
#!/bin/sh
[ "$1" = req ] && exit 1
exec /usr/bin/openssl "$@"
SH
chmod 755 "$work/bin/cmake" "$work/bin/openssl" "$work/tree/scripts/install-deps"
chmod -R a+rX "$work"

before=$(demo_dirs)
if [ "$(id -u)" -eq 0 ]; then
  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$work/tree/scripts/demo" 2>&1 >/dev/null)
  status=$?
  check "a non-root run fails (status 1)" [ "$status" -eq 1 ]
  check "... with one line" [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ]
  check "... that says it needs root" grep -q 'needs root' <<<"$err"
  check "... and makes nothing" [ ! -e "$work/tree/build" ]
fi

if [ "$(id -u)" -eq 0 ]; then
  PATH="$work/bin:$PATH" bash "$work/tree/scripts/demo" </dev/null >"$work/out" 2>&1
  status=$?
  check "a run that fails part-way fails" [ "$status" -ne 0 ]
  check "... leaves no demo directory in /tmp" [ "$(demo_dirs)" = "$before" ]
  check "... and keeps its key in the build directory, owner-only" \
    [ "$(stat -c %a "$work/tree/build/demo/demo-release-key.pem" 2>/dev/null)" = 600 ]
fi
check "no demo directory was left behind" [ "$(demo_dirs)" = "$before" ]
echo "$((failures == 0 ? 1 : 0)) passed, $failures failed"
[ "$failures" -eq 0 ]
