#!/usr/bin/env bash
# Installs what is missing, builds the Linux program and starts it. Without a
# display it shows the filing on example books instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh build qt

build=build/linux
[ -f "$build/CMakeCache.txt" ] || cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target tomeshift tomeshift-file >/dev/null

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/shell/tomeshift"
fi

echo "No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set): here is what Tomeshift does, on example books."
exec scripts/demo.sh "$build/shell/tomeshift-file"
