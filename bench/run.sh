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
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Peak memory is read with /usr/bin/time.
[ -x /usr/bin/time ] || { apt-get update && apt-get install -y time; }

cmake --preset linux >/dev/null
cmake --build --preset linux --target tomeshift-file
if grep -Eq '^[[:space:]]*add_subdirectory\(bench( EXCLUDE_FROM_ALL)?\)' CMakeLists.txt; then
  cmake --build --preset linux --target tomeshift-bench tomeshift-floor
  bench_exe=build/linux/bench/tomeshift-bench
else
  # Same sources and build type as the linux preset, in a tree of its own.
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOMESHIFT_TESTS=OFF \
    -DCMAKE_PROJECT_Tomeshift_INCLUDE="$PWD/bench/project_include.cmake" >/dev/null
  cmake --build build/bench --target tomeshift-bench tomeshift-floor
  bench_exe=build/bench/bench/tomeshift-bench
fi

[ "${1:-}" != --window ] || { shift; exec python3 bench/window_drop.py --write docs/performance.md "$@"; }
wine_args=()
if [ "${1:-}" = --wine ]; then
  shift
  cmake -S . -B build/bench-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOMESHIFT_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_PROJECT_Tomeshift_INCLUDE="$PWD/bench/project_include.cmake" >/dev/null
  cmake --build build/bench-windows --target tomeshift-bench
  wine_args=(--wine-bench build/bench-windows/bench/tomeshift-bench.exe)
fi

exec python3 bench/bench.py --tomeshift-file build/linux/shell/tomeshift-file \
  --tomeshift-bench "$bench_exe" --floor "$(dirname "$bench_exe")/tomeshift-floor" \
  "${wine_args[@]}" "$@"
