#!/usr/bin/env bash
# Sets up the machine, builds, and runs the three programs on a demo folder
# under ./demo: sync-test-server (the share), fsevent-daemon (local change
# events) and sync-daemon under sync-ui --plain. A file written into the
# watch folder reaches the share and a file put on the share reaches the
# folder; both trees and the log lines are shown, and everything stops by
# itself (no terminal needed).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target sync-daemon sync-ui sync-test-server fsevent-daemon

DEMO=$PWD/demo
# How long each step may take before the demo gives up on it.
STEP_SECONDS=${STEP_SECONDS:-30}
rm -rf "$DEMO"
mkdir -p "$DEMO/watch" "$DEMO/server" "$DEMO/app/db" "$DEMO/app/conf" "$DEMO/app/log"
SERVER=$BUILD_DIR/tools/test-server/sync-test-server
SHARE=$DEMO/server/root/share

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Polls a shell condition every tenth of a second for STEP_SECONDS.
wait_for() {
  local what=$1; shift
  for _ in $(seq $((STEP_SECONDS * 10))); do "$@" && return 0; sleep 0.1; done
  echo "demo: gave up waiting for $what" >&2
  return 1
}

# The test server stands in for the sync server; port 0 picks a free port.
( umask 077; echo "demo:demo-password:demo-session" > "$DEMO/server/users" )
"$SERVER" --root "$DEMO/server/root" --port 0 --users "$DEMO/server/users" \
    --request-log "$DEMO/server/requests.log" > "$DEMO/server/port" &
PIDS+=($!)
wait_for "the server's port" test -s "$DEMO/server/port"
PORT=$(head -n 1 "$DEMO/server/port")

# The event daemon watches the folder the daemon registers.
"$BUILD_DIR/client/fsevent-daemon" --socket "$DEMO/fsevent.sock" 2> "$DEMO/fsevent.log" &
PIDS+=($!)
wait_for "the event daemon's socket" test -S "$DEMO/fsevent.sock"

cat > "$DEMO/app/conf/client.conf" <<CONF
user=demo
session=demo-session
server=127.0.0.1
port=$PORT
watch="$DEMO/watch"
db_loc="$DEMO/app/db"
ui_port=${UI_PORT:-7695}
fsevent_socket="$DEMO/fsevent.sock"
fsevent_retry_ms=500
pull_interval_ms=500
CONF
cat > "$DEMO/app/conf/filter" <<'FILTER'
[Version]
major = 1
minor = 1
[File]
black_ext = "tmp", "swp"
FILTER
# Every component logs up to INFO; the task manager also names each local
# event it is handed.
echo "default_component=6" > "$DEMO/app/log/syncfolder_c.debug"
for c in client_debug sysinfo_mgr syncer_debug worker_debug detector_debug; do
  echo "$c=6" >> "$DEMO/app/log/syncfolder_c.debug"
done
echo "client_task_mgr_debug=7" >> "$DEMO/app/log/syncfolder_c.debug"
LOG=$DEMO/app/log/syncfolder_c.log

echo "Demo tree: $DEMO (server on 127.0.0.1:$PORT)"
LOCAL_FILE=hello-from-the-folder.txt
SHARE_FILE=hello-from-the-share.txt

# The changes, fed to sync-ui as it runs; "quit" stops the daemon in order.
changes() {
  wait_for "the daemon to register with the event daemon" grep -qs "with the event daemon" "$LOG" || true
  echo "demo: writing $LOCAL_FILE into the watch folder" >&2
  echo "written in the folder at $(date -u +%T)" > "$DEMO/watch/$LOCAL_FILE"
  wait_for "$LOCAL_FILE on the share" test -f "$SHARE/$LOCAL_FILE" && echo "demo: $LOCAL_FILE is on the share" >&2
  echo "demo: putting $SHARE_FILE on the share" >&2
  echo "put on the share at $(date -u +%T)" > "$DEMO/server/$SHARE_FILE"
  "$SERVER" put --root "$DEMO/server/root" "/$SHARE_FILE" "$DEMO/server/$SHARE_FILE" > /dev/null
  wait_for "$SHARE_FILE in the watch folder" test -f "$DEMO/watch/$SHARE_FILE" &&
    echo "demo: $SHARE_FILE is in the watch folder" >&2
  echo quit
}

status=0
changes | "$BUILD_DIR/client/sync-ui" --plain "$DEMO/app/conf/client.conf" || status=$?
echo "sync-ui exited with status $status"
for tree in "$DEMO/watch" "$SHARE"; do
  echo "--- $tree"
  (cd "$tree" && find . -path ./.ZevolanWorkingDirectory -prune -o -type f -print | sort | while read -r f; do
     printf '%s: %s\n' "$f" "$(cat "$f")"; done)
done
echo "--- the server's requests (the share's file was never uploaded back)"
cut -f1,3,4 "$DEMO/server/requests.log" | grep -v -e KEEP_ALIVE -e EVT_PULL || true
echo "--- $LOG, the lines about the two files"
grep -e "$LOCAL_FILE" -e "$SHARE_FILE" "$LOG" || true
