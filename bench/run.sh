#!/usr/bin/env bash
# The performance benchmark: builds what it needs, makes synthetic libraries in
# a temporary folder, times the census, filing and the header reader against
# the system's own tools and filing against the floor (bench/floor.c), prints
# the table and writes docs/performance.md.
# Not a test: nothing here runs in the test command or in CI.
#   bench/run.sh [--wine] [--sizes 10000,100000,1000000] [--runs 5] [--books 2000]
#                [--drops large,small] [--filing-rounds 20] [--tmp DIR] [--no-write]
# --sizes "" leaves the census out; --no-write prints the page instead.
# --wine also times the Windows build's census under wine (10000 and 100000 files).
#   bench/run.sh --window [--books ...] [--wine-books ...] [--runs 3]
# times a drop through the real windows instead (bench/window_drop.py).
#   bench/run.sh --window-close [--books 40000] [--runs 3] [--no-wine] ...
# closes the real windows during a long drop instead (bench/window_close.py).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Peak memory is read with /usr/bin/time, system calls counted with strace;
# the windows' benchmarks run on a private Xvfb, the X11 close goes through
# libX11.
scripts/setup.sh build qt bench

cmake --preset linux >/dev/null
cmake --build --preset linux --target tomeshift-file
# Same sources and build type as the linux preset, with the benchmark's
# programs and without the tests.
cmake --preset bench >/dev/null
cmake --build --preset bench
bench_exe=build/bench/bench/tomeshift-bench

if [ "${1:-}" = --window ]; then
  shift
  cmake --build --preset linux --target tomeshift_drop_demo
  # The Win32 window under wine needs an X display: a private one.
  . scripts/lib/xvfb.sh
  xvfb_start 1280x1024x24
  python3 bench/window_drop.py --write docs/performance.md "$@"
  exit
fi
if [ "${1:-}" = --window-close ]; then
  shift
  cmake --build --preset linux --target tomeshift_drop_demo
  if [[ " $* " != *" --no-wine "* ]]; then
    scripts/setup.sh windows wine
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target tomeshift_drop_demo
  fi
  . scripts/lib/xvfb.sh
  xvfb_start 1280x1024x24
  python3 bench/window_close.py --write docs/performance.md "$@"
  exit
fi
wine_args=()
if [ "${1:-}" = --wine ]; then
  shift
  cmake --preset bench-windows >/dev/null
  cmake --build --preset bench-windows
  wine_args=(--wine-bench build/bench-windows/bench/tomeshift-bench.exe)
fi

exec python3 bench/bench.py --tomeshift-file build/linux/shell/tomeshift-file \
  --tomeshift-bench "$bench_exe" --floor "$(dirname "$bench_exe")/tomeshift-floor" \
  "${wine_args[@]}" "$@"
