#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (run as root, or with sudo available):
#   scripts/setup.sh run   - install what is missing, build, start Veltra
#   scripts/setup.sh test  - install what is missing, build, run every test
# Both are idempotent: nothing is installed or rebuilt when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-run}; shift || true

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# 1. Debian packages.
mapfile -t wanted < <(grep -vE '^\s*(#|$)' scripts/apt-packages.txt)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from another distribution of Node.js; Debian's packages only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# 2. npm packages (pinned by package-lock.json), reinstalled only when the lock file changed.
if [ -f npm/package-lock.json ]; then
  stamp=npm/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s npm/package-lock.json "$stamp"; then
    echo "[setup] installing npm packages"
    (cd npm && npm ci --no-audit --no-fund --loglevel=error)
    cp npm/package-lock.json "$stamp"
  fi
fi

# 3. Build.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/veltra-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$jobs"

# 4. The desktop entry (application menus and launchers find Veltra through it).
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
entry="$apps/com.veltra.app.desktop"
wanted_entry="[Desktop Entry]
Type=Application
Name=Veltra
Comment=Autonomous AI assistant with desktop control
Exec=$root/build/veltra
Icon=$root/build/ui/icon.svg
Terminal=false
Categories=Utility;
StartupWMClass=veltra"
if [ ! -f "$entry" ] || [ "$(cat "$entry")" != "$wanted_entry" ]; then
  mkdir -p "$apps"
  printf '%s\n' "$wanted_entry" > "$entry"
fi

case "$mode" in
  run)
    exec build/veltra "$@"
    ;;
  test)
    cd build
    ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
    ;;
  build) ;;
  *) echo "usage: scripts/setup.sh run|test|build" >&2; exit 2 ;;
esac
