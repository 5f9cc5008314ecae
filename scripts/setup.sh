#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the tools and the
# benchmarks need. Safe to run again: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libssl-dev libsqlite3-dev librsync-dev libjsoncpp-dev libutf8proc-dev
  libgtest-dev libncurses-dev
  rdiff rsync sqlite3 tmux
  tinyproxy
  openssl
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes.
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
