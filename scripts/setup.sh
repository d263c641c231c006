#!/usr/bin/env bash
# Installs the Debian packages of the named groups, only those that are
# missing, with one `apt-get update` before installing. Without a group:
# every group.
#   scripts/setup.sh [GROUP...]     scripts/setup.sh --list
set -euo pipefail

declare -A groups=(
  # The Linux program with its tests (the presets build them by default).
  [build]="cmake ninja-build g++ pkg-config zlib1g-dev googletest libgtest-dev clang-format"
  [qt]="qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libgl-dev"
  # The Linux tests: a private session bus for the window, a known font, gio
  # to open books through the desktop entry, and Qt's window-system interface
  # to send input and a close as a desktop does.
  [test]="dbus-daemon fonts-dejavu-core libglib2.0-bin qt6-base-private-dev"
  # Real FAT32, exFAT and NTFS volumes for the filing fault tests; strace
  # kills a run at a chosen call there.
  [volumes]="fusefat exfat-fuse ntfs-3g exfatprogs dosfstools fuse3 strace"
  # Network shares served on loopback for the same tests: SFTP and SMB.
  [shares]="openssh-server sshfs samba smbnetfs"
  # The Windows program, cross-built.
  [windows]="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev"
  # Its tests: wine with a Russian locale, on a private X display.
  [wine]="wine wine64 locales fonts-wine xvfb"
  [packaging]="python3 desktop-file-utils appstream dpkg-dev file librsvg2-bin imagemagick unzip man-db shared-mime-info libglib2.0-bin"
  [hardening]="clang libclang-rt-14-dev libtsan2"
  [screenshot]="xvfb x11-utils imagemagick"
  [bench]="python3 time strace xvfb libx11-6"
)
order=(build qt test volumes shares windows wine packaging hardening screenshot bench)

if [ "${1:-}" = --list ]; then
  for g in "${order[@]}"; do printf '%-11s %s\n' "$g" "${groups[$g]}"; done
  exit 0
fi
wanted=("$@")
[ "${#wanted[@]}" -gt 0 ] || wanted=("${order[@]}")

packages=()
for g in "${wanted[@]}"; do
  [ -n "${groups[$g]:-}" ] || { echo "setup.sh: no group '$g' (see --list)" >&2; exit 2; }
  read -ra list <<<"${groups[$g]}"
  packages+=("${list[@]}")
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
