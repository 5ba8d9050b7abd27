#!/usr/bin/env bash
# Builds everything and runs every test tier; ends with CTest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# As many tests at once as the machine has cores (TESSALINE_JOBS to change it), not Ninja's
# default of two more.
export TESSALINE_JOBS=${TESSALINE_JOBS:-$(nproc)}

# The trees of the other tiers are built in the background at idle priority (SCHED_IDLE): they
# take only the time the main tree's compilers and then its tests leave over (a third of two
# cores while the tests run), so neither waits for them. A quarter of the cores each keeps their
# compilers, which a busier process stops but whose memory stays, few.
build_jobs=$((TESSALINE_JOBS / 4 > 0 ? TESSALINE_JOBS / 4 : 1))
logs=$top/build-logs
rm -rf "$logs" && mkdir -p "$logs"
pids=() names=()
# Each build in a process group of its own, ended with the script however it ends.
set -m
trap 'for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done' EXIT
build() {
  local name=$1
  shift
  (
    start=$SECONDS
    TESSALINE_JOBS=$build_jobs chrt --idle 0 "$@" >"$logs/$name.log" 2>&1
    echo "built $name in $((SECONDS - start)) s"
  ) &
  pids+=($!) names+=("$name")
}

# The platform-neutral code built with clang, AddressSanitizer and UndefinedBehaviorSanitizer in a
# tree of its own: the fuzz targets (CTest of the main build runs each for 10 seconds) and the unit
# tests once more (CTest runs them beside the rest).
build fuzz bash -c 'cmake -S "$1" -B "$1/build-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSALINE_CORE_ONLY=ON -DTESSALINE_FUZZ=ON -DTESSALINE_WERROR=ON >/dev/null &&
  cmake --build "$1/build-fuzz" -j "$TESSALINE_JOBS" --target fuzz_targets unit_tests' _ "$top"

# The service and broadcast tests built with clang and ThreadSanitizer in a tree of their own;
# CTest of the main build runs each suite as one more test.
build tsan bash -c 'cmake -S "$1" -B "$1/build-tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSALINE_TSAN=ON -DTESSALINE_WERROR=ON >/dev/null &&
  cmake --build "$1/build-tsan" -j "$TESSALINE_JOBS" --target service_tests broadcast_tests' _ "$top"

# The Windows tier: its libraries, then the core, the service client, the broadcast task and the
# Win32 platform services cross-built with mingw-w64; CTest of the main build runs their tests
# under Wine as one more test.
build windows "$top/scripts/windows/build.sh"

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

failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "the ${names[$i]} build failed; its output ($logs/${names[$i]}.log) ends:" >&2
    tail -n 60 "$logs/${names[$i]}.log" >&2
    failed=1
  fi
done
if ((failed)); then exit 1; fi

(cd "$top/build" && ctest --output-on-failure -j "$TESSALINE_JOBS" -L "$tiers" "$@") || status=$?
exit "$status"
