#!/usr/bin/env bash
# Runs the Windows tier's tests (built by build.sh) under Wine, with Wine's windows on a private
# Xvfb display; extra arguments go to CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/windows/wine-env.sh"
trap wine_down EXIT
wine_up display
cd "${TESSALINE_MINGW_BUILD:-$top/build-mingw}"
ctest --output-on-failure -j "${TESSALINE_JOBS:-$(nproc)}" "$@"
