#!/usr/bin/env bash
# Files a handful of example books into a temporary library with
# tomeshift-file and shows the result. Touches nothing outside its own
# temporary folder: the library is always given, and the settings folder
# points inside the temporary folder too.
set -euo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tomeshift-demo.XXXXXX")
export XDG_CONFIG_HOME=$work/config
# The drop's journal, for --undo, too.
export XDG_STATE_HOME=$work/state
books=$work/downloads
library=$work/library
mkdir -p "$books"

book() {  # file, first name, last name, title: a small UTF-8 book
  local author=""
  [ -n "$3" ] && author="<author><first-name>$2</first-name><last-name>$3</last-name></author>"
  printf '<?xml version="1.0" encoding="utf-8"?>\n<FictionBook>\n<description><title-info>%s\n<book-title>%s</book-title>\n</title-info></description>\n<body><p>...</p></body></FictionBook>\n' \
    "$author" "$4" >"$books/$1"
}
book "voyna-i-mir.fb2" "Лев" "Толстой" "Война и мир"
book "pride.fb2" "Jane" "Austen" "Pride and Prejudice"
book "anonymous.fb2" "" "" "Tales Without an Author"
book "tides.fb2" "Anna" "Fenwood" "Tides: A Story, Part 2"
# windows-1251, as many older Russian books are stored.
printf '<?xml version="1.0" encoding="windows-1251"?>\r\n<FictionBook><description><title-info>\r\n<author><first-name>\xc0\xed\xf2\xee\xed</first-name><last-name>\xd7\xe5\xf5\xee\xe2</last-name></author>\r\n<book-title>\xc2\xe8\xf8\xed\xb8\xe2\xfb\xe9 \xf1\xe0\xe4</book-title>\r\n</title-info></description></FictionBook>\r\n' \
  >"$books/vishnevy-sad.fb2"

# Downloaded a while ago: a book modified moments before is left alone as
# one perhaps still being written.
touch -d '1 hour ago' "$books"/*.fb2

echo
echo "Example books in $books:"
(cd "$books" && ls -1)
echo
echo "Filing them into $library (the lines the window's list would show):"
status=0
"$tool" --library "$library" "$books"/*.fb2 || status=$?
echo
echo "The library now holds:"
(cd "$library" && find . -type f | LC_ALL=C sort | sed 's|^\./|  |')
echo
echo "Status line: $("$tool" --census --library "$library")"
echo
echo "To open the Tomeshift window, run scripts/run.sh on a desktop (an X11 or Wayland session)."
[ "$status" -eq 0 ] || exit "$status"
