#!/usr/bin/env bash
# The hardening runs: the libFuzzer target over the header reader and the
# name builder for a bounded time, then the core's tests under
# AddressSanitizer and UndefinedBehaviorSanitizer.
# FUZZ_SECONDS sets the fuzzing time (default 60), FUZZ_SEED its seed (default 1,
# so a run can be repeated; set 0 for a new one each time).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The sanitizer build runs every Linux test.
scripts/setup.sh build qt test volumes hardening

jobs=$(nproc)
seconds=${FUZZ_SECONDS:-60}
seed=${FUZZ_SEED:-1}

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"

# The fuzzer adds what it finds to its first corpus folder: a copy, so the
# committed seeds stay as they are. Its scratch files go there too.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
cp fuzz/corpus/* "$work/corpus/"
echo "Fuzzing the header reader and the name builder for ${seconds}s"
if ! TMPDIR="$work/tmp" build/fuzz/fuzz/tomeshift_fuzz -max_total_time="$seconds" -seed="$seed" -timeout=10 \
    -max_len=8192 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" > "$work/fuzz.log" 2>&1; then
  tail -n 60 "$work/fuzz.log"
  mkdir -p build/fuzz/artifacts
  cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* build/fuzz/artifacts/ 2>/dev/null || true
  echo "The fuzzer found a failing input; kept in build/fuzz/artifacts/" >&2
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' \
  "$work/fuzz.log"

cmake --preset linux-asan
cmake --build --preset linux-asan -j "$jobs"
ctest --preset linux-asan -j "$jobs"
