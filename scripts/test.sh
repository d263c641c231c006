#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test of both:
# Linux natively, Windows under wine with an Xvfb display for its windows.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh

jobs=$(nproc)
cmake --preset linux
cmake --build --preset linux -j "$jobs"
cmake --preset windows
cmake --build --preset windows -j "$jobs"

ctest --preset linux -j "$jobs"

# The Windows windows need an X display; a private one keeps the user's alone.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export TOMESHIFT_WINEPREFIX=$PWD/build/wineprefix
trap 'kill $xvfb 2>/dev/null || true; WINEPREFIX=$TOMESHIFT_WINEPREFIX wineserver -k >/dev/null 2>&1 || true' EXIT
export DISPLAY=$display
ctest --preset windows

# Packages, desktop files, and the sanitizer and fuzzer runs.
[ ! -x scripts/test-packaging.sh ] || scripts/test-packaging.sh
[ ! -x scripts/test-hardening.sh ] || scripts/test-hardening.sh
