#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages Kwelvox needs, skipping what is already there.
# Usage: scripts/install-deps.sh [build|test|bench|windows]   (each of the first three includes the
# ones before it; windows is the cross build and its tests under wine alone)
set -euo pipefail

# libqt6svg6: Qt's SVG icon engine, which draws the window's icon.
build=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libpulse-dev libfftw3-dev
  libsndfile1-dev libsoxr-dev libdbus-1-dev libpipewire-0.3-dev libgtest-dev libgmock-dev libbenchmark-dev pulseaudio pulseaudio-utils xvfb
  xauth sox libqt6svg6)
# The last four check what an installation holds: the desktop entry, the AppStream metainfo,
# the manual pages and the icon.
test=(libx11-dev clang libclang-rt-dev xdotool imagemagick pipewire pipewire-pulse wireplumber dbus-daemon
  desktop-file-utils appstream man-db libxml2-utils)
bench=(rubberband-cli soundstretch time)
# The Windows build: the -posix mingw-w64 compilers (std::thread needs them), Debian's sources
# of the libraries it has no mingw build of (dpkg-source), GoogleTest's sources, wine to run
# the programs, Xvfb for their windows, and rsvg-convert with ImageMagick for the icon.
windows=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  dpkg-dev make cmake ninja-build pkg-config googletest wine wine64 xvfb xauth imagemagick librsvg2-bin zip)

want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  windows) want=("${windows[@]}") ;;
  *) echo "usage: $0 [build|test|bench|windows]" >&2; exit 2 ;;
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
