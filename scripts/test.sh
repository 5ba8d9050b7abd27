#!/usr/bin/env bash
# Builds everything and runs every test tier; ends with CTest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# As many compilers and tests at once as the machine has cores (TESSALINE_JOBS to change it), not
# Ninja's default of two more.
export TESSALINE_JOBS=${TESSALINE_JOBS:-$(nproc)}

# The platform-neutral code built with clang, AddressSanitizer and UndefinedBehaviorSanitizer in a
# tree of its own: the fuzz targets (CTest of the main build runs each for 10 seconds) and the unit
# tests once more (CTest runs them beside the rest).
cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSALINE_CORE_ONLY=ON -DTESSALINE_FUZZ=ON -DTESSALINE_WERROR=ON >/dev/null
cmake --build "$top/build-fuzz" -j "$TESSALINE_JOBS" --target fuzz_targets unit_tests

# The service and broadcast tests built with clang and ThreadSanitizer in a tree of their own;
# CTest of the main build runs each suite as one more test.
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSALINE_TSAN=ON -DTESSALINE_WERROR=ON >/dev/null
cmake --build "$top/build-tsan" -j "$TESSALINE_JOBS" --target service_tests broadcast_tests

# The Windows tier: its libraries, then the core, the service client, the broadcast task and the
# Win32 platform services cross-built with mingw-w64; CTest of the main build runs their tests
# under Wine as one more test.
"$top/scripts/windows/build.sh"

"$top/scripts/build.sh" -DTESSALINE_WERROR=ON \
  -DTESSALINE_SANITIZED_UNIT_TESTS="$top/build-fuzz/native/tests/unit_tests" \
  -DTESSALINE_FUZZ_TARGETS="$top/build-fuzz/native/tests/fuzz" \
  -DTESSALINE_TSAN_TESTS="$top/build-tsan/native/tests" \
  -DTESSALINE_WINDOWS_TIER="$top/build-mingw"
cd "$top/build"
exec ctest --output-on-failure -j "$TESSALINE_JOBS" "$@"
