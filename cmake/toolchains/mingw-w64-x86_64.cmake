# Cross build for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# FFTW, libsndfile and soxr come from scripts/windows-deps.sh (Debian has no mingw builds
# of them); it installs them into KWELVOX_WIN_DEPS, where pkg-config is pointed below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KWELVOX_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers: the default (win32 thread model) ones have no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${KWELVOX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KWELVOX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KWELVOX_MINGW_TRIPLET}-windres)

# Everything static, winpthreads included, so the .exe needs no MinGW DLLs next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# ctest, gtest_discover_tests and try_run start the .exe files through this.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

set(_kwelvox_win_deps_default "${CMAKE_CURRENT_LIST_DIR}/../../build/win-deps/prefix")
cmake_path(NORMAL_PATH _kwelvox_win_deps_default)
set(KWELVOX_WIN_DEPS "${_kwelvox_win_deps_default}" CACHE PATH
    "Prefix holding the Windows builds of FFTW, libsndfile and soxr (scripts/windows-deps.sh)")
# try_compile projects read this file again without the cache: hand the value on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KWELVOX_WIN_DEPS)
set(_kwelvox_win_deps "${KWELVOX_WIN_DEPS}")
cmake_path(ABSOLUTE_PATH _kwelvox_win_deps NORMALIZE)

# Libraries, headers and packages only from the mingw sysroot and the deps prefix, never the
# host's; programs (pkg-config, wine, code generators) only from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KWELVOX_MINGW_TRIPLET} "${_kwelvox_win_deps}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, but it must see only the Windows .pc files: LIBDIR replaces the host's
# search path, and PKG_CONFIG_PATH would be searched before it. The .pc files name their own
# prefix (${pcfiledir}), so no sysroot is prefixed to their paths. This file is read again on
# every configure, so these hold for each pkg_check_modules().
set(ENV{PKG_CONFIG_LIBDIR} "${_kwelvox_win_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
