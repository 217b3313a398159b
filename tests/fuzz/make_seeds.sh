#!/bin/sh
# Seed corpora for the fuzz targets and the damaged inputs for the valgrind
# run, all cut from the generated fixtures: make_seeds.sh FIXTURE_DIR OUTDIR
#
#   OUTDIR/fuzz_mix/    MP3 and MP2 heads, with and without an ID3v2 tag
#   OUTDIR/fuzz_queue/  short programs of appends, fetches, lookups, releases
#   OUTDIR/fuzz_open/   the head of every fixture, tags after a short MP3, and
#                       one with the mix tag
#   OUTDIR/damaged/     a few cut and corrupted files for valgrind
#
# Deterministic: the same fixtures give the same seeds. Rewritten whole on
# every run (they are small), under a temporary name first.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 FIXTURE_DIR OUTDIR" >&2
    exit 2
fi
fx=$1
out=$2
tmp="$out.tmp.$$"
trap 'rm -rf "$tmp"' EXIT
rm -rf "$tmp"
mkdir -p "$tmp/fuzz_mix" "$tmp/fuzz_queue" "$tmp/fuzz_open" "$tmp/damaged"

cut() {  # cut FILE BYTES OUT
    head -c "$2" "$1" >"$3"
}
# Overwrites COUNT bytes at OFFSET of FILE with 0xFF, a byte that starts syncs.
smash() {  # smash FILE OFFSET COUNT
    i=0
    while [ "$i" -lt "$3" ]; do printf '\377'; i=$((i + 1)); done |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# --- the frame reader and the scrambler
for f in mp3_stereo.mp3 mp3_mono.mp3 mp3_vbr.mp3 mp3_8k.mp3 mp2.mp2; do
    cut "$fx/$f" 6000 "$tmp/fuzz_mix/head-$f"
done
cut "$fx/mp3_cover.mp3" 24000 "$tmp/fuzz_mix/head-mp3_cover.mp3"
# A tag of size 0, then one frame header cut short; a lone sync; a final 0xFF.
printf 'ID3\003\000\000\000\000\000\000\377\373\220' >"$tmp/fuzz_mix/tag-then-cut-header"
printf '\377\373' >"$tmp/fuzz_mix/lone-sync"
printf 'abc\377' >"$tmp/fuzz_mix/ends-in-ff"

# --- the packet queue: op byte (mod 4: append, fetch, lookup, release)
printf '\000\000\144\001\000\000\310\002\004\000\000\001\000\000\001\000\001\001\000\002\002\000\000\144' \
    >"$tmp/fuzz_queue/appends-fetches-lookups"
printf '\100\000\040\007\200\377\377\011\001\000\001\003\000\000\010\001\001\000\000\002\000\001\000' \
    >"$tmp/fuzz_queue/side-data-big-release"
head -c 512 "$fx/flac16.flac" >"$tmp/fuzz_queue/flac-bytes"

# --- the engine
for f in "$fx"/*; do
    name=$(basename "$f")
    case "$name" in .*) continue ;; esac
    [ -f "$f" ] || continue  # the tracks, not the folder of their parts
    cut "$f" 65536 "$tmp/fuzz_open/head-$name"
done
# Tags after the audio, within the size the target takes: a short MP3, then
# the start of each kind of tag that the tagged fixtures carry.
audio_end=$(wc -c <"$fx/tag_audio.mp3")
for f in tag_apev2.mp3 tag_lyrics3.mp3 tag_id3v24.mp3 tag_png.mp3 tag_jpeg.mp3; do
    { cat "$fx/mp3_8k.mp3"; tail -c +$((audio_end + 1)) "$fx/$f" | head -c 24000; } >"$tmp/fuzz_open/tail-$f"
done
{ head -c 20000 "$fx/mp3_stereo.mp3"; printf 'OOXX'; } >"$tmp/fuzz_open/mp3-with-mix-tag"

# --- damaged inputs for valgrind: cut, smashed, and compressed bytes without
# their header (as good as noise)
cut "$fx/mp3_stereo.mp3" 1500 "$tmp/damaged/cut-mp3"
cut "$fx/flac16.flac" 9000 "$tmp/damaged/cut-flac"
cut "$fx/vorbis.ogg" 7000 "$tmp/damaged/cut-ogg"
cut "$fx/opus.opus" 5000 "$tmp/damaged/cut-opus"
cut "$fx/aac.m4a" 30000 "$tmp/damaged/cut-m4a"
cut "$fx/mp3_stereo.mp3" 20000 "$tmp/damaged/smashed-mp3"
smash "$tmp/damaged/smashed-mp3" 5000 16
cut "$fx/flac16.flac" 30000 "$tmp/damaged/smashed-flac"
smash "$tmp/damaged/smashed-flac" 12000 64
cut "$fx/wav_s16.wav" 20000 "$tmp/damaged/smashed-wav"
smash "$tmp/damaged/smashed-wav" 20 8
dd if="$fx/aac.m4a" of="$tmp/damaged/noise" bs=1 skip=20000 count=4096 status=none
if [ -f "$fx/amrnb.amr" ]; then cut "$fx/amrnb.amr" 700 "$tmp/damaged/cut-amr"; fi

rm -rf "$out"
mv "$tmp" "$out"
