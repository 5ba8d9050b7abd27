#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each for the given time.
#   scripts/fuzz.sh [seconds per target, default 60] [target …]   (targets: see below)
# New inputs go to build-fuzz/corpus/<target>/, findings to build-fuzz/findings/<target>/; the
# seeds kept in the repository (native/tests/fuzz/corpus/<target>/) are only read.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true

cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTESSALINE_CORE_ONLY=ON -DTESSALINE_FUZZ=ON -DTESSALINE_WERROR=ON >/dev/null
cmake --build "$top/build-fuzz" --target fuzz_targets

fuzz="$top/native/tests/fuzz"
targets=("$@")
if ((${#targets[@]} == 0)); then
  # shellcheck disable=SC2207
  targets=($(sed -n 's/^set(tessaline_fuzz_targets \(.*\))$/\1/p' "$fuzz/targets.cmake"))
fi
json_targets=" $(sed -n 's/^set(tessaline_fuzz_json_targets \(.*\))$/\1/p' "$fuzz/targets.cmake") "

status=0
for t in "${targets[@]}"; do
  corpus="$top/build-fuzz/corpus/$t"
  findings="$top/build-fuzz/findings/$t"
  mkdir -p "$corpus" "$findings"
  dict=()
  if [[ $json_targets == *" $t "* ]]; then dict=(-dict="$fuzz/json.dict"); fi
  echo "fuzz: $t for ${seconds}s"
  if ! "$top/build-fuzz/native/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "$fuzz/corpus/$t"; then
    echo "fuzz: $t found a failure; its input is in $findings/"
    status=1
  fi
done
exit $status
