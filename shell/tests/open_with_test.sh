#!/usr/bin/env bash
# Books opened through the desktop entry, as a file manager opens them: the
# first start files them in its own window; later starts, by the entry's
# Exec line and by gio launch, hand theirs to that window and end at once.
# A second window leaves the first the name, and takes it over once the
# first ends; without a runtime folder the socket lies in a private one.
# A private home, configuration, runtime folder and library; Qt offscreen.
#   open_with_test.sh PROGRAM_DIR SOURCE_DIR
set -euo pipefail
bindir=$(cd "$1" && pwd)
desktop=$2/packaging/linux/org.marrowdale.tomeshift.desktop
sandbox=$(mktemp -d)
first=""
windows=()
cleanup() {
  [ -z "$first" ] || kill "$first" 2>/dev/null || true
  [ -z "$first" ] || wait "$first" 2>/dev/null || true
  local window
  for window in "${windows[@]}"; do kill "$window" 2>/dev/null || true; done
  # A start that failed to hand over keeps a window of its own open: the
  # programs this test started are the ones named with its books.
  local pid
  for pid in $(pgrep -f -- "$sandbox/books/" || true); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$sandbox"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$sandbox/first.log" 2>/dev/null || true
  exit 1
}

mkdir -p "$sandbox/home" "$sandbox/config/Marrowdale" "$sandbox/run" "$sandbox/books"
chmod 700 "$sandbox/run"
printf '[General]\nPath=%s/library/\n' "$sandbox" > "$sandbox/config/Marrowdale/Shelvorn.conf"
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/run
export QT_QPA_PLATFORM=offscreen PATH=$bindir:$PATH
unset DISPLAY WAYLAND_DISPLAY

book() {  # NAME LAST TITLE
  printf '<FictionBook><description><title-info><author><last-name>%s</last-name></author>' "$2" \
    > "$sandbox/books/$1"
  printf '<book-title>%s</book-title></title-info></description></FictionBook>' "$3" \
    >> "$sandbox/books/$1"
  # Settled: a book modified moments ago is left alone as perhaps still being written.
  touch -d '1 hour ago' "$sandbox/books/$1"
}
book "one book.fb2" Fenwood Quiet
book two.fb2 Orm Second
book three.fb2 Vale Third
# A name that is not UTF-8 crosses the handover as the bytes it is.
book $'four\xff.fb2' Ash Fourth
book five.fb2 Birch Fifth

# The Exec line as the file manager expands it: %F becomes the files.
line=$(sed -n 's/^Exec=//p' "$desktop")
[[ $line == *" %F" ]] || fail "the desktop entry's Exec '$line' takes no files"
read -ra exec_line <<<"${line% %F}"
filed() {  # FOLDER NAME: waits until the library holds the copy
  for _ in $(seq 200); do
    [ -f "$sandbox/library/$1/ $2" ] && return 0
    sleep 0.1
  done
  return 1
}

"${exec_line[@]}" "$sandbox/books/one book.fb2" > "$sandbox/first.log" 2>&1 &
first=$!
filed "Fenwood _" "Fenwood _. Quiet.fb2" || fail "the book it was started with was not filed"
[ -S "$sandbox/run/tomeshift" ] || fail "the window takes no handovers: no socket"
[ "$(stat -c %a "$sandbox/run/tomeshift")" = 700 ] || fail "the socket is open to other users"

# gio launch runs the entry itself; the start it makes ends once handed over.
gio launch "$desktop" "$sandbox/books/two.fb2" "$sandbox/books/three.fb2" ||
  fail "gio launch failed"
filed "Orm _" "Orm _. Second.fb2" || fail "a book handed over by gio launch was not filed"
filed "Vale _" "Vale _. Third.fb2" || fail "the second book of a handover was not filed"

rc=0
timeout 20 "${exec_line[@]}" "$sandbox/books/"$'four\xff.fb2' > "$sandbox/later.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$sandbox/later.log"; fail "a later start did not end at once ($rc)"; }
filed "Ash _" "Ash _. Fourth.fb2" || fail "a book handed over by the Exec line was not filed"
# A relative path means this start's folder, not the window's.
(cd "$sandbox/books" && timeout 20 "${exec_line[@]}" five.fb2) > "$sandbox/later.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$sandbox/later.log"; fail "a start with a relative path did not end ($rc)"; }
filed "Birch _" "Birch _. Fifth.fb2" || fail "a book handed over by a relative path was not filed"
kill -0 "$first" 2>/dev/null || fail "the first window ended"

# Handed over, renamed where they lie, and nothing filed twice.
[ "$(find "$sandbox/library" -type f | wc -l)" -eq 5 ] || fail "the library holds other than 5 files"
[ -f "$sandbox/books/Orm _. Second.fb2" ] || fail "the handed book was not renamed"

# A window started while another holds the name leaves it be: ended, it
# leaves the first still answering.
socket_id() { stat -c %i "$1/tomeshift" 2>/dev/null || echo none; }
held=$(socket_id "$sandbox/run")
"${exec_line[@]}" > "$sandbox/second.log" 2>&1 &
windows+=($!)
sleep 3
[ "$(socket_id "$sandbox/run")" = "$held" ] || fail "a second window took the name"
kill "${windows[-1]}"
wait "${windows[-1]}" 2>/dev/null || true
later() {  # FILE FOLDER NAME: a later start hands the book over and ends
  local rc=0
  timeout 20 "${exec_line[@]}" "$sandbox/books/$1" > "$sandbox/later.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { cat "$sandbox/later.log"; fail "a later start with $1 did not end ($rc)"; }
  filed "$2" "$3" || fail "$1, handed over, was not filed"
}
book six.fb2 Cole Sixth
later six.fb2 "Cole _" "Cole _. Sixth.fb2"

# Once the window holding the name ends, one still open takes it over.
"${exec_line[@]}" > "$sandbox/third.log" 2>&1 &
windows+=($!)
sleep 3
kill "$first"
wait "$first" 2>/dev/null || true
first=""
for _ in $(seq 100); do
  now=$(socket_id "$sandbox/run")
  [ "$now" = "$held" ] || [ "$now" = none ] || break
  sleep 0.1
done
[ "$now" != "$held" ] && [ "$now" != none ] || fail "the window left open did not take the name"
book seven.fb2 Dunn Seventh
later seven.fb2 "Dunn _" "Dunn _. Seventh.fb2"
kill "${windows[-1]}"
wait "${windows[-1]}" 2>/dev/null || true

# Without a runtime folder: a private folder in the temporary folder, or,
# where another user took its name first, one in the cache folder.
unset XDG_RUNTIME_DIR
export TMPDIR=$sandbox/tmp
mkdir -p "$TMPDIR"
own=$TMPDIR/tomeshift-$(id -u)
cache=$HOME/.cache/tomeshift-$(hostname)
without_runtime() {  # FILE FOLDER NAME FILE2 FOLDER2 NAME2 SOCKET_FOLDER
  "${exec_line[@]}" "$sandbox/books/$1" > "$sandbox/first.log" 2>&1 &
  first=$!
  filed "$2" "$3" || fail "$1 was not filed"
  [ -S "$7/tomeshift" ] || fail "no socket in $7"
  [ "$(stat -c %a "$7")" = 700 ] || fail "$7 is open to other users"
  later "$4" "$5" "$6"
  kill "$first"
  wait "$first" 2>/dev/null || true
  first=""
}
book eight.fb2 Eyre Eighth
book nine.fb2 Frost Ninth
without_runtime eight.fb2 "Eyre _" "Eyre _. Eighth.fb2" nine.fb2 "Frost _" "Frost _. Ninth.fb2" "$own"
rm -rf "$own"
mkdir "$own"
# Another user's; where this test cannot give it away, one open to all.
chown 65534 "$own" 2>/dev/null || chmod 777 "$own"
book ten.fb2 Gray Tenth
book eleven.fb2 Hale Eleventh
without_runtime ten.fb2 "Gray _" "Gray _. Tenth.fb2" eleven.fb2 "Hale _" "Hale _. Eleventh.fb2" "$cache"
[ -z "$(ls -A "$own")" ] || fail "the start used a folder not its own alone"

[ "$(find "$sandbox/library" -type f | wc -l)" -eq 11 ] || fail "the library holds other than 11 files"
echo "open with: 11 books filed, 8 of them handed to an open window"
