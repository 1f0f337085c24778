#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: a Release build with Unix Makefiles
# (built, packaged and the package checked, then the unit and end-to-end tests run on it), then
# AddressSanitizer + UndefinedBehaviorSanitizer (the same tests),
# then ThreadSanitizer (the threading tests: primitives, controller, broker and session loop,
# and the end-to-end tests against the plug-in built with it). Every build treats warnings in
# our code as errors.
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

# One optimised build serves the tests, the benchmarks and the package: a Release build with
# Unix Makefiles, packaged and the package checked, then every test run on it.
echo "== Release build (Unix Makefiles), its Debian package and every test"
bash scripts/package.sh build-release
run_ctest build-release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMASCOPE_SANITIZE=address \
  -DLUMASCOPE_BENCH=OFF -DLUMASCOPE_WERROR=ON
# The end-to-end tests expect nothing on the plug-in's standard error: no summary of the
# suppressions used.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest build-asan

echo "== ThreadSanitizer"
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMASCOPE_SANITIZE=thread \
  -DLUMASCOPE_BENCH=OFF -DLUMASCOPE_WERROR=ON \
  -- base_tests picture_tests viewer_tests protocol_tests e2e_tests lumascope lumascope-host
# The end-to-end tests run the TSan build of the plug-in: the bridge between the protocol task
# and the UI thread. Qt and the libraries under it are not instrumented and synchronise in ways
# TSan cannot see, so only calls made from instrumented code are checked.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1 \
  run_ctest build-tsan -L 'base|picture|viewer|protocol|e2e'

echo "== all tests passed"
