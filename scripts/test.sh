#!/usr/bin/env bash
# Builds everything and runs every test tier; ends with CTest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# As many tests at once as the machine has cores (TESSALINE_JOBS to change it), not Ninja's
# default of two more.
export TESSALINE_JOBS=${TESSALINE_JOBS:-$(nproc)}

# The trees of the other tiers are built one after the other in the background at idle priority
# (SCHED_IDLE): they take only the time that the main tree's compilers and then its tests leave
# over (a third of two cores while the tests run), and every core once the tests are done. One
# tree at a time keeps the compilers, which a busier process stops but whose memory stays, few.
logs=$top/build-logs
rm -rf "$logs" && mkdir -p "$logs"
tiers_built() {
  local name start
  for name in fuzz tsan windows; do
    start=$SECONDS
    "build_$name" >"$logs/$name.log" 2>&1 || { echo "$name" >"$logs/failed"; return 1; }
    echo "built $name in $((SECONDS - start)) s"
  done
}

# The platform-neutral code built with clang, AddressSanitizer and UndefinedBehaviorSanitizer in a
# tree of its own: the fuzz targets (CTest of the main build runs each for 10 seconds) and the unit
# tests once more (CTest runs them beside the rest).
build_fuzz() {
  cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSALINE_CORE_ONLY=ON -DTESSALINE_FUZZ=ON -DTESSALINE_WERROR=ON >/dev/null &&
    cmake --build "$top/build-fuzz" -j "$TESSALINE_JOBS" --target fuzz_targets unit_tests
}

# The service and broadcast tests built with clang and ThreadSanitizer in a tree of their own;
# CTest of the main build runs each suite as one more test.
build_tsan() {
  cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSALINE_TSAN=ON -DTESSALINE_WERROR=ON >/dev/null &&
    cmake --build "$top/build-tsan" -j "$TESSALINE_JOBS" --target service_tests broadcast_tests
}

# The Windows tier: its libraries, then the core, the service client, the broadcast task and the
# Win32 platform services cross-built with mingw-w64; CTest of the main build runs their tests
# under Wine as one more test.
build_windows() { "$top/scripts/windows/build.sh"; }

# Where the scheduler refuses the idle policy, the lowest nice level comes closest.
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
# In a process group of its own, ended with the script however it ends.
export top logs
export -f tiers_built build_fuzz build_tsan build_windows
set -m
"${idle[@]}" bash -c tiers_built &
tiers_pid=$!
set +m
trap 'kill -- "-$tiers_pid" 2>/dev/null || true' EXIT

# The program as it ships, without the debug information that only a debugger needs (a third of
# the compile time of the Asio and Beast code), with every core at normal priority.
"$top/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DTESSALINE_WERROR=ON \
  -DTESSALINE_SANITIZED_UNIT_TESTS="$top/build-fuzz/native/tests/unit_tests" \
  -DTESSALINE_FUZZ_TARGETS="$top/build-fuzz/native/tests/fuzz" \
  -DTESSALINE_TSAN_TESTS="$top/build-tsan/native/tests" \
  -DTESSALINE_WINDOWS_TIER="$top/build-mingw"

# The main tree's own tests while the other trees build; then the tiers that run their builds.
tiers='^(fuzz|tsan|windows|sanitized)$'
status=0
(cd "$top/build" && ctest --output-on-failure -j "$TESSALINE_JOBS" -LE "$tiers" "$@") || status=$?

if ! wait "$tiers_pid"; then
  name=$(cat "$logs/failed" 2>/dev/null || echo "tier")
  echo "the $name build failed; its output ($logs/$name.log) ends:" >&2
  tail -n 60 "$logs/$name.log" >&2
  exit 1
fi

(cd "$top/build" && ctest --output-on-failure -j "$TESSALINE_JOBS" -L "$tiers" "$@") || status=$?
exit "$status"
