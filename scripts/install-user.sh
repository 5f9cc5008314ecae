#!/usr/bin/env bash
# Installs the client for the current user, with the systemd user unit that
# runs "sync-ui --plain":
#   ~/.local/bin/sync-daemon, ~/.local/bin/sync-ui, ~/.local/bin/fsevent-daemon
#   ~/.config/systemd/user/sync-ui.service
#   ~/.config/syncfolder/client.conf        (by "sync-ui setup"; kept when present)
#   ~/.local/share/syncfolder/conf/filter   (kept when present)
# Builds the programs first when the build folder lacks them. Without a
# configuration it runs "sync-ui setup", which signs in (its questions are
# read from standard input when that is not a terminal; --no-setup skips
# it). With --no-systemctl the unit is copied but systemd is not told; a
# machine without a user service manager (no user bus) is told about, not
# an error.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<USAGE
usage: $0 [--no-systemctl] [--no-setup] [--help]
Installs sync-daemon, sync-ui and fsevent-daemon in ~/.local/bin, the systemd user
unit sync-ui.service, and, when there is no configuration yet, runs "sync-ui setup"
to sign in and write ~/.config/syncfolder/client.conf.
  --no-systemctl  copy the unit but do not tell systemd
  --no-setup      do not run sync-ui setup
USAGE
}

tell_systemd=yes
run_setup=yes
for arg in "$@"; do
  case "$arg" in
    --no-systemctl) tell_systemd=no ;;
    --no-setup) run_setup=no ;;
    --help|-h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

BUILD_DIR=${BUILD_DIR:-build}
BIN_DIR=$HOME/.local/bin
CONFIG_HOME=${XDG_CONFIG_HOME:-$HOME/.config}
APP_CONF=$CONFIG_HOME/syncfolder
APP_DATA=${XDG_DATA_HOME:-$HOME/.local/share}/syncfolder
UNIT_DIR=$CONFIG_HOME/systemd/user
CONF=$APP_CONF/client.conf

if [ ! -x "$BUILD_DIR/client/sync-daemon" ] || [ ! -x "$BUILD_DIR/client/sync-ui" ] ||
   [ ! -x "$BUILD_DIR/client/fsevent-daemon" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target sync-daemon sync-ui fsevent-daemon
fi

# sync-ui runs the sync-daemon and the fsevent-daemon it finds beside itself.
for program in sync-daemon sync-ui fsevent-daemon; do
  install -D -m 0755 "$BUILD_DIR/client/$program" "$BIN_DIR/$program"
done
install -D -m 0644 tools/sync-ui/sync-ui.service "$UNIT_DIR/sync-ui.service"
mkdir -p "$APP_DATA/db" "$APP_DATA/log"
chmod 0700 "$APP_DATA/db" "$APP_DATA/log"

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

configured=yes
if [ ! -e "$CONF" ]; then
  configured=no
  if [ "$run_setup" = yes ]; then
    echo "Signing in (sync-ui setup):"
    if "$BIN_DIR/sync-ui" setup --db-folder "$APP_DATA/db" "$CONF"; then
      configured=yes
    else
      echo "Setup did not finish; nothing was written. Run it again when ready:" >&2
    fi
  fi
fi

systemd_note=""
if [ "$tell_systemd" = yes ]; then
  if ! command -v systemctl >/dev/null; then
    systemd_note="systemctl is not installed: run sync-ui yourself (below)."
  elif ! systemctl --user daemon-reload 2>/dev/null; then
    systemd_note="No user service manager could be reached (no user bus, e.g. over ssh or in a container): the unit is installed; once you are logged in to a session with one, run: systemctl --user daemon-reload"
  fi
fi

echo "Installed sync-daemon, sync-ui and fsevent-daemon in $BIN_DIR and the unit sync-ui.service."
if [ -n "$systemd_note" ]; then echo "$systemd_note"; fi
echo "Next:"
if [ "$configured" = no ]; then
  echo "  $BIN_DIR/sync-ui setup $CONF          # sign in and write the configuration"
fi
cat <<DONE
  $BIN_DIR/sync-ui $CONF                # run it on this terminal (q quits), or as a service:
  systemctl --user enable --now sync-ui.service
  journalctl --user -u sync-ui.service -f      # what it does
  systemctl --user stop sync-ui.service        # stop it
DONE
