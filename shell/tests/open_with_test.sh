#!/usr/bin/env bash
# Books opened through the desktop entry, as a file manager opens them: the
# first start files them in its own window; later starts, by the entry's
# Exec line and by gio launch, hand theirs to that window and end at once.
# A private home, configuration, runtime folder and library; Qt offscreen.
#   open_with_test.sh PROGRAM_DIR SOURCE_DIR
set -euo pipefail
bindir=$(cd "$1" && pwd)
desktop=$2/packaging/linux/org.marrowdale.tomeshift.desktop
sandbox=$(mktemp -d)
first=""
cleanup() {
  [ -z "$first" ] || kill "$first" 2>/dev/null || true
  [ -z "$first" ] || wait "$first" 2>/dev/null || true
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
echo "open with: 5 books filed, 4 of them handed to the open window"
