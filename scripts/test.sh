#!/bin/sh
# Builds everything and runs every test: the C++ tests, the Java tests in a
# real JVM, the HTTP tests against a local server, and the same suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer.
#
#   scripts/test.sh              all of it
#   TONEDECK_TEST_QUICK=1 ...    the plain build only
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
failed=0

run_suite() {
    # $1 build dir, the rest configure arguments
    dir=$1
    shift
    echo "== configure $dir $*"
    cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    echo "== build $dir"
    cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; return 1; }
    if grep -q "warning:" "$dir.build.log"; then
        grep "warning:" "$dir.build.log" | sort -u
        echo "== $dir: the build has warnings"
        return 1
    fi
    echo "== test $dir"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

mkdir -p build
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || failed=1

if [ -z "${TONEDECK_TEST_QUICK:-}" ]; then
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTONEDECK_SANITIZE=address -DTONEDECK_BENCH=OFF || failed=1
fi

if [ "$failed" -ne 0 ]; then
    echo "== FAILED"
    exit 1
fi
echo "== all tests passed"
