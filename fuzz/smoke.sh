#!/usr/bin/env bash
# Builds every fuzz target and runs each for a few seconds on its seed
# corpus, so the targets stay buildable and the seeds stay clean.
set -euo pipefail
ROOT="$1"
SECONDS_EACH="${NIMBREL_FUZZ_SMOKE_SECONDS:-5}"
BUILD="$ROOT/build-fuzz"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >"$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log" >&2; exit 1; }
# Only the targets: the rest of the tree is not built for the fuzzer.
mapfile -t targets < <(cmake --build "$BUILD" --target help | sed -n 's/^\.\.\. \(fuzz_[a-z0-9_]*\).*/\1/p')
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets" >&2; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"
status=0
for target in "$BUILD"/bin/fuzz_*; do
  [ -x "$target" ] || continue
  name="${target##*/fuzz_}"
  work="$BUILD/corpus/$name"
  mkdir -p "$work"
  if "$target" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "$work" "$ROOT/fuzz/corpus/$name" \
       >"$BUILD/fuzz_$name.log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs' "$BUILD/fuzz_$name.log" | tail -1)"
  else
    echo "fuzz $name: FAILED (see $BUILD/fuzz_$name.log)" >&2
    tail -30 "$BUILD/fuzz_$name.log" >&2
    status=1
  fi
done
exit $status
