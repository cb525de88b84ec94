#!/usr/bin/env bash
# Runs one fuzz target for a while: fuzz/run.sh TARGET SECONDS
#
# TARGET is host_fuzz, chip_fuzz, config_fuzz or args_fuzz. The target is built first (clang,
# libFuzzer, ASan, UBSan) in $FUZZ_BUILD (default build/fuzz). The committed seeds in
# fuzz/corpus/TARGET are read, never written: what the fuzzer learns goes to
# $FUZZ_BUILD/corpus/TARGET, and an input that breaks something to $FUZZ_BUILD/artifacts/.
# Exits non-zero when the fuzzer found a crash or a broken invariant; replay the saved input
# with: $FUZZ_BUILD/TARGET <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: fuzz/run.sh TARGET SECONDS}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS}
build=${FUZZ_BUILD:-build/fuzz}

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: run 'make deps' first" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDUSKVALE_FUZZ=ON -DDUSKVALE_TESTS=OFF -DDUSKVALE_WERROR=ON \
    -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS >/dev/null
fi
cmake --build "$build" --target "$target" -j "$(nproc)" >/dev/null

work="$build/corpus/$target"
mkdir -p "$work" "$build/artifacts"
log="$build/$target.log"
echo "fuzz $target: ${seconds}s"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$build/$target" "$work" "fuzz/corpus/$target" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
if [ "$status" -ne 0 ]; then
  grep -E 'INVARIANT BROKEN|bytes:|ERROR:|SUMMARY:|Test unit written' "$log" >&2 || tail -40 "$log" >&2
  echo "fuzz $target: FAILED after ${runs:-?} executions (log: $log)" >&2
  exit "$status"
fi
echo "fuzz $target: ${runs:-?} executions in ${took:-?} s, nothing found"
