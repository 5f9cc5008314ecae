#!/usr/bin/env bash
# Runs the fuzz targets one after the other (one core), each for SECONDS
# (default 60), built with clang, libFuzzer and the address and
# undefined-behaviour sanitizers in their own build folder.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (TARGET: e.g. filter_file)
#
# Each target starts from its seeds (written fresh by the project's
# writers) and fuzz/corpus/TARGET/, and keeps what it learns in
# FUZZ_WORK_DIR/TARGET/corpus for the next run. An input that crashes,
# leaks or hangs is saved as fuzz/corpus/TARGET/crash-* (replayed by the
# normal suite from then on); the script then exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
WORK_DIR=${FUZZ_WORK_DIR:-$BUILD_DIR/fuzz-work}
# Inputs larger than this are not tried: every reader works in pieces of
# at most a few blocks, so longer inputs only slow the search.
MAX_LEN=${FUZZ_MAX_LEN:-65536}

scripts/setup.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSYNC_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target fuzz-targets

if [ $# -gt 0 ]; then
  TARGETS=("$@")
else
  mapfile -t TARGETS < <(sed -n 's/^sync_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=0
summary=()
for target in "${TARGETS[@]}"; do
  program=$BUILD_DIR/fuzz/${target}_fuzz
  work=$WORK_DIR/$target
  mkdir -p "$work/corpus" "$work/crashes" "$work/tmp"
  SYNC_FUZZ_WRITE_SEEDS=$work/corpus "$program" >/dev/null 2>&1
  echo "=== $target: ${SECONDS_EACH}s"
  status=0
  # Standard output (the daemon's log lines) is closed; libFuzzer reports on
  # standard error.
  TMPDIR=$work/tmp "$program" -max_total_time="$SECONDS_EACH" -max_len="$MAX_LEN" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/crashes/" \
      "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1 || status=$?
  rm -rf "$work/tmp"/*
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|NEW|REDUCE|pulse)' "$work/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  crashes=0
  for artifact in "$work/crashes"/*; do
    [ -e "$artifact" ] || continue
    name=$(basename "$artifact")
    cp "$artifact" "fuzz/corpus/$target/$name"
    echo "  saved fuzz/corpus/$target/$name"
    rm -f "$artifact"
    crashes=$((crashes + 1))
  done
  if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    echo "  $target stopped with status $status; see $work/log"
    crashes=1
  fi
  [ "$crashes" -eq 0 ] || { found=1; tail -n 40 "$work/log"; }
  summary+=("$(printf '%-16s %12s execs  cov %6s  ft %6s  corpus %6s  crashes %s' \
      "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$crashes")")
done

echo
echo "=== summary (${SECONDS_EACH}s per target)"
printf '%s\n' "${summary[@]}"
exit "$found"
