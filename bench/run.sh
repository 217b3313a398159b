#!/bin/sh
# Runs the benchmark and writes its report to bench/REPORT.md (and prints it).
#
#   bench/run.sh [--runs N] [--short SECONDS --long SECONDS] [--out FILE]
#   bench/run.sh --seek-only [--runs N]
#
# Builds in build/ (or $TONEDECK_BUILD_DIR) as the tests do. The inputs are
# made once with the ffmpeg command and kept in BUILD/bench/inputs (the hour
# of FLAC is about 400 MB); a first run spends a few minutes on them. The run
# itself takes about a quarter of an hour with the default 5 runs: leave the
# machine otherwise idle while it measures. --seek-only measures the seek
# section alone (a few minutes once the inputs exist) and writes it to
# BUILD/bench/seek_report.md, to be put in place of section 5 of the report.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TONEDECK_BUILD_DIR:-$root/build}
cd "$root"
sh scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEDECK_BENCH=ON >"$build.bench-configure.log" 2>&1 ||
    { cat "$build.bench-configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target tonedeck_report >"$build.bench-build.log" 2>&1 ||
    { tail -50 "$build.bench-build.log"; exit 1; }

out="$root/bench/REPORT.md"
for a in "$@"; do
    if [ "$a" = "--seek-only" ]; then out="$build/bench/seek_report.md"; fi
done
exec "$build/bench/tonedeck_report" --out "$out" "$@"
