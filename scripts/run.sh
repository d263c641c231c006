#!/usr/bin/env bash
# Installs what is missing, builds the Linux program and starts it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh cmake ninja-build g++ pkg-config googletest libgtest-dev qt6-base-dev \
  qt6-qpa-plugins libgl-dev
cmake --preset linux
cmake --build --preset linux -j "$(nproc)" --target tomeshift tomeshift-file
exec build/linux/shell/tomeshift
