#!/usr/bin/env bash
# docs/screenshot-windows.png: the Win32 window under wine after a drop of four
# books, on a virtual X display, with a throw-away wine prefix and library.
# tomeshift_drop_demo.exe is the program with a user thread that makes the
# drop (an HDROP is only valid in the process that receives it).
# Builds nothing: needs build/windows with tests (cmake --preset windows &&
# cmake --build --preset windows), wine, Xvfb, ImageMagick and, for the look
# of Windows, fonts-wine (scripts/setup.sh wine screenshot).
# With WIDTHxHEIGHT, the window opens at that size, as it comes back to the
# size it was left at: docs/screenshot-windows-WIDTHxHEIGHT.png.
set -euo pipefail
size=${1:-}
cd "$(dirname "${BASH_SOURCE[0]}")/.."

demo=build/windows/shell/tomeshift_drop_demo.exe
out=docs/screenshot-windows${size:+-$size}.png
if [[ ! -f $demo ]]; then
  echo "missing $demo: build the windows preset with tests first" >&2
  exit 1
fi

work=$(mktemp -d)
export TOMESHIFT_WINEPREFIX=$work/wineprefix
cleanup() {
  # Only this script's own prefix and its wineserver.
  WINEPREFIX=$TOMESHIFT_WINEPREFIX wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

incoming=$TOMESHIFT_WINEPREFIX/drive_c/Входящие
mkdir -p "$incoming"
filler=$(head -c 200000 /dev/zero | tr '\0' 'x')  # some size for the status line
book() {  # file first last title
  {
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description><title-info>'
    echo "<author><first-name>$2</first-name><last-name>$3</last-name></author>"
    echo "<book-title>$4</book-title></title-info></description>"
    echo "<body><section><p>$filler</p></section></body></FictionBook>"
  } >"$incoming/$1"
}
book war.fb2 "Лев" "Толстой" "Война и мир"
book steppe.fb2 "Антон" "Чехов" "Степь"
book versty.fb2 "Марина" "Цветаева" "Вёрсты"
book avenues.fb2 "Иван" "Бунин" "Тёмные аллеи"
# A folder without books: its line shows in the warning colour.
mkdir -p "$incoming/Старое" && echo notes >"$incoming/Старое/notes.txt"
touch -d '1 hour ago' "$incoming"/*.fb2  # settled, not still being written

mkdir -p docs
. scripts/lib/xvfb.sh
. scripts/lib/wait.sh
xvfb_start "$([[ -n $size ]] && echo 1280x1024x24 || echo 1024x768x24)"
run=cmake/wine-run.sh
# No window manager here: wine draws the title bar and frame itself.
$run reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null
$run reg add 'HKCU\Software\Marrowdale\Shelvorn' /v Path /t REG_SZ /d 'C:\Библиотека\' /f >/dev/null
if [[ -n $size ]]; then
  for value in "Window X=20" "Window Y=20" "Window Width=${size%x*}" "Window Height=${size#*x}"; do
    $run reg add 'HKCU\Software\Marrowdale\Shelvorn' /v "${value%=*}" /t REG_DWORD \
      /d "${value#*=}" /f >/dev/null
  done
fi
# Wine's own Tahoma and Marlett (package fonts-wine) stand for the Windows
# dialog font and caption buttons; Debian's wine 8 does not look where they
# are installed, so the prefix gets copies.
if compgen -G '/usr/share/wine/fonts/*.ttf' >/dev/null; then
  cp /usr/share/wine/fonts/*.ttf "$TOMESHIFT_WINEPREFIX/drive_c/windows/Fonts/"
else
  echo "fonts-wine is not installed: the window shows in a substitute font" >&2
fi

ready=$TOMESHIFT_WINEPREFIX/drive_c/ready.txt
$run "$demo" 'C:\ready.txt' 'C:\Входящие\war.fb2' 'C:\Входящие\steppe.fb2' \
  'C:\Входящие\versty.fb2' 'C:\Входящие\avenues.fb2' 'C:\Входящие\Старое' &
app=$!
wait_for_drop "$ready" -s 60 "$app" || exit 1
sleep 1  # let the last paint reach the screen
import -window root -crop "$(head -n1 "$ready" | tr -d '\r\n')" +repage "$out"
rm "$ready"  # the demo closes the window
wait "$app"
echo "wrote $out"
