#!/usr/bin/env bash
# The README's run command on a machine without a display: it must show the
# filing on its own example books and leave everything else as it was.
set -euo pipefail
repo=$(cd "$1" && pwd)
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/tmp"
touch "$sandbox/before"
sleep 1

status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$sandbox/home" TMPDIR="$sandbox/tmp" \
  XDG_CONFIG_HOME="$sandbox/home/.config" "$repo/scripts/run.sh" 2>&1) || status=$?

fail() { echo "FAIL: $*"; echo "--- output ---"; echo "$out"; exit 1; }
[ "$status" -eq 0 ] || fail "exit code $status"
[ "$(printf '%s\n' "$out" | grep -c 'No display is available')" -eq 1 ] || fail "no one-line notice"
for line in "Толстой Лев. Война и мир.fb2" "Чехов Антон. Вишнёвый сад.fb2" \
  "Austen Jane. Pride and Prejudice.fb2" "noauthor _. Tales Without an Author.fb2" \
  "Fenwood Anna. Tides  A Story  Part 2.fb2" "Status line: Книг - 5    0.00 Mb" \
  "Толстой Лев/ Толстой Лев. Война и мир.fb2" "To open the Tomeshift window"; do
  printf '%s\n' "$out" | grep -qF -- "$line" || fail "missing: $line"
done
printf '%s\n' "$out" | grep -q 'не в библиотеке' && fail "a book was not filed"

# Everything new lies in the demo's own temporary folder.
demo=$(find "$sandbox/tmp" -mindepth 1 -maxdepth 1 -name 'tomeshift-demo.*')
[ -n "$demo" ] || fail "no temporary folder"
changed=$(find "$sandbox" -newer "$sandbox/before" ! -path "$demo" ! -path "$demo/*" \
  ! -path "$sandbox/tmp" ! -path "$sandbox")
[ -z "$changed" ] || fail "changed outside the temporary folder: $changed"
echo "ok"
