#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
#
#   scripts/run-tests.sh [address|thread]
#
# With a sanitizer choice the suite is built into its own folder
# (build-asan: address and undefined behaviour; build-tsan: threads) and
# runs under it; any report fails the test that produced it, a report of a
# program the test started included. The tests' waits for those programs
# grow by SYNC_TEST_WAIT_SCALE (2 or 3 here), since they run slower.
set -euo pipefail
cd "$(dirname "$0")/.."

SANITIZER=${1:-${SYNC_SANITIZER:-}}
CMAKE_OPTIONS=()
case "$SANITIZER" in
  "")
    BUILD_DIR=${BUILD_DIR:-build} ;;
  address|asan|address+undefined)
    BUILD_DIR=${BUILD_DIR:-build-asan}
    CMAKE_OPTIONS+=(-DSYNC_SANITIZE=ON -DSYNC_TSAN=OFF)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export SYNC_TEST_WAIT_SCALE=${SYNC_TEST_WAIT_SCALE:-2} ;;
  thread|tsan)
    BUILD_DIR=${BUILD_DIR:-build-tsan}
    CMAKE_OPTIONS+=(-DSYNC_TSAN=ON -DSYNC_SANITIZE=OFF)
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    export SYNC_TEST_WAIT_SCALE=${SYNC_TEST_WAIT_SCALE:-3} ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2 ;;
esac

scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CMAKE_OPTIONS[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure
