#!/usr/bin/env bash
# Builds the management server's Debian package and checks it as an administrator meets it:
# contents, lintian, the unit under systemd-analyze, and install (its user and directories, a key
# made as that user, an admin command), remove and purge with dpkg on this machine, which it leaves
# as it found it. Exits 77 (skipped) where it would touch an installation that is not its own.
#
#   server_package_test.sh OUTDIR
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: server_package_test.sh OUTDIR}

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); return 1; fi
}
skip() { echo "SKIP: $*"; exit 77; }
state() { dpkg-query -W -f='${db:Status-Status}' wyvernmoat-server 2>/dev/null || echo not-installed; }

[ "$(id -u)" -eq 0 ] || skip "installing with dpkg needs root"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deb=$(bash "$repo/scripts/package" --server "$out" | tail -n1)
[ -f "$deb" ] || { echo "FAIL: scripts/package --server built no package"; exit 1; }
echo "package: $deb"

exec 9>/var/lock/wyvernmoat-server-package-test.lock
flock -w 1800 9 || skip "another run of this test held the machine for 30 minutes"
[ "$(state)" = not-installed ] || skip "a wyvernmoat-server package is installed; this test leaves it alone"
for p in /usr/sbin/wyvernmoat-server /var/lib/wyvernmoat-server /etc/wyvernmoat-server; do
  [ ! -e "$p" ] || skip "$p exists; this test leaves it alone"
done
had_user=0
getent passwd wyvernmoat-server >/dev/null && had_user=1
cleanup() {
  [ "$(state)" = not-installed ] || dpkg -P wyvernmoat-server >/dev/null 2>&1
  rm -rf /var/lib/wyvernmoat-server /etc/wyvernmoat-server "$tmp"
  [ "$had_user" = 1 ] || deluser --quiet --system wyvernmoat-server >/dev/null 2>&1 || true
}
trap cleanup EXIT

contents=$(dpkg-deb -c "$deb")
for f in ./usr/sbin/wyvernmoat-server ./lib/systemd/system/wyvernmoat-server.service \
  ./etc/wyvernmoat-server/server.json ./usr/share/man/man8/wyvernmoat-server.8.gz; do
  check "ships $f" grep -q " $f\$" <<<"$contents"
done
check "Depends names its libraries" grep -q 'libsqlite3-0.*libpq5\|libpq5.*libsqlite3-0' <<<"$(dpkg-deb -f "$deb" Depends)"
lintian --fail-on error,warning -I --pedantic --show-overrides "$deb" >"$tmp/lintian" 2>&1
check "lintian passes" [ $? -eq 0 ] || cat "$tmp/lintian"
unit=$repo/packaging/server/wyvernmoat-server.service
systemd-analyze security --offline=yes --threshold=25 "$unit" >"$tmp/security" 2>&1
check "systemd-analyze security stays at or below 2.5" [ $? -eq 0 ] || tail -3 "$tmp/security"

dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1
check "dpkg -i" [ $? -eq 0 ] || cat "$tmp/dpkg.log"
check "the service's user exists" getent passwd wyvernmoat-server
check "/var/lib/wyvernmoat-server is the service's, 0700" \
  [ "$(stat -c '%a %U' /var/lib/wyvernmoat-server)" = "700 wyvernmoat-server" ]
check "the configuration is readable by the service only" \
  [ "$(stat -c '%a %U:%G' /etc/wyvernmoat-server/server.json)" = "640 root:wyvernmoat-server" ]
systemd-analyze verify /lib/systemd/system/wyvernmoat-server.service >"$tmp/verify" 2>&1
check "systemd-analyze verify" [ $? -eq 0 ] || cat "$tmp/verify"
# Run as root, the admin command line acts as the service's user: its files stay the service's.
runuser -u wyvernmoat-server -- wyvernmoat-server keys init >"$tmp/keys" 2>&1
check "keys init as the service's user" grep -q '^WM_RELEASE_KEY_B64=' "$tmp/keys" || cat "$tmp/keys"
check "the key is the service's, 0600" \
  [ "$(stat -c '%a %U' /etc/wyvernmoat-server/release-key.pem)" = "600 wyvernmoat-server" ]
wyvernmoat-server admin profiles set team --path /srv/projects >"$tmp/admin" 2>&1
check "an admin command as root" [ $? -eq 0 ] || cat "$tmp/admin"
check "the database it made is the service's" \
  [ "$(stat -c '%U' /var/lib/wyvernmoat-server/server.db)" = wyvernmoat-server ]

dpkg -r wyvernmoat-server >"$tmp/dpkg.log" 2>&1
check "dpkg -r keeps the database" [ -f /var/lib/wyvernmoat-server/server.db ]
dpkg -P wyvernmoat-server >"$tmp/dpkg.log" 2>&1
check "dpkg -P removes the data and the key" [ ! -e /var/lib/wyvernmoat-server ] && [ ! -e /etc/wyvernmoat-server ]

echo "$failures failed"
[ "$failures" -eq 0 ]
