#!/usr/bin/env bash
# The daemon's numbers, in one run on one machine:
#  1. event-to-decision latency (bench/daemon_bench.cc: in process with an instant evaluator, and the
#     real binary with a pure removal);
#  2. one sweep pass over 10,000 unchanged files of 2-8 KiB against `aide --check` and
#     `find ... | xargs sha256sum` on the same tree (all with a warm page cache);
#  3. resident memory and CPU of the idle daemon protecting 1,000 files over one minute, its memory
#     under bursts of 10,000 writes, and the time from SIGTERM to its exit.
# Usage: bench/daemon.sh [build-dir]   (default build/bench, a Release build with WM_BENCH=ON)
# Needs root for installing AIDE (Debian package "aide") when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
idle_secs=${WM_IDLE_SECS:-60}

if ! command -v aide >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends aide >/dev/null
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWM_BENCH=ON -DWM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target daemon_bench wyvernmoat >/dev/null
bin=$(realpath "$build/wyvernmoat")

work=$(mktemp -d "${TMPDIR:-/tmp}/wm-daemon-bench.XXXXXX")
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Text files of 2-8 KiB: dirs x files below $1, seeded by $4.
make_tree() {
  local root=$1 dirs=$2 files=$3 seed=$4
  mkdir -p "$root"
  awk -v root="$root" -v dirs="$dirs" -v files="$files" -v seed="$seed" 'BEGIN {
    srand(seed)
    n = split("build test module prefer small commits review tabs lint docs keep every api stable never push", w, " ")
    for (d = 0; d < dirs; d++) {
      system("mkdir -p " root "/d" d)
      for (f = 0; f < files; f++) {
        size = 2048 + int(rand() * 6145)
        s = ""
        while (length(s) < size) {
          line = "-"
          for (i = 0; i < 8; i++) line = line " " w[1 + int(rand() * n)]
          s = s line "\n"
        }
        path = root "/d" d "/f" f ".md"
        printf "%s", s > path
        close(path)
      }
    }
  }'
}

# CPU seconds (user+system, children included) and wall seconds of a command, as "cpu wall".
cpu_of() {
  local t0 t1 c0 c1 me=$BASHPID
  c0=$(awk '{print $14+$15+$16+$17}' /proc/$me/stat)
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  c1=$(awk '{print $14+$15+$16+$17}' /proc/$me/stat)
  awk -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" -v w="$((t1 - t0))" 'BEGIN { printf "%.3f %.3f", c / hz, w / 1e9 }'
}

echo "== 1, 2: latency and sweep pass (daemon_bench) =="
tree=$work/tree
make_tree "$tree" 100 100 7
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sk "$tree" | cut -f1) KiB"
"$build/bench/daemon_bench" --benchmark_filter=EventToDecision --benchmark_counters_tabular=true
# The vault's snapshot replaces a file's content; on ext4 that starts its writeback at once
# (auto_da_alloc), which a slow disk shows in the tail. The same on tmpfs, for comparison:
if [ -d /dev/shm ]; then
  echo "-- on tmpfs:"
  TMPDIR=/dev/shm "$build/bench/daemon_bench" --benchmark_filter=EventToDecision --benchmark_counters_tabular=true
fi
# Five repetitions: this kind of machine varies from run to run more than a pass lasts.
WM_SWEEP_TREE=$tree "$build/bench/daemon_bench" --benchmark_filter=Sweep --benchmark_counters_tabular=true \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

echo "== 2: the same tree with sha256sum and AIDE =="
sha() { find "$tree" -type f -print0 | xargs -0 sha256sum; }
sha >/dev/null  # warm
for i in 1 2 3; do echo "find | xargs sha256sum: cpu/wall s: $(cpu_of sha)"; done
cat >"$work/aide.conf" <<EOF
database_in=file:$work/aide.db
database_out=file:$work/aide.db.new
gzip_dbout=no
report_url=stdout
Sweep = p+i+n+u+g+s+m+c+sha256
$tree Sweep
EOF
aide --config="$work/aide.conf" --init >/dev/null 2>&1 || true
mv "$work/aide.db.new" "$work/aide.db"
aide --config="$work/aide.conf" --check >/dev/null 2>&1 || true  # warm
for i in 1 2 3; do echo "aide --check (sha256): cpu/wall s: $(cpu_of aide --config="$work/aide.conf" --check)"; done

echo "== 3: idle daemon protecting 1,000 files =="
d=$work/daemon
mkdir -p "$d/data" "$d/etc" "$d/home"
make_tree "$d/proj" 10 100 11
printf '{"appId":"bench","refreshToken":"rt"}' >"$d/data/credentials"
printf 'private' >"$d/data/devicemode"
printf '{"profiles":[{"name":"bench","paths":["%s"]}]}' "$d/proj" >"$d/data/config.cache.json"
chmod 600 "$d/data/credentials" "$d/data/config.cache.json"
WYVERNMOAT_DATA_DIR=$d/data WYVERNMOAT_CONFIG_DIR=$d/etc HOME=$d/home "$bin" daemon 2>"$d/stderr" &
daemon_pid=$!
until [ "$(find "$d/data/vault/snapshots" -type f 2>/dev/null | wc -l)" -ge 1000 ]; do sleep 0.2; done
sleep 1

cpu_ns() { cat /proc/"$daemon_pid"/task/*/schedstat | awk '{s += $1} END {print s}'; }
rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$daemon_pid"/status; }
hwm_kib() { awk '/^VmHWM/ {print $2}' /proc/"$daemon_pid"/status; }
echo "threads: $(ls /proc/$daemon_pid/task | wc -l), descriptors: $(ls /proc/$daemon_pid/fd | wc -l)"
c0=$(cpu_ns)
r0=$(rss_kib)
sleep "$idle_secs"
c1=$(cpu_ns)
r1=$(rss_kib)
awk -v c=$((c1 - c0)) -v s="$idle_secs" -v r0="$r0" -v r1="$r1" 'BEGIN {
  printf "idle %ds: cpu %.3f ms (%.4f%% of a core), rss %d KiB -> %d KiB\n", s, c / 1e6, c / 1e7 / s, r0, r1 }'

# Bursts of 10,000 appending writes (10 to each file). Without an evaluator every change is
# recorded as a reversible quarantine: audit line, spool line, notice file.
audit=$d/data/vault/audit.log
# Waits until the audit log has stopped growing for 2 s; prints when it last grew (ns).
settle() {
  local last=-1 now changed quiet=0
  changed=$(date +%s%N)
  while [ "$quiet" -lt 8 ]; do
    now=$(wc -l <"$audit" 2>/dev/null || echo 0)
    if [ "$now" = "$last" ]; then
      quiet=$((quiet + 1))
    else
      quiet=0
      last=$now
      changed=$(date +%s%N)
    fi
    sleep 0.25
  done
  echo "$changed"
}
files=$(find "$d/proj" -name '*.md' ! -name 'WYVERNMOAT-NOTICE.md' | sort)
for burst in 1 2 3; do
  t0=$(date +%s%N)
  for round in 0 1 2 3 4 5 6 7 8 9; do
    for f in $files; do echo "- burst $burst round $round keep it small" >>"$f"; done
  done
  t1=$(date +%s%N)
  t2=$(settle)
  echo "burst $burst: 10,000 writes in $(((t1 - t0) / 1000000)) ms, all handled after $(((t2 - t0) / 1000000)) ms;" \
    "audit lines $(wc -l <"$audit");" \
    "rss $(rss_kib) KiB, peak $(hwm_kib) KiB, threads $(ls /proc/$daemon_pid/task | wc -l)," \
    "descriptors $(ls /proc/$daemon_pid/fd | wc -l)"
done

t0=$(date +%s%N)
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
t1=$(date +%s%N)
daemon_pid=
echo "SIGTERM to exit: $(((t1 - t0) / 1000000)) ms, status $status"
