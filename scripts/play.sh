#!/bin/sh
# Plays a track through libtonedeck.so and the Java class, as the app would,
# and writes what it decodes to a WAV file:
#
#   scripts/play.sh                       a generated sample -> build/sample/sample.wav
#   scripts/play.sh song.mp3              -> ./song.wav
#   scripts/play.sh http://host/a.mp3 -o a.wav
#   scripts/play.sh song.flac -o - | aplay -f S16_LE -r 44100 -c 2
#   scripts/play.sh song.mp3 --info       duration, rate, channels, format
#
# Options (--start SECONDS, --cache PATH, --info, -o FILE): scripts/play.sh --help.
# The first run installs what is missing (scripts/setup.sh) and builds the
# library and the jars into build/ (or $TONEDECK_BUILD_DIR; extra configure
# arguments in $TONEDECK_CMAKE_ARGS).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TONEDECK_BUILD_DIR:-$root/build}
lib=$build/libtonedeck.so
jar=$build/java/tonedeck-play.jar

say() { echo "play.sh: $*" >&2; }

if [ ! -f "$lib" ] || [ ! -f "$jar" ] || [ ! -f "$build/java/tonedeck.jar" ]; then
    say "first use: installing what is missing and building into $build"
    sh "$root/scripts/setup.sh"
    mkdir -p "$build"
    # shellcheck disable=SC2086 # extra arguments, split on purpose
    cmake -S "$root" -B "$build" ${TONEDECK_CMAKE_ARGS:-} >"$build/configure.log" 2>&1 || {
        cat "$build/configure.log" >&2
        say "cmake configure failed (log: $build/configure.log)"
        exit 1
    }
    cmake --build "$build" --target tonedeck_play -j "$(nproc 2>/dev/null || echo 2)" >&2
fi

# The JDK of the java on the PATH, falling back to Debian's default.
java_bin=$(command -v java 2>/dev/null || true)
if [ -n "$java_bin" ]; then
    jdk=$(dirname "$(dirname "$(readlink -f "$java_bin")")")
else
    jdk=$(readlink -f /usr/lib/jvm/default-java)
    java_bin=$jdk/bin/java
fi
jsig=$jdk/lib/libjsig.so
if [ ! -f "$jsig" ]; then
    say "no libjsig.so in $jdk; the library's signal handlers need it"
    exit 1
fi

# Is there an input among the arguments? Options that take a value hide it.
has_input=0
help=0
info=0
skip=0
for a in "$@"; do
    if [ $skip -eq 1 ]; then skip=0; continue; fi
    case $a in
        -o|--output|--start|--cache) skip=1 ;;
        -h|--help) help=1 ;;
        --info) info=1 ;;
        -) has_input=1 ;;
        -*) ;;
        *) has_input=1 ;;
    esac
done

if [ $has_input -eq 0 ] && [ $help -eq 0 ]; then
    sample_dir=$build/sample
    sample=$sample_dir/sample.mp3
    if [ ! -s "$sample" ]; then
        mkdir -p "$sample_dir"
        # Five seconds, a different tone on each channel.
        ffmpeg -hide_banner -nostdin -v error -y \
            -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=44100:d=5" \
            -c:a libmp3lame -b:a 128k -ac 2 "$sample_dir/.sample.tmp.mp3"
        mv -f "$sample_dir/.sample.tmp.mp3" "$sample"
    fi
    out_given=0
    for a in "$@"; do
        case $a in -o|--output) out_given=1 ;; esac
    done
    say "no input given: playing the sample $sample"
    if [ $out_given -eq 0 ] && [ $info -eq 0 ]; then
        set -- "$@" -o "$sample_dir/sample.wav"
        say "the WAV goes to $sample_dir/sample.wav"
    fi
    set -- "$sample" "$@"
fi

LD_PRELOAD="$jsig${LD_PRELOAD:+:$LD_PRELOAD}" exec "$java_bin" \
    -Dtonedeck.library.path="$lib" -jar "$jar" "$@"
