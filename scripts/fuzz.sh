#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, and runs each of them for
# FUZZ_SECONDS (default 60) on a scratch copy of its corpus, all targets at
# once. Findings land in build-fuzz/findings/<target>/; the committed corpus
# is never written. Exits non-zero when a target finds a failing input.
#
#   FUZZ_SECONDS=600 scripts/fuzz.sh            every target, 10 minutes
#   FUZZ_TARGETS="render" scripts/fuzz.sh       one target
#   FUZZ_ARGS="-max_len=4096" scripts/fuzz.sh   extra libFuzzer options
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"render image cli"}
jobs=${JOBS:-$(nproc)}
build=build-fuzz

# The whole build carries coverage feedback (fuzzer-no-link), so the fuzzer
# also steers by the module's and the runtime's branches, not only the
# target's. The sanitizer runtime lives in the executable, and the module,
# which the executable loads with dlopen, takes its sanitizer symbols from
# there: clang does not link the runtime into shared objects, so the
# module's --no-undefined is lifted for this build only ("-z undefs" at the
# end of every link line, where it overrides the earlier option).
flags="-O1 -g1 -fsanitize=fuzzer-no-link"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_CXX_STANDARD_LIBRARIES=-Wl,-z,undefs \
  -DMOSSET_SANITIZE=address,undefined -DMOSSET_BUILD_FUZZ=ON >/dev/null
binaries=()
for target in $targets; do binaries+=("mosset_fuzz_$target"); done
cmake --build "$build" -j "$jobs" --target mosset "${binaries[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for target in $targets; do
  work=$build/corpus/$target
  findings=$build/findings/$target
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  cp fuzz/corpus/"$target"/* "$work"/
  # shellcheck disable=SC2086 # FUZZ_ARGS is a list of options
  "$build/bin/mosset_fuzz_$target" "$work" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" ${FUZZ_ARGS:-} >"$build/fuzz-$target.log" 2>&1 &
  pids+=("$!")
done

status=0
set -- $targets
for pid in "${pids[@]}"; do
  target=$1
  shift
  if wait "$pid"; then
    result="nothing found"
  else
    result="FAILED, see $build/fuzz-$target.log and $build/findings/$target/"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$target.log" | grep -o '[0-9]*$' || true)
  echo "fuzz $target: ${runs:-?} inputs in ${seconds}s, $result"
done
exit $status
