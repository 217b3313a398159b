#!/bin/sh
# Runs the benchmark and writes its report to bench/REPORT.md (and prints it).
#
#   bench/run.sh [--runs N] [--short SECONDS --long SECONDS] [--out FILE]
#   bench/run.sh --only SECTION,... [...]
#   bench/run.sh [...] --radio-minutes M
#
# Builds in build/ (or $TONEDECK_BUILD_DIR) as the tests do. The inputs are
# made once with the ffmpeg command and kept in BUILD/bench/inputs (the hour
# of FLAC is about 400 MB); a first run spends a few minutes on them. The run
# itself takes about nineteen minutes with the default 5 runs: leave the
# machine otherwise idle while it measures.
#
# --only runs the named sections alone (cpu, per_second, memory, first_pcm,
# seek, prefetch, stall, track_change, payloads, micro, moved_seek,
# net_change, radio), for work on one of them; `--only seek`, for one, takes
# a few minutes once the inputs exist, `--only net_change` five, `--only
# radio` about two and a half (an hour of each of its two streams at 60
# times real time; --radio-minutes M for another length). Such a
# partial report goes to BUILD/bench/REPORT.partial.md, never to
# bench/REPORT.md, which holds only whole runs.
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
for arg in "$@"; do
    case $arg in
    --only) out="$build/bench/REPORT.partial.md" ;;
    esac
done
exec "$build/bench/tonedeck_report" --out "$out" "$@"
