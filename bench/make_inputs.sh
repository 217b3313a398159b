#!/bin/sh
# Generates the benchmark's inputs once:
#   make_inputs.sh OUTDIR [SHORT_SECONDS LONG_SECONDS]     (default 600 3600)
#
#   mp3_short.mp3   mp3_long.mp3    MP3, 128 kbit/s CBR, 44.1 kHz stereo
#   aac_short.m4a   aac_long.m4a    AAC-LC in MP4, 128 kbit/s
#   flac_short.flac flac_long.flac  FLAC, 16-bit
#   mp3_stall.mp3                   MP3 as above, 40 s (the long length when
#                                   that is shorter): served over HTTP
#   flac_hires.flac                 FLAC, 24-bit 96 kHz, the short length
#   flac_table.flac                 FLAC, 16-bit, the short length, from
#                                   libFLAC's own encoder (the flac command)
#                                   with its default seek table, a point every
#                                   10 s, as lossless services' files come
#   mp3_10x.mp3                     MP3, 32 kbit/s: ten times the long length
#                                   (ten hours), as a podcast service's
#   mp3_vbr.mp3                     MP3, VBR (LAME -q:a 2), the short length,
#                                   with its Xing table
#   mp3_vbr_notable.mp3             the same without it
#   mp3_vbr.s16 mp3_vbr_notable.s16 their decodes by the ffmpeg command
#                                   (16-bit, interleaved): where a seek lands
#
# The signal is music-like for the encoders: two gliding tones, two steady
# ones and a little noise, so that FLAC compresses to a realistic size
# (a tone alone would shrink to almost nothing). A file that exists and is
# newer than this script is kept; each is written under a temporary name
# first, so an interrupted run leaves no half file that looks finished.
set -eu

if [ $# -ne 1 ] && [ $# -ne 3 ]; then
    echo "usage: $0 OUTDIR [SHORT_SECONDS LONG_SECONDS]" >&2
    exit 2
fi
out=$1
short_s=${2:-600}
long_s=${3:-3600}
script=$0
mkdir -p "$out"

FFMPEG=${FFMPEG:-ffmpeg}
ff() { "$FFMPEG" -hide_banner -nostdin -v error -y "$@"; }
BITEXACT="-fflags +bitexact -flags:a +bitexact -map_metadata -1"
SIGNAL="aevalsrc=0.3*sin(2*PI*(220+20*sin(0.5*t))*t)+0.1*sin(2*PI*660*t)+0.01*(2*random(0)-1)|0.3*sin(2*PI*(277+15*sin(0.3*t))*t)+0.1*sin(2*PI*440*t)+0.01*(2*random(1)-1):s=44100:d=$long_s"

# The lengths the files were made for; other lengths make them anew.
stamp="$out/lengths"
if [ "$(cat "$stamp" 2>/dev/null)" != "$short_s $long_s" ]; then
    rm -f "$stamp"
fi
fresh() { [ -s "$stamp" ] && [ -s "$out/$1" ] && [ "$out/$1" -nt "$script" ]; }

all_fresh=1
for f in mp3_short.mp3 mp3_long.mp3 aac_short.m4a aac_long.m4a flac_short.flac flac_long.flac mp3_stall.mp3 \
    flac_hires.flac flac_table.flac mp3_10x.mp3 mp3_vbr.mp3 mp3_vbr_notable.mp3 mp3_vbr.s16 mp3_vbr_notable.s16; do
    fresh "$f" || all_fresh=0
done
[ "$all_fresh" -eq 0 ] || exit 0

tmp="$out/.tmp.$$"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"

# The long signal is rendered once (about a minute for an hour) and encoded
# seven times.
echo "generating the benchmark inputs in $out (a few minutes, once)" >&2
ff -f lavfi -i "$SIGNAL" -f s16le "$tmp/source.raw"
RAW="-f s16le -ar 44100 -ac 2 -i $tmp/source.raw"

encode() {  # encode NAME SECONDS codec-args...
    name=$1; seconds=$2; shift 2
    fresh "$name" && return 0
    ff $RAW -t "$seconds" $BITEXACT "$@" "$tmp/$name"
    mv -f "$tmp/$name" "$out/$name"
}

pids=""
for kind in short long; do
    if [ "$kind" = short ]; then s=$short_s; else s=$long_s; fi
    encode "mp3_$kind.mp3" "$s" -c:a libmp3lame -b:a 128k -f mp3 & pids="$pids $!"
    encode "aac_$kind.m4a" "$s" -c:a aac -b:a 128k -f mp4 & pids="$pids $!"
    encode "flac_$kind.flac" "$s" -c:a flac -f flac & pids="$pids $!"
done
stall_s=$(( long_s < 40 ? long_s : 40 ))
encode mp3_stall.mp3 "$stall_s" -c:a libmp3lame -b:a 128k -f mp3 & pids="$pids $!"
encode flac_hires.flac "$short_s" -ar 96000 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 -f flac & pids="$pids $!"
# Ten hours without encoding ten hours: the long length once, its packets
# copied ten times in a row.
ten_times() {
    fresh mp3_10x.mp3 && return 0
    ff $RAW -t "$long_s" $BITEXACT -c:a libmp3lame -b:a 32k -f mp3 "$tmp/mp3_32k.mp3"
    for i in 1 2 3 4 5 6 7 8 9 10; do echo "file '$tmp/mp3_32k.mp3'"; done >"$tmp/ten.txt"
    ff -f concat -safe 0 -i "$tmp/ten.txt" -c copy $BITEXACT -f mp3 "$tmp/mp3_10x.mp3"
    mv -f "$tmp/mp3_10x.mp3" "$out/mp3_10x.mp3"
}
ten_times & pids="$pids $!"
# FFmpeg's FLAC muxer writes no seek table; libFLAC's encoder does by default.
with_table() {
    fresh flac_table.flac && return 0
    ff $RAW -t "$short_s" $BITEXACT -c:a pcm_s16le -f wav "$tmp/table.wav"
    flac --silent --force --output-name="$tmp/flac_table.flac" "$tmp/table.wav"
    mv -f "$tmp/flac_table.flac" "$out/flac_table.flac"
}
with_table & pids="$pids $!"
vbr() {  # vbr NAME codec-args...: the encode and its decode (encode sets name)
    base=$1; shift
    encode "$base.mp3" "$short_s" -c:a libmp3lame -q:a 2 "$@" -f mp3
    fresh "$base.s16" && return 0
    ff -i "$out/$base.mp3" -f s16le -acodec pcm_s16le "$tmp/$base.s16"
    mv -f "$tmp/$base.s16" "$out/$base.s16"
}
vbr mp3_vbr & pids="$pids $!"
vbr mp3_vbr_notable -write_xing 0 & pids="$pids $!"
failed=0
for p in $pids; do wait "$p" || failed=1; done
if [ "$failed" -ne 0 ]; then
    echo "make_inputs.sh: an encode failed" >&2
    exit 1
fi
echo "$short_s $long_s" >"$stamp"
