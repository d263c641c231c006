#!/usr/bin/env bash
# The packaging checks: the icons are what scripts/make-icon.py draws, the
# Linux install passes desktop-file-validate and appstreamcli, its desktop
# entry opens the book types its MIME entries define, its manual pages
# render, the .deb
# depends on exactly the packages its binaries link and runs from a clean
# folder, and the Windows .zip holds the two programs, needing only Windows'
# own DLLs, and the readme. Uses build/linux and build/windows, building them
# first if needed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
scripts/setup.sh build qt windows wine packaging

for preset in linux windows; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
  # cpack installs what is built; it builds nothing itself.
  cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux/CMakeCache.txt)
[ -n "$version" ] || { echo "no project version in build/linux/CMakeCache.txt" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tomeshift-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "  FAIL: $*" >&2; exit 1; }
# The same files, one a line, sorted; fails with the difference.
same_list() {
  diff <(sort <<<"$1") <(sort <<<"$2") >&2 || fail "$3"
}

app_id=org.marrowdale.tomeshift
# The settings store tomeshift-file loads, below the install prefix.
settings_module=lib/tomeshift/tomeshift-settings.so
icon_files="icons/hicolor/16x16/apps/tomeshift.png
icons/hicolor/32x32/apps/tomeshift.png
icons/hicolor/48x48/apps/tomeshift.png
icons/hicolor/64x64/apps/tomeshift.png
icons/hicolor/128x128/apps/tomeshift.png
icons/hicolor/256x256/apps/tomeshift.png
icons/hicolor/scalable/apps/tomeshift.svg"
share_files="applications/$app_id.desktop
doc/tomeshift/copyright
man/man1/tomeshift.1.gz
man/man1/tomeshift-file.1.gz
metainfo/$app_id.metainfo.xml
mime/packages/$app_id.xml
$icon_files"

check_icons() {
  python3 scripts/make-icon.py --out "$work/drawn"
  cmp platform/win32/res/tomeshift.ico "$work/drawn/platform/win32/res/tomeshift.ico" ||
    fail "tomeshift.ico is not what scripts/make-icon.py draws: run it and commit the result"
  diff -r packaging/icons "$work/drawn/packaging/icons" >&2 ||
    fail "packaging/icons is not what scripts/make-icon.py draws: run it and commit the result"
  local f size
  for f in packaging/icons/hicolor/*x*/apps/tomeshift.png; do
    size=$(basename "$(dirname "$(dirname "$f")")")
    file "$f" | grep -q "PNG image data, ${size/x/ x }, 8-bit/color RGBA" ||
      fail "$f: $(file -b "$f"), not a ${size} RGBA PNG"
  done
  # The vector icon must show the same picture as the drawn ones.
  rsvg-convert -w 256 -h 256 packaging/icons/hicolor/scalable/apps/tomeshift.svg \
    -o "$work/svg-256.png"
  local error
  error=$(compare -metric RMSE packaging/icons/hicolor/256x256/apps/tomeshift.png \
          "$work/svg-256.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p' || true)
  [ -n "$error" ] || fail "compare gave no difference for the SVG"
  awk -v e="$error" 'BEGIN { exit !(e < 0.02) }' ||
    fail "the SVG drawn at 256 px differs from the 256 px PNG (RMSE $error)"
  echo "  SVG at 256 px against the PNG: RMSE $error"
}

check_linux_install() {
  local prefix=$work/prefix
  cmake --install build/linux --prefix "$prefix" >/dev/null
  same_list "$(cd "$prefix" && find . -type f | sed 's|^\./||')" \
    "$(printf 'bin/tomeshift\nbin/tomeshift-file\n%s\n' "$settings_module"; sed 's|^|share/|' <<<"$share_files")" \
    "cmake --install put other files than expected"

  local desktop=$prefix/share/applications/$app_id.desktop out
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
  # It exits 0 on errors that "will be fatal in the future", and on hints.
  [ -z "$out" ] || fail "desktop-file-validate complained: $out"
  local line
  for line in 'Name=Tomeshift$' 'Comment=.' 'Comment\[ru\]=.*\p{Cyrillic}' \
              'Categories=Office;$' 'Icon=tomeshift$' 'Exec=tomeshift %F$' 'Terminal=false$' \
              'MimeType=application/x-fictionbook\+xml;application/x-zip-compressed-fb2;$'; do
    LC_ALL=C.UTF-8 grep -qP "^$line" "$desktop" || fail "the desktop entry lacks a line ^$line"
  done
  # The README names the menu's categories as the entry does.
  tr -s ' \n' '  ' < README.md | grep -q 'in the menu under Office\.' ||
    fail "README.md does not say the entry is under Office"
  check_mime_types "$prefix/share"
  check_man_pages "$prefix/share/man/man1"

  local metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
  out=$(appstreamcli validate --no-net --strict "$metainfo" 2>&1) || fail "appstreamcli: $out"
  echo "$out" | sed 's/^/  /'
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo: no release $version"
  grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metainfo: not MIT"
  cmp LICENSE "$prefix/share/doc/tomeshift/copyright" || fail "the installed copyright is not LICENSE"
  grep -q '<image type="source"[^>]*>https://[^<]*/docs/screenshot-linux.png</image>' "$metainfo" ||
    fail "metainfo: no screenshot of docs/screenshot-linux.png"
  [ -f docs/screenshot-linux.png ] || fail "docs/screenshot-linux.png is missing"
  out=$("$prefix/bin/tomeshift-file" --version)
  [ "$out" = "tomeshift-file $version" ] || fail "installed tomeshift-file --version printed '$out'"
}

# The book types as a desktop sees them from the installed files alone: the
# names map to the types, and the entry is registered for each type.
check_mime_types() {
  local data=$work/data type name expected
  mkdir -p "$data/mime/packages" "$data/home" "$data/books"
  cp "$1/mime/packages/$app_id.xml" "$data/mime/packages/"
  cp -r "$1/applications" "$data/"
  update-mime-database "$data/mime" 2>/dev/null || fail "update-mime-database refused $app_id.xml"
  update-desktop-database "$data/applications" || fail "update-desktop-database"
  for name in a.fb2 b.fb2.zip c.fbz; do
    case $name in *.fb2) expected=application/x-fictionbook+xml ;;
                  *) expected=application/x-zip-compressed-fb2 ;; esac
    # Contents as a book's begins, so no sniffing contradicts the name.
    case $name in *.fb2) printf '<?xml version="1.0"?>\n<FictionBook>' ;;
                  *) printf 'PK\003\004' ;; esac > "$data/books/$name"
    type=$(XDG_DATA_HOME=$data/home XDG_DATA_DIRS=$data \
           gio info -a standard::content-type "$data/books/$name" |
           sed -n 's/^ *standard::content-type: //p')
    [ "$type" = "$expected" ] || fail "$name is '$type', not $expected"
    grep -qx "$expected=$app_id.desktop;" "$data/applications/mimeinfo.cache" ||
      fail "the desktop entry is not registered for $expected"
  done
  echo "  .fb2, .fb2.zip, .fbz: typed and opened by $app_id.desktop"
}

# Each page renders without a warning and names its command.
check_man_pages() {
  local page out
  for page in tomeshift tomeshift-file; do
    [ -f "$1/$page.1.gz" ] || fail "no manual page $page.1.gz"
    out=$(MANWIDTH=80 man --warnings -l "$1/$page.1.gz" 2>&1 >/dev/null) ||
      fail "man -l $page.1.gz failed: $out"
    [ -z "$out" ] || fail "man -l $page.1.gz warns: $out"
    out=$(MANWIDTH=80 man -l "$1/$page.1.gz" 2>/dev/null)
    grep -q "^NAME" <<<"$out" && grep -q "^ *$page - " <<<"$out" ||
      fail "man -l $page.1.gz does not name $page"
    grep -q "^SYNOPSIS" <<<"$out" || fail "man -l $page.1.gz has no synopsis"
  done
  echo "  man -l renders tomeshift(1) and tomeshift-file(1)"
}

# The package that holds a library as the dynamic loader finds it.
owner() {
  local path alt
  path=$(readlink -f "$1")
  # Merged /usr: dpkg may know the file under either /lib or /usr/lib.
  case $path in /usr/*) alt=${path#/usr} ;; *) alt=/usr$path ;; esac
  { dpkg -S "$1" || dpkg -S "$path" || dpkg -S "$alt"; } 2>/dev/null | head -n1 |
    sed 's/:.*//'
}

check_deb() {
  (cd build/linux && cpack -G DEB) > "$work/cpack-deb.log" 2>&1 ||
    { cat "$work/cpack-deb.log" >&2; fail "cpack -G DEB"; }
  local deb=build/linux/packages/tomeshift_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "no $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = tomeshift ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "  $(basename "$deb"): Depends: $depends"

  local unpacked=$work/deb
  dpkg -x "$deb" "$unpacked"
  same_list "$(cd "$unpacked" && find . -type f | sed 's|^\./||')" \
    "$(printf 'usr/bin/tomeshift\nusr/bin/tomeshift-file\nusr/%s\n' "$settings_module"; sed 's|^|usr/share/|' <<<"$share_files")" \
    "the .deb holds other files than expected"
  diff -r "$work/prefix/share" "$unpacked/usr/share" >&2 ||
    fail "the .deb's share/ differs from what cmake --install puts there"

  # Every library the binaries name must be found, and Depends must be
  # exactly the packages that hold them.
  local binary lib path pkg linked=""
  for binary in "$unpacked/usr/bin/tomeshift" "$unpacked/usr/bin/tomeshift-file" \
                "$unpacked/usr/$settings_module"; do
    ! ldd "$binary" | grep 'not found' >&2 || fail "ldd $binary: a library is not found"
    for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(ldd "$binary" | awk -v l="$lib" '$1 == l { print $3 }')
      [ -n "$path" ] || fail "ldd does not resolve $lib of $binary"
      pkg=$(owner "$path")
      [ -n "$pkg" ] || fail "no Debian package holds $path"
      linked+="$pkg"$'\n'
    done
  done
  same_list "$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | sort -u)" \
    "$(sort -u <<<"${linked%$'\n'}")" \
    "Depends (left) is not the set of packages the binaries link (right)"
  ldd "$unpacked/usr/bin/tomeshift" | grep -q 'libQt6Widgets.so.6 => /' ||
    fail "tomeshift does not link Qt 6 Widgets"

  # appstreamcli over the tree as installed: metainfo, desktop entry, icons together.
  local out
  out=$(appstreamcli validate-tree --no-net --strict "$unpacked" 2>&1) ||
    fail "appstreamcli validate-tree: $out"

  # The unpacked programs run: the command files a book, the window opens.
  out=$("$unpacked/usr/bin/tomeshift-file" --version)
  [ "$out" = "tomeshift-file $version" ] || fail "the packaged tomeshift-file --version printed '$out'"
  mkdir -p "$work/books" "$work/home"
  printf '<FictionBook><last-name>Fenwood</last-name><book-title>Quiet</book-title></FictionBook>' > "$work/books/q.fb2"
  # Settled: a book modified moments ago is left alone as perhaps still being written.
  touch -d '1 hour ago' "$work/books/q.fb2"
  HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
    "$unpacked/usr/bin/tomeshift-file" --library "$work/library" "$work/books/q.fb2" >/dev/null ||
    fail "the packaged tomeshift-file did not file a book"
  [ -f "$work/library/Fenwood _/ Fenwood _. Quiet.fb2" ] ||
    fail "the packaged tomeshift-file filed the book elsewhere"
  # Without --library it takes the window's stored library, through the
  # settings module it loads from where the package put it.
  mkdir -p "$work/home/.config/Marrowdale"
  printf '[General]\nPath=%s/\n' "$work/library" > "$work/home/.config/Marrowdale/Shelvorn.conf"
  out=$(HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
        "$unpacked/usr/bin/tomeshift-file" --census 2>&1) ||
    fail "the packaged tomeshift-file did not take the stored library: $out"
  echo "  the packaged tomeshift-file read the stored library: $out"
  local rc=0
  HOME=$work/home XDG_CONFIG_HOME=$work/home/.config QT_QPA_PLATFORM=offscreen \
    timeout 3 "$unpacked/usr/bin/tomeshift" > "$work/window.log" 2>&1 || rc=$?
  # Still running when timeout stopped it: it started and waits for drops.
  [ "$rc" -eq 124 ] || { cat "$work/window.log" >&2; fail "the packaged tomeshift exited ($rc)"; }
}

# DLLs every Windows since 7 has in System32.
system_dlls=(advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll gdi32.dll
  imm32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll oleaut32.dll rpcrt4.dll secur32.dll
  shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll version.dll winmm.dll ws2_32.dll)
# Prints the DLLs an .exe imports; fails on one Windows does not have.
check_dlls() {
  local dlls dll
  dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || fail "objdump found no imports in $1"
  echo "  $(basename "$1"): $(tr '\n' ' ' <<<"$dlls")"
  for dll in $dlls; do
    dll=${dll,,}
    [[ $dll == api-ms-win-* || " ${system_dlls[*]} " == *" $dll "* ]] ||
      fail "$(basename "$1") needs $dll, which Windows does not have"
  done
}

check_zip() {
  (cd build/windows && cpack -G ZIP) > "$work/cpack-zip.log" 2>&1 ||
    { cat "$work/cpack-zip.log" >&2; fail "cpack -G ZIP"; }
  local name=tomeshift-$version-win64
  local zip=build/windows/packages/$name.zip
  [ -f "$zip" ] || fail "no $zip"
  same_list "$(unzip -Z1 "$zip" | grep -v '/$')" \
    "$(printf '%s\n' "$name/LICENSE.txt" "$name/README.txt" "$name/tomeshift.exe" "$name/tomeshift-file.exe")" \
    "the .zip holds other files than expected"
  unzip -q "$zip" -d "$work/zip"
  local dir=$work/zip/$name

  # The allow-list must be able to say no: a program built the default way
  # needs the compiler's own DLLs.
  printf '#include <iostream>\nint main() { std::cout << 1; }\n' > "$work/dynamic.cpp"
  x86_64-w64-mingw32-g++-posix "$work/dynamic.cpp" -o "$work/dynamic.exe"
  ! (check_dlls "$work/dynamic.exe") >/dev/null 2>&1 ||
    fail "the DLL check let libstdc++ through"

  check_dlls "$dir/tomeshift.exe"
  check_dlls "$dir/tomeshift-file.exe"

  local dotted=$version.0 resource
  resource=$(x86_64-w64-mingw32-windres -i "$dir/tomeshift.exe" -O rc)
  grep -q "FILEVERSION ${version//./, }, 0" <<<"$resource" || fail "tomeshift.exe: FILEVERSION"
  grep -q "VALUE \"ProductVersion\", \"$dotted\"" <<<"$resource" ||
    fail "tomeshift.exe: ProductVersion is not $dotted"
  strings "$dir/tomeshift.exe" |
    grep -q "name=\"Marrowdale.Tomeshift\" version=\"$dotted\"" ||
    fail "tomeshift.exe: the manifest does not carry $dotted"
  echo "  tomeshift.exe version resource and manifest: $dotted"

  local out
  out=$(cmake/wine-run.sh "$dir/tomeshift-file.exe" --version | tr -d '\r')
  [ "$out" = "tomeshift-file $version" ] || fail "tomeshift-file.exe --version printed '$out'"

  local readme=$dir/README.txt
  [ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt: no BOM"
  iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null || fail "README.txt is not UTF-8"
  [ "$(grep -c $'\r$' "$readme")" = "$(wc -l < "$readme")" ] || fail "README.txt: a line ends in bare LF"
  grep -q "Tomeshift $version" "$readme" || fail "README.txt does not name version $version"
  grep -q 'По-русски' "$readme" && grep -q 'In English' "$readme" || fail "README.txt: a language is missing"
}

passed=0
failed=0
for check in check_icons check_linux_install check_deb check_zip; do
  echo "${check#check_}:"
  # Each check in a subshell of its own, so that a failure ends only it.
  set +e
  ( set -e; "$check" )
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "  FAILED"; fi
done
echo "packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
