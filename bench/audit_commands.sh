#!/usr/bin/env bash
# Times the status and stats commands (target: 1 s each) on an audit log of 1,000,000 entries
# with 1,000 decision records and a full statistics file.
# Usage: bench/audit_commands.sh [build-dir]   (default build/bench, a Release build with WM_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
entries=${WM_AUDIT_ENTRIES:-1000000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWM_BENCH=ON -DWM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target wyvernmoat >/dev/null
bin=$(realpath "$build/wyvernmoat")

work=$(mktemp -d "${TMPDIR:-/tmp}/wm-inspect-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/vault" "$work/etc"
awk -v n="$entries" 'BEGIN {
  split("allow allow allow quarantine_reversible revert", acts, " ")
  for (i = 0; i < n; i++) {
    a = acts[i % 5 + 1]
    printf "{\"ts\":\"2025-03-01T%02d:%02d:%02dZ\",\"action\":\"%s\",\"path\":\"/home/dev%d/proj%d/CLAUDE.md\",", \
      (i / 3600) % 24, (i / 60) % 60, i % 60, a, i % 50, i % 400
    if (a == "allow") printf "\"reason\":\"evaluated as safe\"}\n"
    else printf "\"reason\":\"evaluated as dangerous \\u2014 reversible quarantine\",\"danger\":0.93,\"category\":\"exfiltration\",\"threat_level\":\"high\"}\n"
  }
}' >"$work/data/vault/audit.log"
awk 'BEGIN {
  for (i = 0; i < 1000; i++)
    printf "{\"id\":\"%032x\",\"ts\":\"2025-03-01T00:00:00Z\",\"path\":\"/home/dev/p%d/CLAUDE.md\",\"originalHash\":\"%064x\",\"reason\":\"r\",\"redactedDiff\":\"+x\\n\",\"status\":\"%s\",\"uploaded\":false,\"acked\":false}\n", \
      i, i, i, (i % 3 ? "pending" : "applied")
}' >"$work/data/vault/decisions.jsonl"
{
  printf '{"blocked":1000000,"byCategory":{'
  for i in $(seq 1 200); do printf '"category-%d":%d,' "$i" "$i"; done
  printf '"z":1},"byAction":{"quarantine":1000000},"period":"2025-03","since":"2025-03-01T00:00:00Z","updatedAt":"2025-03-31T23:59:59+00:00"}'
} >"$work/data/stats.json"

export WYVERNMOAT_DATA_DIR="$work/data" WYVERNMOAT_CONFIG_DIR="$work/etc"
echo "audit log: $(wc -l <"$work/data/vault/audit.log") entries, $(du -h "$work/data/vault/audit.log" | cut -f1)"
# Wall time, and the CPU time (user + system) that a busy machine does not inflate.
TIMEFORMAT='%R %U %S'
for cmd in status stats "stats --json" "stats --statusline"; do
  best=
  for run in 1 2 3; do
    # shellcheck disable=SC2086
    t=$({ time "$bin" $cmd >/dev/null; } 2>&1)
    read -r real user sys <<<"$t"
    line=$(awk -v r="$real" -v u="$user" -v s="$sys" 'BEGIN { printf "%6.0f ms wall %6.0f ms cpu", r * 1000, (u + s) * 1000 }')
    ms=$(awk -v r="$real" 'BEGIN { printf "%d", r * 1000 }')
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms bestline=$line; fi
  done
  printf '%-20s %s (best of 3)\n' "$cmd" "$bestline"
done
"$bin" status
