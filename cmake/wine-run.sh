#!/usr/bin/env bash
# Runs a Windows program under wine in the project's own prefix, never the user's.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${TOMESHIFT_WINEPREFIX:-$here/../build/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$WINEPREFIX"

# Wine takes the ANSI code page from the Unix locale. A Russian one gives
# windows-1251, the default single-byte page on Linux too. The locale must
# really exist: a name that glibc cannot load still sets code page 1251 but
# leaves wine without UTF-8 file names. So it is compiled once into the prefix.
locales=$WINEPREFIX/host-locale
if [ ! -f "$locales/ru_RU.UTF-8/LC_CTYPE" ]; then
  partial=$(mktemp -d "$WINEPREFIX/host-locale.XXXXXX")
  if localedef -i ru_RU -f UTF-8 "$partial/ru_RU.UTF-8" >/dev/null 2>&1 &&
     [ -f "$partial/ru_RU.UTF-8/LC_CTYPE" ]; then
    # Another test may have won the race: either copy will do.
    mv -T "$partial" "$locales" 2>/dev/null || rm -rf "$partial"
  else
    rm -rf "$partial"
  fi
fi
# Set through env, not in this shell: bash would warn about a locale it cannot load.
if [ -f "$locales/ru_RU.UTF-8/LC_CTYPE" ]; then
  run=(env LOCPATH="$locales" LC_ALL=ru_RU.UTF-8 LANG=ru_RU.UTF-8)
else
  echo "wine-run.sh: cannot compile ru_RU.UTF-8 (package locales missing?); ANSI code page is 1252" >&2
  run=(env -u LOCPATH LC_ALL=C.UTF-8 LANG=C.UTF-8)
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "${run[@]}" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
exec "${run[@]}" wine "$@"
