#!/usr/bin/env bash
# Watch set-up on a tree of 5,000 directories and 50,000 files: the watcher against
# `inotifywait -r -m` on the same tree in the same run (until its "Watches established.").
# Usage: bench/watch_setup.sh [build-dir]   (default build/bench, a Release build with WM_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
tree=${WM_WATCH_TREE:-${TMPDIR:-/tmp}/wm-watch-tree}

# Each of the two needs one watch per directory; both run as the same user.
need=65536
have=$(cat /proc/sys/fs/inotify/max_user_watches)
if [ "$have" -lt "$need" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fs.inotify.max_user_watches is $have; need $need (run as root or raise it)" >&2
    exit 1
  fi
  echo "$need" >/proc/sys/fs/inotify/max_user_watches
  echo "raised fs.inotify.max_user_watches from $have to $need" >&2
fi

if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  # 8 + 8*8 + 8*8*77 = 5,000 directories below the root.
  (cd "$tree" && mkdir -p d{0..7}/s{0..7}/l{0..76})
  # Ten files in each of them: 50,000.
  find "$tree" -mindepth 1 -type d | awk '{for (i = 0; i < 10; i++) print $0 "/f" i ".md"}' | xargs touch
  touch "$tree/.complete"
fi
echo "tree: $tree ($(find "$tree" -mindepth 1 -type d | wc -l) directories," \
  "$(find "$tree" -type f ! -name .complete | wc -l) files)" >&2

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWM_BENCH=ON -DWM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target watcher_bench >/dev/null
# A first pass warms the dentry cache for both.
WM_WATCH_TREE=$tree "$build/bench/watcher_bench" --benchmark_filter=WatchSetup >/dev/null
WM_WATCH_TREE=$tree "$build/bench/watcher_bench" --benchmark_filter=WatchSetup
