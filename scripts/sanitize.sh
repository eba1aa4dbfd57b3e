#!/usr/bin/env bash
# Builds and tests under a sanitizer. Usage: sanitize.sh asan|tsan
#
#   asan  AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer,
#         every report fatal, in build-asan; runs the whole test suite.
#   tsan  ThreadSanitizer in build-tsan; builds the executables with
#         multi-threaded tests (target mosset_thread_tests) and runs their
#         tests (label "threads"): pixel iteration and scaling on several
#         threads, concurrent renders, the font, atomic files, PNG encoding.
#
# JOBS sets the parallelism of the build and of ctest (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
jobs=${JOBS:-$(nproc)}

# -O1 is what the sanitizers are designed for (fast enough, little inlining
# to blur reports) and -g1 (line tables) is all a symbolized report needs;
# both halve the compile time of -O2 -g, which dominates the CI run. Asserts
# stay on (no NDEBUG).
configure() {  # build-dir sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_FLAGS="-O1 -g1" \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DMOSSET_SANITIZE="$2" >/dev/null
}

case "$kind" in
  asan)
    # float-cast-overflow is not part of GCC's "undefined" group; a double
    # out of an integer's range (or NaN) converted to it is undefined, and
    # the module converts doubles to integers on every pixel.
    configure build-asan address,undefined,float-cast-overflow
    cmake --build build-asan -j "$jobs"
    export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    cd build-asan && ctest --output-on-failure -j "$jobs"
    ;;
  tsan)
    configure build-tsan thread
    # Only the executables that hold tests labelled "threads", and what
    # they load; ctest skips the rest, which are not built here.
    cmake --build build-tsan -j "$jobs" --target mosset mosset_thread_tests
    # No suppressions: ThreadSanitizer cannot follow the synchronisation
    # inside the uninstrumented TBB library, so in this build parallel
    # loops run on plain std::threads, which it can follow (see
    # runtime/include/mosset/runtime/parallel.h). Any report is then real.
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    cd build-tsan && ctest --output-on-failure -j "$jobs" -L threads
    ;;
  *)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac
