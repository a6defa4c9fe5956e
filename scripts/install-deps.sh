#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages Kwelvox needs, skipping what is already there.
# Usage: scripts/install-deps.sh [build|test|bench]   (each includes the ones before it)
set -euo pipefail

# libqt6svg6: Qt's SVG icon engine, which draws the window's icon.
build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libpulse-dev libfftw3-dev
  libsndfile1-dev libsoxr-dev libdbus-1-dev libgtest-dev libgmock-dev libbenchmark-dev pulseaudio pulseaudio-utils xvfb
  xauth sox libqt6svg6)
# The last four check what an installation holds: the desktop entry, the AppStream metainfo,
# the manual pages and the icon.
test=(libx11-dev clang libclang-rt-dev xdotool imagemagick pipewire pipewire-pulse wireplumber dbus-daemon
  desktop-file-utils appstream man-db libxml2-utils)
bench=(rubberband-cli soundstretch time)

want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
