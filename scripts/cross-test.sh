#!/bin/sh
# Cross-builds the library and its C++ tests for an ARM processor and runs the
# tests under qemu-user, with the reference PCM from that processor's own
# ffmpeg (also under qemu):
#
#   scripts/cross-test.sh arm64|armhf              every test that runs there
#   scripts/cross-test.sh arm64 --ci               the subset that CI runs
#   scripts/cross-test.sh armhf -R Seek            ctest's own arguments
#   scripts/cross-test.sh arm64 --ci -R Pcm        CI's build, these tests
#
# As root it first installs what is missing, as setup.sh does (idempotent):
# the architecture for dpkg, Debian's cross compiler, the target's -dev
# packages through multiarch, qemu-user, and, unpacked under
# /opt/tonedeck-cross/ARCH, the target's ffmpeg and a headless JDK (the
# online tests start a JVM inside the test process; neither package can be
# installed beside the host's own). Builds in build-ARCH/.
# TONEDECK_JOBS sets the build and test parallelism (default: every core).
# Prints ctest's summary; exits non-zero on any failure.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

arch=${1:-}
case "$arch" in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *)
        echo "usage: $0 arm64|armhf [--ci | ctest arguments...]" >&2
        exit 2
        ;;
esac
shift

# What CI runs of each cross suite, a few minutes at most (docs/arm.md has
# the times): the engine's own tests (every format's PCM against the
# target's ffmpeg, tracks joined without a gap, the seeks, the 40-minute
# track, the threads), the queue, the engine over http, online tracks over
# http and https through the JVM, the bad-input tables and the seeks racing
# pulls. The rest (the online faults and outages, every fixture cut at 8
# places, the stress sessions, the test support's own tests, the frame
# reader and the fuzz replays) runs in the full suite.
ci_targets="engine_test queue_test formats_test engine_network_test online_test bad_input_test seek_race_test"
ci_tests='^(Session|Download|Pcm|Gapless|Icy|Seek|MixPlayback|Threads|QueueTest|Kills|Settings|NeedsRanges|Paths|Tracks/AutoDownload|BadInput|SeekRace)[./]'
# Not run under qemu: a bound on time (90 ms from open to the first PCM) is
# for a processor at full speed, and under emulation on a busy machine it is
# not met even alone (101 ms seen); the x86 suites check it. And a scenario
# that needs the close to land while the first input's thread is still
# reading: under qemu that thread has often read the whole (short) input by
# then, or is caught inside a read.
skipped_tests='^(Threads\.TrackChangeHasNoFixedSleep|Download\.AStaleThreadNeverTouchesTheNextInput)$'
targets=all
mode=full
if [ "${1:-}" = "--ci" ]; then
    shift
    targets=$ci_targets
    mode=ci
fi
if [ $# -gt 0 ]; then
    mode=as_given
fi

sh scripts/setup.sh

jobs=${TONEDECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
target=/opt/tonedeck-cross/$arch

packages="qemu-user crossbuild-essential-$arch"
for p in libavformat-dev libavcodec-dev libavutil-dev libswresample-dev \
         libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev zlib1g-dev libopencore-amrnb-dev \
         libcurl4-gnutls-dev \
         libavdevice59 libavfilter8 libpostproc56; do
    packages="$packages $p:$arch"
done

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=""
for p in $packages; do
    installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; run as root:" >&2
        echo "  dpkg --add-architecture $arch && apt-get update && apt-get install -y --no-install-recommends$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
    fi
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
fi

# The packages that cannot be installed beside the host's: unpacked, and
# unpacked again when the archive serves another version.
unpack() {  # unpack PACKAGE
    version=$(apt-cache show --no-all-versions "$1:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
    stamp="$target/stamps/$1"
    if [ -n "$version" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "$target/root lacks $1:$arch; run as root once" >&2
        exit 1
    fi
    mkdir -p "$target/debs" "$target/stamps" "$target/root"
    rm -f "$target/debs/$1"_*.deb
    (cd "$target/debs" && apt-get download -qq "$1:$arch" 2>&1) | grep -v '^W: Download is performed unsandboxed' >&2 || true
    deb=$(ls "$target/debs/$1"_*.deb)
    dpkg -x "$deb" "$target/root"
    dpkg-deb -f "$deb" Version >"$stamp"
}
unpack ffmpeg
unpack openjdk-17-jre-headless
unpack openjdk-17-jdk-headless
target_ffmpeg=$target/root/usr/bin/ffmpeg
target_jdk=$(ls -d "$target"/root/usr/lib/jvm/java-17-openjdk-"$arch")

# The JDK found for JNI is the target's (headers and libjvm); javac and jar,
# which build the Java class the online tests load, are the host's.
host_tool() { readlink -f "$(command -v "$1")"; }

build=build-$arch
echo "== configure $build"
cmake -S . -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTONEDECK_BENCH=OFF \
    -DTONEDECK_TARGET_FFMPEG="$target_ffmpeg" \
    -DJAVA_HOME="$target_jdk" \
    -DJava_JAVA_EXECUTABLE="$(host_tool java)" \
    -DJava_JAVAC_EXECUTABLE="$(host_tool javac)" \
    -DJava_JAR_EXECUTABLE="$(host_tool jar)" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
echo "== build $build ($targets)"
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets >"$build.build.log" 2>&1 || { tail -50 "$build.build.log"; exit 1; }
echo "== test $build (qemu-user)"
run_ctest() { ctest --test-dir "$build" --output-on-failure --timeout 900 "$@"; }
case $mode in
    as_given) run_ctest -j"$jobs" "$@" ;;
    ci)
        status=0
        run_ctest -j"$jobs" -R "$ci_tests" -E "$skipped_tests" || status=1
        exit $status
        ;;
    full)
        status=0
        run_ctest -j"$jobs" -E "$skipped_tests" || status=1
        exit $status
        ;;
esac
