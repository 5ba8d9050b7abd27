#!/usr/bin/env bash
# Builds everything and runs every test tier; ends with CTest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

# The platform-neutral tests once more under AddressSanitizer and UndefinedBehaviorSanitizer;
# CTest of the main build runs them beside the rest.
cmake -S "$top" -B "$top/build-sanitize" -G Ninja -DTESSALINE_CORE_ONLY=ON -DTESSALINE_SANITIZE=ON \
  -DTESSALINE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$top/build-sanitize"

# The Windows tier: its libraries, then the core, the service client, the broadcast task and the
# Win32 platform services cross-built with mingw-w64; CTest of the main build runs their tests
# under Wine as one more test.
"$top/scripts/windows/build.sh"

"$top/scripts/build.sh" -DTESSALINE_WERROR=ON \
  -DTESSALINE_SANITIZED_UNIT_TESTS="$top/build-sanitize/native/tests/unit_tests" \
  -DTESSALINE_WINDOWS_TIER="$top/build-mingw"
cd "$top/build"
exec ctest --output-on-failure -j "$(nproc)" "$@"
