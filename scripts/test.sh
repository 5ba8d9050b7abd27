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

# The fuzz targets, built with clang and libFuzzer in a tree of their own; CTest of the main build
# runs each for 30 seconds.
cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSALINE_CORE_ONLY=ON -DTESSALINE_FUZZ=ON -DTESSALINE_WERROR=ON >/dev/null
cmake --build "$top/build-fuzz" --target fuzz_targets

"$top/scripts/build.sh" -DTESSALINE_WERROR=ON \
  -DTESSALINE_SANITIZED_UNIT_TESTS="$top/build-sanitize/native/tests/unit_tests" \
  -DTESSALINE_FUZZ_TARGETS="$top/build-fuzz/native/tests/fuzz"
cd "$top/build"
exec ctest --output-on-failure -j "$(nproc)" "$@"
