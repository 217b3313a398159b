#!/bin/sh
# Builds everything and runs every test: the C++ tests, the Java tests in a
# real JVM, the HTTP tests against a local server, and the same suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer; then the concurrency
# tests under ThreadSanitizer and each libFuzzer target for a short time.
#
#   scripts/test.sh              all of it
#   TONEDECK_TEST_QUICK=1 ...    the plain build only
#   TONEDECK_FUZZ_SECONDS=N ...  fuzz each target N seconds (default 20)
#   scripts/fuzz.sh SECONDS      the fuzzing alone, as long as you like
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
failed=0

# Configures and builds $1 and runs its tests. $2: the targets to build
# ("all" for everything), $3: the test label to run ("" for every test), the
# rest: configure arguments. A compiler warning fails the build (the project
# sets CMAKE_COMPILE_WARNING_AS_ERROR).
run_build() {
    dir=$1
    targets=$2
    label=$3
    shift 3
    echo "== configure $dir $*"
    cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    echo "== build $dir ($targets)"
    # shellcheck disable=SC2086
    cmake --build "$dir" -j"$jobs" --target $targets >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; return 1; }
    echo "== test $dir${label:+ (label $label)}"
    if [ -n "$label" ]; then
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -L "^$label\$"
    else
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
    fi
}

mkdir -p build
run_build build all "" -DCMAKE_BUILD_TYPE=RelWithDebInfo || failed=1

if [ -z "${TONEDECK_TEST_QUICK:-}" ]; then
    run_build build-asan all "" -DCMAKE_BUILD_TYPE=Debug -DTONEDECK_SANITIZE=address -DTONEDECK_BENCH=OFF || failed=1
    # The threads of the engine, its download thread and the tests' seekers,
    # the HTTP client's thread and its callers, and the canary that shows a
    # planted race is still caught. The JVM cannot run under
    # ThreadSanitizer; the bridge's threads are the engine's.
    run_build build-tsan "stress_test seek_race_test session_churn_test tsan_canary_test common_test http_client_test" concurrency \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEDECK_SANITIZE=thread -DTONEDECK_JAVA=OFF -DTONEDECK_BENCH=OFF || failed=1
    sh scripts/fuzz.sh "${TONEDECK_FUZZ_SECONDS:-20}" || failed=1
fi

if [ "$failed" -ne 0 ]; then
    echo "== FAILED"
    exit 1
fi
echo "== all tests passed"
