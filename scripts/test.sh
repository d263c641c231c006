#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test of both:
# Linux natively, Windows under wine with an Xvfb display for its windows.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Also what test-packaging.sh and test-hardening.sh ask for, so that one
# apt-get update does for all.
scripts/setup.sh build qt test windows wine volumes shares packaging hardening
. scripts/lib/xvfb.sh

# The layout first: it takes a second and needs no build.
scripts/check-format.sh

jobs=$(nproc)
cmake --preset linux
cmake --build --preset linux -j "$jobs"
cmake --preset windows
cmake --build --preset windows -j "$jobs"

ctest --preset linux -j "$jobs"

# The Windows windows need an X display; a private one keeps the user's alone.
export TOMESHIFT_WINEPREFIX=$PWD/build/wineprefix
trap 'WINEPREFIX=$TOMESHIFT_WINEPREFIX wineserver -k >/dev/null 2>&1 || true' EXIT
xvfb_start 1280x1024x24
ctest --preset windows

# Packages, desktop files, and the sanitizer and fuzzer runs.
scripts/test-packaging.sh
scripts/test-hardening.sh
