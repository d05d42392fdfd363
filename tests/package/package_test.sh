#!/usr/bin/env bash
# Builds the Debian package from this tree and checks it as an administrator meets it: contents
# and control data, lintian, the unit under systemd-analyze, the completion, and install,
# reinstall, remove and purge with dpkg on this machine, which it leaves as it found it.
# Exits 77 (skipped) where it would touch a wyvernmoat installation that is not its own.
#
#   package_test.sh OUTDIR
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: package_test.sh OUTDIR}

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
    return 1
  fi
}
skip() {
  echo "SKIP: $*"
  exit 77
}
state() { dpkg-query -W -f='${db:Status-Status}' wyvernmoat 2>/dev/null || echo not-installed; }
mode() { stat -c '%a %U:%G' "$1" 2>/dev/null; }

[ "$(id -u)" -eq 0 ] || skip "installing with dpkg needs root"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

deb=$(bash "$repo/scripts/package" "$out" | tail -n1)
[ -f "$deb" ] || { echo "FAIL: scripts/package built no package"; exit 1; }

# Other checkouts on this machine may run this test at the same time: one of them at a time
# installs, and each finds the machine as the last one left it.
exec 9>/var/lock/wyvernmoat-package-test.lock
flock -w 1800 9 || skip "another run of this test held the machine for 30 minutes"
[ "$(state)" = not-installed ] || skip "a wyvernmoat package is installed; this test leaves it alone"
for p in /usr/sbin/wyvernmoat /var/lib/wyvernmoat /etc/wyvernmoat; do
  [ ! -e "$p" ] || skip "$p exists; this test leaves it alone"
done
cleanup() {
  [ "$(state)" = not-installed ] || dpkg -P wyvernmoat >/dev/null 2>&1
  # Neither existed before this test (checked above), whatever a failed purge left behind.
  rm -rf /var/lib/wyvernmoat /etc/wyvernmoat "$tmp"
}
trap cleanup EXIT
echo "package: $deb"

# --- Control data ---------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(wyvernmoat VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
check "Version is the project's ($version)" [ "$(field Version)" = "$version" ]
check "Architecture is this machine's" [ "$(field Architecture)" = "$(dpkg --print-architecture)" ]
depends=$(field Depends)
for dep in libc6 libstdc++6 libre2 libcurl4 libssl3 init-system-helpers; do
  check "Depends names $dep" grep -q "$dep" <<<"$depends"
done
check "Section admin" [ "$(field Section)" = admin ]

# --- Contents: exactly these files, with these modes and owners -----------------------------
expected=$(sort <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/wyvernmoat
-rw-r--r-- root/root ./lib/systemd/system/wyvernmoat.service
-rw-r--r-- root/root ./etc/xdg/autostart/wyvernmoat-notifier.desktop
-rw-r--r-- root/root ./usr/share/man/man8/wyvernmoat.8.gz
-rw-r--r-- root/root ./usr/share/bash-completion/completions/wyvernmoat
-rw-r--r-- root/root ./usr/share/doc/wyvernmoat/copyright
-rw-r--r-- root/root ./usr/share/doc/wyvernmoat/changelog.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/wyvernmoat
EOF
)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
check "package holds exactly the expected files" diff <(echo "$expected") <(echo "$actual")
check "every directory is 0755 root/root" \
  test -z "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')"

ctrl=$tmp/control
dpkg-deb -e "$deb" "$ctrl"
for s in postinst prerm postrm; do
  check "$s is executable" test -x "$ctrl/$s"
done
check "the autostart entry is a conffile" \
  [ "$(cat "$ctrl/conffiles")" = /etc/xdg/autostart/wyvernmoat-notifier.desktop ]
dpkg-deb -x "$deb" "$tmp/root"
check "md5sums match the files" bash -c 'cd "$1" && md5sum --quiet -c "$2"' _ "$tmp/root" "$ctrl/md5sums"

# The executable is the real program, built with Debian's hardening.
bin=$tmp/root/usr/sbin/wyvernmoat
"$bin" >/dev/null 2>"$tmp/usage"
check "the packaged program runs (usage, status 2)" [ $? -eq 2 ]
check "... and prints its usage line" grep -q '^usage: wyvernmoat <daemon|' "$tmp/usage"
check "position independent" bash -c 'readelf -hW "$1" | grep -q "Type:.*DYN"' _ "$bin"
check "full RELRO" bash -c 'readelf -lW "$1" | grep -q GNU_RELRO && readelf -dW "$1" | grep -q BIND_NOW' _ "$bin"
check "stack protector" bash -c 'readelf -sW --dyn-syms "$1" | grep -q __stack_chk_fail' _ "$bin"
check "fortified functions" bash -c 'readelf -sW --dyn-syms "$1" | grep -q "__[a-z]*_chk@"' _ "$bin"
check "stripped" bash -c '! readelf -SW "$1" | grep -q "\.symtab"' _ "$bin"

# --- lintian: no error or warning beyond the overrides, each of which says why it stays ------
lintian --fail-on error,warning -I --pedantic --show-overrides "$deb" >"$tmp/lintian" 2>&1
check "lintian passes" [ $? -eq 0 ]
grep -v 'running with root privileges' "$tmp/lintian"

# --- The unit's exposure, before installing ---------------------------------------------------
unit=$tmp/root/lib/systemd/system/wyvernmoat.service
# 38 on systemd's scale of 0 to 100 (3.8 "OK"; 3.3 before the reader hold's CAP_SYS_ADMIN and
# CAP_SYS_PTRACE): fails when hardening is dropped from the unit.
systemd-analyze security --offline=yes --threshold=38 "$unit" >"$tmp/security" 2>&1
check "systemd-analyze security stays at or below 3.8" [ $? -eq 0 ]
grep 'Overall exposure' "$tmp/security"

# --- Install ---------------------------------------------------------------------------------
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1
check "dpkg -i" [ $? -eq 0 ] || cat "$tmp/dpkg.log"
check "installed" [ "$(state)" = installed ]
/usr/sbin/wyvernmoat >/dev/null 2>&1
check "/usr/sbin/wyvernmoat runs" [ $? -eq 2 ]
check "data directory 0711 root" [ "$(mode /var/lib/wyvernmoat)" = "711 root:root" ]
check "notifier spool directory 0755 root" [ "$(mode /var/lib/wyvernmoat/notify)" = "755 root:root" ]
check "configuration directory 0700 root" [ "$(mode /etc/wyvernmoat)" = "700 root:root" ]
wants=/etc/systemd/system/multi-user.target.wants/wyvernmoat.service
check "the service is enabled" [ "$(readlink "$wants")" = /lib/systemd/system/wyvernmoat.service ]
check "the man page is found" [ "$(man -w 8 wyvernmoat)" = /usr/share/man/man8/wyvernmoat.8.gz ]

# verify also checks that ExecStart and the Documentation page exist, so it runs installed.
systemd-analyze verify /lib/systemd/system/wyvernmoat.service >"$tmp/verify" 2>&1
check "systemd-analyze verify" [ $? -eq 0 ]
check "... without remarks on the unit" bash -c '! grep -i wyvernmoat "$1"' _ "$tmp/verify"

# State the daemon would have left: a vault with an open quarantine case, an enrolment file.
vault=/var/lib/wyvernmoat/vault
install -d -m 0700 "$vault"
printf '{"id":"c0ffee12","ts":"2026-01-01T00:00:00Z","path":"/home/u/CLAUDE.md","originalHash":"","reason":"r","redactedDiff":"","status":"pending","uploaded":false,"acked":false}\n' \
  >"$vault/decisions.jsonl"
echo '{"appId":"a","code":"c"}' >/etc/wyvernmoat/enroll

# Bash completion: the words offered after what is typed.
complete_line() {
  bash -c 'source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/wyvernmoat
    COMP_LINE=$1 COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _wyvernmoat
    echo "${COMPREPLY[*]}"' _ "$1"
}
while IFS='|' read -r line want; do
  got=$(complete_line "$line")
  check "completion of '$line' is '$want' (got '$got')" [ "$got" = "$want" ]
done <<'EOF'
wyvernmoat qu|quarantine
wyvernmoat setup-|setup-claude setup-codex setup-cursor setup-gemini
wyvernmoat quarantine |list show restore discard
wyvernmoat quarantine show |c0ffee12
wyvernmoat stats --|--json --statusline
wyvernmoat training approve a --|--all
wyvernmoat log |
EOF

# Installing again over itself (the upgrade path) keeps the service enabled.
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1
check "dpkg -i over the installed package" [ $? -eq 0 ] || cat "$tmp/dpkg.log"
check "... keeps the service enabled" [ -L "$wants" ]

# --- Remove: the program goes, the vault, quarantine and configuration stay --------------------
dpkg -r wyvernmoat >"$tmp/dpkg.log" 2>&1
check "dpkg -r" [ $? -eq 0 ] || cat "$tmp/dpkg.log"
check "only the configuration is left" [ "$(state)" = config-files ]
check "the program is gone" [ ! -e /usr/sbin/wyvernmoat ]
check "the unit is gone" [ ! -e /lib/systemd/system/wyvernmoat.service ]
check "the quarantine survives" grep -q c0ffee12 "$vault/decisions.jsonl"
check "the enrolment file survives" [ -f /etc/wyvernmoat/enroll ]

# --- Purge: nothing is left --------------------------------------------------------------------
dpkg -P wyvernmoat >"$tmp/dpkg.log" 2>&1
check "dpkg -P" [ $? -eq 0 ] || cat "$tmp/dpkg.log"
check "not installed" [ "$(state)" = not-installed ]
for p in /var/lib/wyvernmoat /etc/wyvernmoat /etc/xdg/autostart/wyvernmoat-notifier.desktop \
  "$wants" /etc/systemd/system/wyvernmoat.service; do
  check "$p is gone" [ ! -e "$p" -a ! -L "$p" ]
done
check "deb-systemd-helper keeps no state" \
  test -z "$(find /var/lib/systemd -name 'wyvernmoat*' 2>/dev/null)"

echo "$failures failed"
[ "$failures" -eq 0 ]
