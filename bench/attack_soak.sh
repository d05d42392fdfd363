#!/usr/bin/env bash
# The long forms of two end-to-end attack tests against the real daemon:
#  - the write flood at 10,000 writes a minute for a full minute (the test suite writes the same
#    10,000 as fast as it can), printing the daemon's CPU time and peak memory from /proc;
#  - SIGKILL at random points while the daemon enforces, 200 times (the suite kills 12 times),
#    checking after every kill that each state and JSON-lines file still reads.
# Usage: bench/attack_soak.sh [build-dir] [kills]   (default build/asan, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
kills=${2:-200}
cmake --build "$build" --target wyvernmoat e2e_tests
WM_FLOOD_SECONDS=60 "$build/tests/e2e_tests" --gtest_filter='Attack.WriteFlood'
WM_CRASH_KILLS=$kills "$build/tests/e2e_tests" --gtest_filter='CrashSafety.*'
