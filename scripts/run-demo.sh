#!/usr/bin/env bash
# Sets up the machine, builds, and runs sync-daemon on a demo configuration
# under ./demo, then stops it cleanly and shows what it logged.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target sync-daemon sync-ui sync-test-server

DEMO=$PWD/demo
RUN_SECONDS=${RUN_SECONDS:-5}
rm -rf "$DEMO"
mkdir -p "$DEMO/watch" "$DEMO/server" "$DEMO/app/db" "$DEMO/app/conf" "$DEMO/app/log"

# The test server stands in for the sync server; port 0 picks a free port.
( umask 077; echo "demo:demo-password:demo-session" > "$DEMO/server/users" )
"$BUILD_DIR/tools/test-server/sync-test-server" --root "$DEMO/server/share" --port 0 \
    --users "$DEMO/server/users" > "$DEMO/server/port" &
SERVER_PID=$!
trap 'kill $SERVER_PID 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$DEMO/server/port" ] && break; sleep 0.1; done
PORT=$(head -n 1 "$DEMO/server/port")

cat > "$DEMO/app/conf/client.conf" <<CONF
user=demo
session=demo-session
server=127.0.0.1
port=$PORT
watch="$DEMO/watch"
db_loc="$DEMO/app/db"
ui_port=${UI_PORT:-7695}
CONF
cat > "$DEMO/app/conf/filter" <<'FILTER'
[Version]
major = 1
minor = 1
[File]
black_ext = ".tmp", ".swp"
FILTER
# Every component logs up to INFO.
echo "default_component=6" > "$DEMO/app/log/syncfolder_c.debug"
for c in client_debug client_task_mgr_debug sysinfo_mgr syncer_debug worker_debug; do
  echo "$c=6" >> "$DEMO/app/log/syncfolder_c.debug"
done

echo "Demo tree: $DEMO (server on 127.0.0.1:$PORT)"
# sync-ui starts the daemon and shows its reports; "quit" stops it in order.
status=0
{ sleep "$RUN_SECONDS"; echo quit; } | "$BUILD_DIR/client/sync-ui" --plain "$DEMO/app/conf/client.conf" || status=$?
echo "sync-ui exited with status $status"
echo "--- $DEMO/app/log/syncfolder_c.log"
cat "$DEMO/app/log/syncfolder_c.log"
