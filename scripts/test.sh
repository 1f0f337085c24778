#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the plain build (unit and end-to-end
# tests), then AddressSanitizer + UndefinedBehaviorSanitizer (the same tests), then
# ThreadSanitizer (the threading tests: primitives, controller, broker and session loop).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@")
}

echo "== plain build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMASCOPE_SANITIZE=address \
  -DLUMASCOPE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan

echo "== ThreadSanitizer"
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMASCOPE_SANITIZE=thread \
  -DLUMASCOPE_BENCH=OFF -- base_tests viewer_tests protocol_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L 'base|viewer|protocol'

echo "== all tests passed"
