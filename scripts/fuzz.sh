#!/bin/sh
# Builds the libFuzzer targets (clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage on our own libraries) in build-fuzz/
# and runs each for a fixed time, all at once:
#
#   scripts/fuzz.sh                 60 s per target, every target
#   scripts/fuzz.sh 3600            an hour each
#   scripts/fuzz.sh 0 fuzz_mix      one target until stopped (Ctrl-C)
#
# Each target grows its corpus in build-fuzz/corpus/TARGET (seeded from the
# fixtures, kept across runs); a crash, leak, timeout or failed check leaves
# its input in build-fuzz/crashes/TARGET/ and fails the run. Such an input
# belongs in tests/fuzz/regressions/TARGET/ (a small file; the replay tests of
# every build run it from then on) with the fix that makes it pass.
# TONEDECK_FUZZ_JOBS: how many targets run at the same time (default: all).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-fuzz_mix fuzz_queue fuzz_open}
dir=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

echo "== configure $dir (clang-14, libFuzzer, ASan+UBSan)"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTONEDECK_FUZZ=ON -DTONEDECK_SANITIZE=address -DTONEDECK_JAVA=OFF -DTONEDECK_BENCH=OFF \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
echo "== build $dir"
cmake --build "$dir" -j"$jobs" --target fuzz_targets >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; exit 1; }

# Caps as FFmpeg's own fuzzers set them: input size, time per input, memory.
max_len() {
    case $1 in
    fuzz_queue) echo 4096 ;;
    *) echo 65536 ;;
    esac
}
timeout_s() {
    case $1 in
    fuzz_open) echo 25 ;;
    *) echo 10 ;;
    esac
}

run_one() {  # run_one TARGET: runs it, writes its summary line, returns its status
    t=$1
    corpus=$dir/corpus/$t
    crashes=$dir/crashes/$t
    mkdir -p "$corpus" "$crashes"
    cp -n "$dir/tests/fuzz/seeds/$t"/* "$corpus"/ 2>/dev/null || true
    if [ -d "tests/fuzz/regressions/$t" ]; then cp -n "tests/fuzz/regressions/$t"/* "$corpus"/ 2>/dev/null || true; fi
    log=$dir/fuzz-$t.log
    set +e
    TONEDECK_LOG=silent ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
        "$dir/tests/fuzz/$t" "$corpus" \
        -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout="$(timeout_s "$t")" \
        -rss_limit_mb=2560 -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1
    status=$?
    set -e
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | sed 's/cov: //')
    files=$(ls "$corpus" | wc -l)
    if [ "$status" -eq 0 ]; then
        echo "fuzz: $t: ${execs:-0} inputs in ${seconds} s, coverage ${cov:-?}, corpus $files files, no failure"
    else
        echo "fuzz: $t: FAILED (status $status) after ${execs:-?} inputs; input in $crashes/, log $log"
        grep -E "ERROR|SUMMARY|fuzz check failed|Test unit written" "$log" | head -20
    fi
    return "$status"
}

failed=0
running=0
pids=""
for t in $targets; do
    if [ "$running" -ge "${TONEDECK_FUZZ_JOBS:-99}" ]; then
        for p in $pids; do wait "$p" || failed=1; done
        pids=""
        running=0
    fi
    run_one "$t" >"$dir/fuzz-$t.summary" 2>&1 &
    pids="$pids $!"
    running=$((running + 1))
done
for p in $pids; do wait "$p" || failed=1; done
for t in $targets; do cat "$dir/fuzz-$t.summary"; done

if [ "$failed" -ne 0 ]; then
    echo "== fuzzing FAILED"
    exit 1
fi
