#!/usr/bin/env bash
# The kill -9 torture run: the test server, the event daemon and
# sync-daemon on a tree that keeps changing on both sides, the daemon (and
# now and then the server) killed with SIGKILL at random moments and
# restarted; then both trees must be equal, no file torn, the working
# directory empty and the databases sound.
#
#   scripts/torture.sh [ROUNDS]          (default 200)
#
# Environment: TORTURE_SEED replays a run's random choices (the output
# prints the seed of the run and of each round); TORTURE_LOCAL=0 changes
# the share only; TORTURE_LOG=FILE keeps the daemon's log. The suite runs
# the same test with a few rounds.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-200}
BUILD_DIR=${BUILD_DIR:-build}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target torture_test sync-daemon sync-test-server fsevent-daemon >/dev/null

# The settle period grows with the run: every round can leave work behind.
export TORTURE_ROUNDS=$ROUNDS
export TORTURE_SETTLE_MS=${TORTURE_SETTLE_MS:-$((60000 + ROUNDS * 500))}
status=0
"$BUILD_DIR/tests/torture_test" --gtest_filter='Torture.*' | grep -v '^\(Dec\|Jan\|Feb\|Mar\|Apr\|May\|Jun\|Jul\|Aug\|Sep\|Oct\|Nov\) ' \
    || status=$?
exit "$status"
