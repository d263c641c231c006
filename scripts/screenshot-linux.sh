#!/usr/bin/env bash
# docs/screenshot-linux.png: the Linux window after a drop of four books,
# under Xvfb, with a throw-away HOME, settings folder and library.
# Needs build/linux (cmake --preset linux && cmake --build --preset linux),
# Xvfb, xwininfo and ImageMagick's import (scripts/setup.sh screenshot).
# Openbox, when installed, draws the window's frame; without it the window
# has none.
# With WIDTHxHEIGHT, the window opens at that size, as it comes back to the
# size it was left at: docs/screenshot-linux-WIDTHxHEIGHT.png.
set -euo pipefail
size=${1:-}
cd "$(dirname "${BASH_SOURCE[0]}")/.."

demo=build/linux/shell/tomeshift_drop_demo
out=docs/screenshot-linux${size:+-$size}.png
if [[ ! -x $demo ]]; then
  echo "missing $demo: build the linux preset with tests first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home/reader XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
incoming=$HOME/Загрузки
mkdir -p "$incoming"
if [[ -n $size ]]; then
  mkdir -p "$XDG_CONFIG_HOME/Marrowdale"
  printf '[General]\nWindow%%20X=20\nWindow%%20Y=20\nWindow%%20Width=%s\nWindow%%20Height=%s\n' \
    "${size%x*}" "${size#*x}" >"$XDG_CONFIG_HOME/Marrowdale/Shelvorn.conf"
fi

book() {  # file first last title
  cat >"$incoming/$1" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description><title-info>
<author><first-name>$2</first-name><last-name>$3</last-name></author>
<book-title>$4</book-title></title-info></description>
<body><section><p>$(head -c 200000 /dev/zero | tr '\0' 'x')</p></section></body></FictionBook>
EOF
}
book "war.fb2" "Лев" "Толстой" "Война и мир"
book "steppe.fb2" "Антон" "Чехов" "Степь"
book "versty.fb2" "Марина" "Цветаева" "Вёрсты"
book "avenues.fb2" "Иван" "Бунин" "Тёмные аллеи"
# A folder without books: its line shows in the warning colour.
mkdir -p "$incoming/Старое" && echo notes >"$incoming/Старое/notes.txt"
touch -d '1 hour ago' "$incoming"/*.fb2  # settled, not still being written

mkdir -p docs
. scripts/lib/xvfb.sh
. scripts/lib/wait.sh
xvfb_start "$([[ -n $size ]] && echo 1280x1024x24 || echo 800x600x24)"
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  sleep 1
fi
ready=$work/ready
"$demo" "$ready" "$incoming"/*.fb2 "$incoming/Старое" &
app=$!
wait_for_drop "$ready" -e 10 "$app" || { kill "$app" 2>/dev/null; exit 1; }
sleep 0.5  # let the last paint reach the screen
if command -v openbox >/dev/null; then
  # The frame belongs to the window manager's parent window.
  id=$(xwininfo -name "Tomeshift v 2.2 sum" | awk '/Window id:/ {print $4}')
  import -window "$id" -frame "$out"
else
  import -window "Tomeshift v 2.2 sum" "$out"
fi
rm -f "$ready"
wait "$app"
echo "wrote $out"
