#!/usr/bin/env bash
# Installs sync-daemon and sync-ui for the current user, with the systemd
# user unit that runs "sync-ui --plain" and a starting configuration:
#   ~/.local/bin/sync-daemon, ~/.local/bin/sync-ui
#   ~/.config/systemd/user/sync-ui.service
#   ~/.config/syncfolder/client.conf        (kept when present)
#   ~/.local/share/syncfolder/conf/filter   (kept when present)
# Builds the programs first when the build folder lacks them. With
# --no-systemctl the unit is copied but systemd is not told.
set -euo pipefail
cd "$(dirname "$0")/.."

tell_systemd=yes
for arg in "$@"; do
  case "$arg" in
    --no-systemctl) tell_systemd=no ;;
    *) echo "usage: $0 [--no-systemctl]" >&2; exit 2 ;;
  esac
done

BUILD_DIR=${BUILD_DIR:-build}
BIN_DIR=$HOME/.local/bin
CONFIG_HOME=${XDG_CONFIG_HOME:-$HOME/.config}
APP_CONF=$CONFIG_HOME/syncfolder
APP_DATA=${XDG_DATA_HOME:-$HOME/.local/share}/syncfolder
UNIT_DIR=$CONFIG_HOME/systemd/user

if [ ! -x "$BUILD_DIR/client/sync-daemon" ] || [ ! -x "$BUILD_DIR/client/sync-ui" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target sync-daemon sync-ui
fi

# sync-ui runs the sync-daemon it finds beside itself.
install -D -m 0755 "$BUILD_DIR/client/sync-daemon" "$BIN_DIR/sync-daemon"
install -D -m 0755 "$BUILD_DIR/client/sync-ui" "$BIN_DIR/sync-ui"
install -D -m 0644 tools/sync-ui/sync-ui.service "$UNIT_DIR/sync-ui.service"
mkdir -p "$APP_DATA/db" "$APP_DATA/log"

# The configuration holds the password and the session: only its owner
# reads it.
if [ ! -e "$APP_CONF/client.conf" ]; then
  mkdir -p "$APP_CONF"
  ( umask 077; cat > "$APP_CONF/client.conf" <<CONF
# Fill in the account and the server, then start the service:
#   systemctl --user enable --now sync-ui.service
user=""
password=""
session=""
server=""
port=0
watch="$HOME/Sync"
db_loc="$APP_DATA/db"
ui_port=7695
CONF
  )
fi

if [ ! -e "$APP_DATA/conf/filter" ]; then
  mkdir -p "$APP_DATA/conf"
  cat > "$APP_DATA/conf/filter" <<'FILTER'
[Version]
major = 1
minor = 1
[File]
black_ext = "tmp", "swp", "part"
FILTER
fi

if [ "$tell_systemd" = yes ] && command -v systemctl >/dev/null; then
  systemctl --user daemon-reload
fi

cat <<DONE
Installed sync-daemon and sync-ui in $BIN_DIR and the unit sync-ui.service.
Next:
  edit $APP_CONF/client.conf (account, server, watch folder)
  systemctl --user enable --now sync-ui.service
  journalctl --user -u sync-ui.service -f      # what it does
DONE
