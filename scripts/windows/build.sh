#!/usr/bin/env bash
# The Windows tier's build: its libraries (deps.sh), then the core, the service client, the
# broadcast task, the Win32 platform services and their tests for x86_64-w64-mingw32, into
# build-mingw/ (extra arguments go to CMake). The asset generator runs under Wine meanwhile.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$top/build-mingw-deps
"$top/scripts/windows/deps.sh" "$prefix"
source "$top/scripts/windows/wine-env.sh"
trap wine_down EXIT
wine_up
# Optimised enough for brisk tests, without the debug information that costs most of the
# compile time of the Asio and Beast code here (-O1: 40 s for the WebSocket client, -O2 -g: 97 s).
cmake -S "$top" -B "$top/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw.cmake" \
  -DTESSALINE_MINGW_PREFIX="$prefix" -DTESSALINE_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" "$@" >/dev/null
cmake --build "$top/build-mingw" -j "${TESSALINE_JOBS:-$(nproc)}"
