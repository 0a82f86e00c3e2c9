# Third-party libraries of the Windows build, from what scripts/setup-windows left in
# build/win-deps: OpenSSL's libcrypto and libidn2 (static), cpp-httplib and nlohmann-json (header-only,
# staged apart from /usr/include) and GoogleTest, built here from Debian's /usr/src/googletest.
#
# Defines OpenSSL::Crypto, Libidn2::Libidn2, kestrune_httplib, nlohmann_json::nlohmann_json and GTest::gtest,
# GTest::gtest_main, GTest::gmock, GTest::gmock_main. It also points the usual
# find_package(OpenSSL), find_package(nlohmann_json), find_package(GTest) and
# pkg_check_modules(... cpp-httplib) at these, so that calls made after this file find them.
include_guard(GLOBAL)

if(NOT WIN32)
  message(FATAL_ERROR "cmake/windows-deps.cmake is for the Windows build only")
endif()

set(KESTRUNE_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/win-deps" CACHE PATH
  "Libraries built for Windows by scripts/setup-windows")
get_filename_component(_kwd "${KESTRUNE_WIN_DEPS}" ABSOLUTE)
set(_kwd_include "${_kwd}/include")
set(_kwd_openssl "${_kwd}/openssl")
set(_kwd_idn2 "${_kwd}/libidn2")
set(_kwd_gtest_src /usr/src/googletest)
foreach(_kwd_file "${_kwd_openssl}/lib/libcrypto.a" "${_kwd_openssl}/include/openssl/opensslv.h"
                  "${_kwd_idn2}/lib/libidn2.a" "${_kwd_idn2}/include/idn2.h"
                  "${_kwd_include}/httplib.h" "${_kwd_include}/nlohmann/json.hpp"
                  "${_kwd_gtest_src}/CMakeLists.txt")
  if(NOT EXISTS "${_kwd_file}")
    message(FATAL_ERROR "${_kwd_file} is missing: run scripts/setup-windows first")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/source-pins.cmake)
kestrune_check_pinned(cpp-httplib "${_kwd_include}/httplib.h" CPPHTTPLIB_VERSION
  scripts/setup-windows)
kestrune_check_pinned(openssl "${_kwd_openssl}/include/openssl/opensslv.h" OPENSSL_VERSION_STR
  scripts/setup-windows)
kestrune_check_pinned(libidn2 "${_kwd_idn2}/include/idn2.h" IDN2_VERSION scripts/setup-windows)

# --- OpenSSL's libcrypto -------------------------------------------------------------------
# Static, so it brings the Windows libraries its code calls: sockets (BIO), the system's
# certificate store, the random numbers (built with MinGW, OpenSSL seeds from CryptGenRandom in
# advapi32 rather than CNG's bcrypt), the registry and event log, and the console UI. Only the
# ones actually called end up among the .exe's DLLs.
if(NOT TARGET OpenSSL::Crypto)
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${_kwd_openssl}/lib/libcrypto.a"
    IMPORTED_LINK_INTERFACE_LANGUAGES C
    INTERFACE_INCLUDE_DIRECTORIES "${_kwd_openssl}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32;gdi32")
endif()
# For find_package(OpenSSL): FindOpenSSL takes these and keeps the target above.
set(OPENSSL_ROOT_DIR "${_kwd_openssl}" CACHE PATH "" FORCE)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_INCLUDE_DIR "${_kwd_openssl}/include" CACHE PATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${_kwd_openssl}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
set(LIB_EAY "${_kwd_openssl}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)

# --- libidn2 ------------------------------------------------------------------------------
# Static, with the parts of libunistring it uses built in; it calls only kernel32 and the C
# runtime.
if(NOT TARGET Libidn2::Libidn2)
  add_library(Libidn2::Libidn2 STATIC IMPORTED GLOBAL)
  set_target_properties(Libidn2::Libidn2 PROPERTIES
    IMPORTED_LOCATION "${_kwd_idn2}/lib/libidn2.a"
    IMPORTED_LINK_INTERFACE_LANGUAGES C
    INTERFACE_INCLUDE_DIRECTORIES "${_kwd_idn2}/include"
    INTERFACE_COMPILE_DEFINITIONS IDN2_STATIC)
endif()

# --- cpp-httplib ---------------------------------------------------------------------------
# Header-only, plain HTTP: no TLS, zlib or brotli on Windows. winsock2.h has to come before any
# windows.h, which WIN32_LEAN_AND_MEAN makes safe whatever the include order.
if(NOT TARGET kestrune_httplib)
  add_library(kestrune_httplib INTERFACE)
  target_include_directories(kestrune_httplib SYSTEM INTERFACE "${_kwd_include}")
  target_compile_definitions(kestrune_httplib INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(kestrune_httplib INTERFACE ws2_32)
endif()
# For pkg_check_modules(... cpp-httplib): a .pc file of the same content, the only one pkg-config
# sees in this build.
set(_kwd_pc_dir "${CMAKE_BINARY_DIR}/win-deps-pkgconfig")
file(STRINGS "${_kwd_include}/httplib.h" _kwd_httplib_version
  REGEX "^#define CPPHTTPLIB_VERSION \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" _kwd_httplib_version "${_kwd_httplib_version}")
file(CONFIGURE OUTPUT "${_kwd_pc_dir}/cpp-httplib.pc" @ONLY CONTENT [[
Name: cpp-httplib
Description: A C++ HTTP server and client library (header-only, Windows build)
Version: @_kwd_httplib_version@
Libs: -lws2_32
Cflags: -I@_kwd_include@ -DWIN32_LEAN_AND_MEAN -DNOMINMAX
]])
set(ENV{PKG_CONFIG_LIBDIR} "${_kwd_pc_dir}")
set(ENV{PKG_CONFIG_PATH} "")

# --- nlohmann-json -------------------------------------------------------------------------
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(kestrune_nlohmann_json INTERFACE)
  target_include_directories(kestrune_nlohmann_json SYSTEM INTERFACE "${_kwd_include}")
  add_library(nlohmann_json::nlohmann_json ALIAS kestrune_nlohmann_json)
endif()

# --- GoogleTest ----------------------------------------------------------------------------
# Built with the project from Debian's sources. On MinGW it uses Windows's own threads and
# locks rather than pthreads by itself, so gtest_disable_pthreads needs no setting.
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${_kwd_gtest_src}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # Not this project's code: none of its warning options (or -Werror) apply.
  foreach(_kwd_target gtest gtest_main gmock gmock_main)
    set_property(TARGET ${_kwd_target} PROPERTY COMPILE_OPTIONS "")
  endforeach()
endif()

# --- Config files for find_package ---------------------------------------------------------
# Each says "found" and leaves the targets above as they are.
set(_kwd_cfg "${CMAKE_BINARY_DIR}/win-deps-cmake")
set(_kwd_json_header "${_kwd_include}/nlohmann/detail/abi_macros.hpp")
if(NOT EXISTS "${_kwd_json_header}")
  set(_kwd_json_header "${_kwd_include}/nlohmann/json.hpp")
endif()
file(STRINGS "${_kwd_json_header}" _kwd_lines
  REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
set(_kwd_json_version "")
foreach(_kwd_part MAJOR MINOR PATCH)
  string(REGEX MATCH "NLOHMANN_JSON_VERSION_${_kwd_part} ([0-9]+)" _kwd_match "${_kwd_lines}")
  list(APPEND _kwd_json_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN _kwd_json_version "." _kwd_json_version)
file(STRINGS "${_kwd_gtest_src}/CMakeLists.txt" _kwd_lines REGEX "GOOGLETEST_VERSION [0-9.]+")
string(REGEX MATCH "GOOGLETEST_VERSION ([0-9.]+)" _kwd_match "${_kwd_lines}")
set(_kwd_gtest_version "${CMAKE_MATCH_1}")
include(CMakePackageConfigHelpers)
foreach(_kwd_pkg nlohmann_json GTest)
  if(_kwd_pkg STREQUAL "GTest")
    set(_kwd_version "${_kwd_gtest_version}")
    set(_kwd_targets "GTest::gtest;GTest::gtest_main;GTest::gmock;GTest::gmock_main")
  else()
    set(_kwd_version "${_kwd_json_version}")
    set(_kwd_targets "nlohmann_json::nlohmann_json")
  endif()
  file(CONFIGURE OUTPUT "${_kwd_cfg}/${_kwd_pkg}/${_kwd_pkg}Config.cmake" @ONLY CONTENT [[
# Made by cmake/windows-deps.cmake, which defines the targets.
foreach(_t IN ITEMS @_kwd_targets@)
  if(NOT TARGET ${_t})
    message(FATAL_ERROR "${_t} is not defined: include cmake/windows-deps.cmake first")
  endif()
endforeach()
]])
  write_basic_package_version_file("${_kwd_cfg}/${_kwd_pkg}/${_kwd_pkg}ConfigVersion.cmake"
    VERSION "${_kwd_version}" COMPATIBILITY SameMajorVersion)
  set(${_kwd_pkg}_DIR "${_kwd_cfg}/${_kwd_pkg}" CACHE PATH "" FORCE)
endforeach()
