#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, in the Windows tier's own Wine prefix, with
# the tier's DLLs (icu.dll) on its search path. The emulator of cmake/mingw.cmake.
set -euo pipefail
source "$(dirname "$0")/wine-env.sh"
dlls=${TESSALINE_MINGW_PREFIX:-$top/build-mingw-deps}/bin
export WINEPATH="Z:${dlls//\//\\}"
exec "$wine_bin" "$@"
