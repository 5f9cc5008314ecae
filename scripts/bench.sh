#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them. Each prints
# its own report; the figures it measured beside a peer in the same run come
# last, gathered into one table with their ratio and goal.
#
# Arguments of a benchmark come from <NAME>_ARGS, e.g.
#   COMMIT_BENCH_ARGS="5000 20000" CHANNEL_BENCH_ARGS=256M scripts/bench.sh
# BENCHES lists the ones to run (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-2}
BENCHES=${BENCHES:-"commit_bench file_list_bench rsync_bench channel_bench upload_bench detect_latency_bench"}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $BENCHES

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
for bench in $BENCHES; do
  args_name="$(echo "$bench" | tr '[:lower:]' '[:upper:]')_ARGS"
  echo "== $bench ${!args_name:-}"
  # shellcheck disable=SC2086
  "$BUILD_DIR/bench/$bench" ${!args_name:-} | tee -a "$figures" | sed '/^FIGURE|/d'
done

echo
echo "Figures beside their peers (ratio: how many times the peer does better)"
grep '^FIGURE|' "$figures" | awk -F'|' '
  BEGIN { printf "%-46s  %-18s  %-50s  %-6s  %-28s  %s\n", "figure", "ours", "peer, same run", "ratio", "goal", "" }
  { printf "%-46s  %-18s  %-50s  %-6s  %-28s  %s\n", $2, $3, $4, $5, $6, $7 }'
