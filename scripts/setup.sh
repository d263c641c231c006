#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, with at most one `apt-get update`.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libgl-dev dbus-daemon
  g++-mingw-w64-x86-64-posix
  wine wine64
  xvfb xauth x11-utils imagemagick fonts-dejavu-core fonts-wine locales libz-mingw-w64-dev zlib1g-dev
  python3 desktop-file-utils appstream dpkg-dev file librsvg2-bin unzip
  # Real FAT32, exFAT and NTFS volumes for the filing fault tests.
  fusefat exfat-fuse ntfs-3g exfatprogs dosfstools fuse3
)
if [ "$#" -gt 0 ]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
