#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them. Each prints
# its own report; the figures it measured beside a peer in the same run come
# last, gathered into one table with their ratio and goal.
#
# Arguments of a benchmark come from <NAME>_ARGS, e.g.
#   COMMIT_BENCH_ARGS="5000 20000" CHANNEL_BENCH_ARGS=256M scripts/bench.sh
# BENCHES lists the ones to run (default: every one built here, among them
# those that other branches add when they are present). Without arguments
# each runs at the sizes of its goals: the daemon benchmarks then take a
# long while (download_bench 10000 files and 1 GiB, delta_bench 256 MiB,
# idle_bench 100,000 files and a minute, names_bench 30,000 files twice;
# NAMES_BENCH_ARGS=3000 is a quick look). wan_bench runs at a 20 ms round
# trip; WAN_RTTS="2 20 80" adds the others to show how it scales.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-release}
JOBS=${JOBS:-2}
ALL_BENCHES="download_bench upload_sync_bench wan_bench delta_bench idle_bench channel_bench commit_bench rescan_bench
  file_list_bench detect_latency_bench rsync_bench upload_bench names_bench"
if [ -z "${BENCHES:-}" ]; then
  BENCHES=""
  for bench in $ALL_BENCHES; do
    if [ -f "bench/$bench.cpp" ] || [ -d "bench/$bench" ]; then BENCHES="$BENCHES $bench"; fi
  done
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $BENCHES

failed=""
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
for bench in $BENCHES; do
  args_name="$(echo "$bench" | tr '[:lower:]' '[:upper:]')_ARGS"
  echo "== $bench ${!args_name:-}"
  # shellcheck disable=SC2086
  if ! "$BUILD_DIR/bench/$bench" ${!args_name:-} | tee -a "$figures" | sed '/^FIGURE|/d'; then
    echo "$bench failed" >&2
    failed="$failed $bench"
  fi
done

echo
echo "Figures beside their peers (ratio: how many times the peer does better)"
grep '^FIGURE|' "$figures" | awk -F'|' '
  BEGIN { printf "%-46s  %-18s  %-50s  %-6s  %-28s  %s\n", "figure", "ours", "peer, same run", "ratio", "goal", "" }
  { printf "%-46s  %-18s  %-50s  %-6s  %-28s  %s\n", $2, $3, $4, $5, $6, $7 }'
echo "load: $(uptime)"
if [ -n "$failed" ]; then
  echo "failed:$failed" >&2
  exit 1
fi
