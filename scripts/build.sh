#!/usr/bin/env bash
# Configures and builds the program into build/ (extra arguments go to CMake).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -G Ninja "$@" >/dev/null
cmake --build "$top/build" -j "${TESSALINE_JOBS:-$(nproc)}"
