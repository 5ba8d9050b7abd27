# Cross-compiling for 64-bit Windows with mingw-w64 (the posix thread model of Debian's
# g++-mingw-w64-x86-64-posix); what it builds runs under Wine. The third-party libraries come
# from a prefix made by scripts/windows/deps.sh.
#
#   cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw.cmake \
#         -DTESSALINE_MINGW_PREFIX=$PWD/build-mingw-deps

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

get_filename_component(tessaline_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT TESSALINE_MINGW_PREFIX)
  set(TESSALINE_MINGW_PREFIX "${tessaline_top}/build-mingw-deps")
endif()
set(TESSALINE_MINGW_PREFIX "${TESSALINE_MINGW_PREFIX}" CACHE PATH "Prefix of the Windows tier's libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSALINE_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TESSALINE_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks in the prefix only.
set(ENV{PKG_CONFIG_LIBDIR} "${TESSALINE_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_ROOT_DIR "${TESSALINE_MINGW_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${TESSALINE_MINGW_PREFIX}/include")

# Self-contained executables: no libstdc++, libgcc or winpthread DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Programs of the build (the asset generator) and the tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${tessaline_top}/scripts/windows/wine.sh")
