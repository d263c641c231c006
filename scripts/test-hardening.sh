#!/usr/bin/env bash
# The hardening runs: the libFuzzer targets over the header reader and the
# name builder, and over the journal reader and the undo's plan, for a
# bounded time each, then the core's tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the filing tests and
# whole drops of tomeshift-file under ThreadSanitizer.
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

# Each fuzzer adds what it finds to its first corpus folder: a copy, so the
# committed seeds stay as they are. Its scratch files go there too.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fuzz NAME WHAT SEEDS MAX_LEN: runs build/fuzz/fuzz/NAME for its time.
fuzz() {
  local name=$1 what=$2 seeds=$3 max_len=$4
  mkdir -p "$work/$name/corpus" "$work/$name/tmp"
  cp "$seeds"/* "$work/$name/corpus/"
  echo "Fuzzing $what for ${seconds}s"
  if ! TMPDIR="$work/$name/tmp" "build/fuzz/fuzz/$name" -max_total_time="$seconds" -seed="$seed" \
      -timeout=10 -max_len="$max_len" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$name/" "$work/$name/corpus" > "$work/$name/fuzz.log" 2>&1; then
    tail -n 60 "$work/$name/fuzz.log"
    mkdir -p build/fuzz/artifacts
    cp "$work/$name"/crash-* "$work/$name"/timeout-* "$work/$name"/oom-* "$work/$name"/leak-* \
      build/fuzz/artifacts/ 2>/dev/null || true
    echo "The fuzzer $name found a failing input; kept in build/fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' \
    "$work/$name/fuzz.log"
}
fuzz tomeshift_fuzz "the header reader and the name builder" fuzz/corpus 8192
fuzz tomeshift_journal_fuzz "the journal reader and the undo's plan" fuzz/journal-corpus 16384

cmake --preset linux-asan
cmake --build --preset linux-asan -j "$jobs"
ctest --preset linux-asan -j "$jobs"

# ThreadSanitizer: the filing tests, then whole drops through every stage's
# thread. A race ends the program with exit 66. Qt is not built with it, so
# the window's tests see Qt's own threads race: they stay out.
cmake --preset linux-tsan
cmake --build --preset linux-tsan -j "$jobs" --target filing_test filing_model_test \
  filing_faults_test filing_hostile_test tomeshift-file
ctest --preset linux-tsan -R filing -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
file_exe=$PWD/build/linux-tsan/shell/tomeshift-file
# Its settings stay out of the user's.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_CONFIG_HOME"

# Books changed in the last 2 s are waited for: these are an hour old.
make_books() {
  rm -rf "$work/in" "$work/lib"
  mkdir "$work/in"
  local i
  for ((i = 1; i <= $1; i++)); do
    printf '<?xml version="1.0" encoding="utf-8"?><FictionBook><description><title-info><author><first-name>A</first-name><last-name>B</last-name></author><book-title>T %d</book-title></title-info></description><body><p>x</p></body></FictionBook>' \
      "$i" >"$work/in/b$i.fb2"
  done
  touch -d '1 hour ago' "$work"/in/*.fb2
}
filed_count() { find "$work/lib" -name '*.fb2' | wc -l; }
drop_failed() {
  echo "tomeshift-file under ThreadSanitizer: $1" >&2
  tail -n 200 "$work/err" >&2
  exit 1
}
tsan_drop() {
  local books=$1
  shift
  make_books "$books"
  local rc=0
  "$file_exe" --library "$work/lib/" "$@" "$work/in" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 0 ] || drop_failed "drop of $books books ${*:-plain}: exit $rc"
  [ "$(filed_count)" -eq "$books" ] || drop_failed "drop ${*:-plain}: $(filed_count) of $books books filed"
}

echo "Drops of tomeshift-file under ThreadSanitizer"
tsan_drop 300
tsan_drop 300 --delete-original
[ -z "$(find "$work/in" -name '*.fb2')" ] || drop_failed "--delete-original left originals behind"

# Stopped with SIGINT once the first line is out. The lines fill more than a
# pipe holds, so the drop cannot end before the signal does.
make_books 2000
mkfifo "$work/lines"
"$file_exe" --library "$work/lib/" "$work/in" >"$work/lines" 2>"$work/err" &
file_pid=$!
exec 3<"$work/lines"
read -r _ <&3 || true
kill -INT "$file_pid" 2>/dev/null || true
cat <&3 >/dev/null
exec 3<&-
rc=0
wait "$file_pid" || rc=$?
[ "$rc" -eq 130 ] || drop_failed "drop stopped with SIGINT: exit $rc, not 130"
told=$(grep -o 'stopped after [0-9]*' "$work/err" | grep -o '[0-9]*$' || true)
[ "$told" = "$(filed_count)" ] ||
  drop_failed "drop stopped with SIGINT: says '${told}' filed, the library holds $(filed_count)"
unreached=$(find "$work/in" -name 'b*.fb2' | wc -l)
[ $(($(filed_count) + unreached)) -eq 2000 ] ||
  drop_failed "drop stopped with SIGINT: $(filed_count) filed, $unreached under their own names, of 2000"
echo "ThreadSanitizer: no race in the filing tests or the drops"
