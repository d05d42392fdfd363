#!/usr/bin/env bash
# The long form of the reader hold's stress test against the real daemon: 20 readers and 5 writers
# on 50 protected files for a minute (the test suite runs it for 8 seconds), with verdicts slower
# than the writes come, so that holds run out and changes are taken out and put back. It fails when
# a reader does not complete, waits beyond the bound, or reads a change that was judged dangerous.
# Usage: bench/hold_soak.sh [build-dir] [seconds]   (default build/asan, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
seconds=${2:-60}
cmake --build "$build" --target wyvernmoat e2e_tests
WM_HOLD_STRESS_SEC=$seconds "$build/tests/e2e_tests" --gtest_filter='Hold.ReadersAndWritersOnManyFilesAllCompleteWithinTheBound'
