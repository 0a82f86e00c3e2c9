# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), tests run under Wine.
# scripts/setup-windows installs the compilers and Wine and builds the libraries in build/win-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUNE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_HOST}-windres)
set(CMAKE_AR ${KESTRUNE_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers and libraries come only from the mingw-w64 tree (and the explicit paths of
# cmake/windows-deps.cmake), never from this machine's /usr/include or /usr/lib. Programs such
# as pkg-config are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Nor may pkg-config hand out the build machine's .pc files. (This file is read again for each
# try_compile in the same process: a value set meanwhile, by cmake/windows-deps.cmake, stays.)
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/${KESTRUNE_MINGW_HOST}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# One self-contained .exe: the C++ runtime, libgcc and winpthreads are linked in, so the program
# needs only the DLLs that come with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs, and gtest_discover_tests' listing of them, run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
