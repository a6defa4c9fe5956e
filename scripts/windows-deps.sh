#!/usr/bin/env bash
# Builds the libraries the Windows (mingw-w64) build needs and Debian has no mingw packages of:
# FFTW (single precision), libsndfile and soxr, static, from Debian's own source packages with
# Debian's patches applied. They go into build/win-deps/prefix (or $KWELVOX_WIN_DEPS), where
# cmake/toolchains/mingw-w64-x86_64.cmake points pkg-config. The packages it needs, GoogleTest's
# sources for the cross build among them, come from scripts/install-deps.sh windows.
# A library is rebuilt only when Debian's version of it, its recipe here or the compiler changes.
# Usage: scripts/windows-deps.sh        (needs root, or sudo, only to install missing packages)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$root/build/win-deps
prefix=${KWELVOX_WIN_DEPS:-$work/prefix}
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32
jobs=$(nproc)

mkdir -p "$work" "$prefix"
prefix=$(cd "$prefix" && pwd)
# Two runs at once would share the downloads and the prefix.
exec 9>"$work/.lock"
flock 9

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# --- Host packages --------------------------------------------------------------------------
"$root/scripts/install-deps.sh" windows

# --- Private apt configuration for Debian's sources ------------------------------------------
# deb-src entries for the archive and release this machine already uses, in a configuration
# and index of our own, so the system's apt setup is never touched.
aptdir=$work/apt
logs=$work/logs
mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$logs" "$work/dl"
: >"$aptdir/sources.list"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "No VERSION_CODENAME in /etc/os-release" >&2; exit 1; }

# Prints one deb-src stanza per enabled "deb" entry: main only, and only the release's own
# suites (codename, -updates, -security), so backports and third-party archives stay out.
system_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '
      function flush(   n, i, s, out) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && uris != "" && comps ~ /(^| )main( |$)/) {
          n = split(suites, s, " "); out = ""
          for (i = 1; i <= n; i++) if (s[i] ~ ("^" rel "(-updates|-security)?$")) out = out " " s[i]
          if (out != "") {
            printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: main\n", uris, out
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
          }
        }
        types = uris = suites = comps = enabled = signed = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }   # continuation lines only occur in inline keys, which are not kept
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0; else if (key == "components") comps = $0
        else if (key == "enabled") enabled = $0; else if (key == "signed-by") signed = $0
      }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '
      $1 != "deb" { next }
      {
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        uri = $i; suite = $(i + 1); main = 0
        for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
        if (main && suite ~ ("^" rel "(-updates|-security)?$")) {
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n", uri, suite
          if (signed != "") printf "Signed-By: %s\n", signed
          printf "\n"
        }
      }' "$f"
  done
}
srcs=$(system_sources)
[ -n "$srcs" ] || { echo "No '$codename main' entry in the apt sources to take deb-src entries from" >&2; exit 1; }
printf '%s\n' "$srcs" >"$aptdir/sources.list.d/debian-src.sources"

apt_opts=(-o Dir::Etc::SourceList="$aptdir/sources.list" -o Dir::Etc::SourceParts="$aptdir/sources.list.d"
  -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" -o Acquire::Languages=none)
# apt's download user cannot enter every build folder (e.g. under /root).
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)

# Refreshing an unchanged index takes about a second, and a security update of a library is
# then built. Offline, the index from the last run still names what the prefix was built from.
# apt-get update succeeds even when nothing could be fetched, hence the look at its messages.
if ! apt-get "${apt_opts[@]}" update >"$logs/apt-update.log" 2>&1 \
  || grep -q '^\(E:\|W: Failed to fetch\)' "$logs/apt-update.log"; then
  if compgen -G "$aptdir/lists/*_Sources*" >/dev/null; then
    echo "warning: could not refresh Debian's source index, using the last one (see $logs/apt-update.log)" >&2
  else
    echo "apt-get update failed:" >&2; tail -20 "$logs/apt-update.log" >&2; exit 1
  fi
fi

# The version apt-get source would fetch, from the name of its .dsc.
source_version() {
  apt-get "${apt_opts[@]}" source --print-uris --only-source "$1" 2>/dev/null \
    | awk -v p="$1" '$2 ~ ("^" p "_.*\\.dsc$") && !f { v = $2; sub("^" p "_", "", v); sub(/\.dsc$/, "", v); print v; f = 1 }'
}

# --- Recipes -----------------------------------------------------------------------------------
# Each runs in the build folder with the unpacked sources in $src and installs under $stage;
# it must not install programs, documentation or tests.

build_fftw3() {
  # Autotools, not FFTW's CMake build: that one compiles the whole library with the SIMD flags
  # (-mavx ...), so it would need that CPU; configure limits each flag to its own codelets, and
  # FFTW picks the codelets by CPUID at run time. SSE2 and AVX only: AVX2 (with its 128-bit
  # variant) adds about a quarter to the build time, for little at our transform sizes.
  # FFTW's gcc flags, less -mtune=native (the result must not depend on the build machine).
  # mingw has neither posix_memalign nor _mm_malloc, so FFTW aligns its buffers itself (what
  # its own Windows builds do).
  "$src/configure" --build="$("$src/config.guess")" --host=$triplet CC=$triplet-gcc-posix \
    CFLAGS="-O3 -fomit-frame-pointer -fstrict-aliasing -fno-schedule-insns" \
    --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    --enable-float --enable-sse2 --enable-avx \
    --disable-fortran --disable-threads --disable-openmp --disable-doc --with-our-malloc
  # Only the library's folders: the top-level "all" also builds the benchmark and the tools.
  local d
  for d in support kernel simd-support dft rdft reodft api; do make -j"$jobs" -C "$d"; done
  make -j"$jobs" libfftw3f.la
  make DESTDIR="$stage" install-libLTLIBRARIES install-pkgconfigDATA
  install -D -m 644 "$src/api/fftw3.h" "$stage$prefix/include/fftw3.h"
}

build_libsndfile() {
  # WAV and the other built-in formats only: no FLAC/Vorbis/Opus/MPEG libraries to carry.
  # INLINE_CODE is what its inline check finds for gcc; that check names a file CMake never
  # sees written, which makes the first build configure a second time.
  cmake -S "$src" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKWELVOX_WIN_DEPS="$prefix" \
    "-DINLINE_CODE:INTERNAL=/* #undef inline */" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
    -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF \
    -DINSTALL_MANPAGES=OFF -DINSTALL_PKGCONFIG_MODULE=ON -DENABLE_PACKAGE_CONFIG=ON
  cmake --build . -j"$jobs"
  DESTDIR="$stage" cmake --install .
  rm -rf "$stage$prefix/share/doc"
}

build_libsoxr() {
  cmake -S "$src" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKWELVOX_WIN_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF
  cmake --build . -j"$jobs"
  DESTDIR="$stage" cmake --install .
  rm -rf "$stage$prefix/doc"
  # soxr installs no .pc file on Windows; this is the one it installs elsewhere.
  mkdir -p "$stage$prefix/lib/pkgconfig"
  cat >"$stage$prefix/lib/pkgconfig/soxr.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: soxr
Description: High quality, one-dimensional sample-rate conversion library
Version: $upstream_version
Libs: -L\${libdir} -lsoxr
Cflags: -I\${includedir}
EOF
}

# Files besides the recipe whose change means a rebuild.
inputs_fftw3=()
inputs_libsndfile=("$toolchain")
inputs_libsoxr=("$toolchain")

compiler_id=$(dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64 cmake)

# --- Build, install, cache -------------------------------------------------------------------
stamps=$prefix/share/kwelvox-win-deps
mkdir -p "$stamps"

# $1: Debian source package
build_one() {
  local pkg=$1 start version recipe stamp inputs_var f rc
  start=$(now)
  version=$(source_version "$pkg")
  [ -n "$version" ] || { echo "$pkg: no source package in Debian's index" >&2; exit 1; }
  inputs_var="inputs_${pkg}[@]"
  recipe=$({ declare -f "build_$pkg" install_stage; echo "$compiler_id"
    for f in "${!inputs_var}"; do cat "$f"; done; } | sha256sum | cut -c1-16)
  stamp="source=$pkg version=$version recipe=$recipe"

  if [ -f "$stamps/$pkg.stamp" ] && [ "$(cat "$stamps/$pkg.stamp")" = "$stamp" ] && all_present "$pkg"; then
    printf '%-10s %-18s cached (%s s)\n' "$pkg" "$version" "$(since "$start")"
    return
  fi

  local log=$logs/$pkg.log tree=$work/build/$pkg
  rm -rf "$tree"
  mkdir -p "$tree/build" "$tree/stage"
  set +e
  (
    set -e
    cd "$work/dl"
    apt-get "${apt_opts[@]}" source --download-only --only-source "$pkg=$version"
    dpkg-source -x --no-copy "$pkg"_"$version".dsc "$tree/src"
    src=$tree/src stage=$tree/stage upstream_version=${version%-*}
    upstream_version=${upstream_version#*:}
    cd "$tree/build"
    "build_$pkg"
    install_stage "$pkg" "$tree/stage" "$src"
  ) >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -40 "$log" >&2
    echo "$pkg $version: FAILED after $(since "$start") s, log: $log" >&2
    exit 1
  fi
  echo "$stamp" >"$stamps/$pkg.stamp"
  rm -rf "$tree"
  rmdir "$work/build" 2>/dev/null || true
  prune_downloads "$pkg" "$version"
  printf '%-10s %-18s built (%s s)\n' "$pkg" "$version" "$(since "$start")"
}

# Moves a staged install into the prefix, replacing what an earlier build of the library put there.
# $1: Debian source package, $2: the DESTDIR it was installed into, $3: its unpacked sources
install_stage() {
  local pkg=$1 stage=$2 src=$3 f
  local staged=$stage$prefix
  # libtool archives and absolute paths break when the prefix moves (a CI cache, another
  # checkout); the .pc files find their prefix from where they are instead.
  find "$staged" -name '*.la' -delete
  for f in "$staged"/lib/pkgconfig/*.pc; do
    sed -i -e "s|^prefix=$prefix\$|prefix=\${pcfiledir}/../..|" -e "s|$prefix/|\${prefix}/|g" "$f"
    if grep -qF "$prefix" "$f"; then echo "$f still names $prefix" >&2; return 1; fi
  done
  mkdir -p "$staged/share/licenses/$pkg"
  cp "$src/debian/copyright" "$staged/share/licenses/$pkg/copyright"
  if [ -f "$stamps/$pkg.files" ]; then
    while IFS= read -r f; do rm -f "$prefix/$f"; done <"$stamps/$pkg.files"
  fi
  (cd "$staged" && find . ! -type d | sed 's|^\./||' | sort) >"$stamps/$pkg.files.new"
  cp -a "$staged/." "$prefix/"
  mv "$stamps/$pkg.files.new" "$stamps/$pkg.files"
}

# Keeps only the current version's files in dl/: the release packaging reads the Debian
# copyright files from there, and must find one per library.
prune_downloads() {
  local pkg=$1 version=$2 f keep
  keep=$(awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $3 }' "$work/dl/${pkg}_$version.dsc")
  for f in "$work/dl/${pkg}"_*; do
    [ "${f##*/}" = "${pkg}_$version.dsc" ] && continue
    grep -qxF "${f##*/}" <<<"$keep" || rm -f "$f"
  done
}

# A stamp only counts while the files it stands for are still there.
all_present() {
  local f
  [ -s "$stamps/$1.files" ] || return 1
  while IFS= read -r f; do [ -e "$prefix/$f" ] || return 1; done <"$stamps/$1.files"
}

for pkg in fftw3 libsndfile libsoxr; do build_one "$pkg"; done
echo "prefix:     $prefix"
