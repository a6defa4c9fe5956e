#!/usr/bin/env bash
# Makes the Windows release: dist/kwelvox-<version>-win64.zip with kwelvox.exe, kwelvox-cli.exe,
# cfg.ini.example and Readme.TXT (Windows line ends), and LICENSES.txt: the licences of what
# the programs carry inside them (FFTW, libsndfile, soxr, the mingw-w64 and GCC run-time).
# Both programs are static: they need no DLL beside them.
# Usage: scripts/package-windows.sh   (from anywhere; needs root or sudo for missing packages)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/win-release
deps=$root/build/win-deps

"$root/scripts/windows-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWELVOX_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target kwelvox kwelvox-cli

version=$(sed -n 's/^project(Kwelvox VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
version=${version%.0}  # 0.1.0.0 -> 0.1.0
name=kwelvox-$version-win64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
cp "$build/app/kwelvox.exe" "$build/tools/kwelvox-cli.exe" "$stage/$name/"
x86_64-w64-mingw32-strip "$stage/$name/"*.exe
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf "$root/Readme.TXT" "$stage/$name/Readme.TXT"
crlf "$root/cfg.ini.example" "$stage/$name/cfg.ini.example"

# Each library's copyright and licence as Debian's source package states it.
{
  echo "Kwelvox $version for Windows carries these libraries inside kwelvox.exe and kwelvox-cli.exe."
  echo "Their copyright and licence terms follow, as Debian's packages of them state them."
  for src in "$deps"/dl/fftw3_*.debian.tar.xz "$deps"/dl/libsndfile_*.debian.tar.xz "$deps"/dl/libsoxr_*.debian.tar.xz; do
    echo; echo "==== $(basename "$src" | sed 's/\.debian\.tar\.xz$//') ===="; echo
    tar -xJOf "$src" debian/copyright
  done
  for doc in mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix-runtime; do
    echo; echo "==== $doc (run-time linked into the programs) ===="; echo
    cat "/usr/share/doc/$doc/copyright"
  done
} >"$stage/licences.txt"
crlf "$stage/licences.txt" "$stage/$name/LICENSES.txt"

mkdir -p "$root/dist"
rm -f "$root/dist/$name.zip"
(cd "$stage" && zip -q -r -X "$root/dist/$name.zip" "$name")
echo "$root/dist/$name.zip"
unzip -l "$root/dist/$name.zip"
