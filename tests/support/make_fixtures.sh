#!/bin/sh
# Generates the media files the tests decode:
#   make_fixtures.sh OUTDIR [AMRNB_GEN [RUNNER...]]
#
# Every file comes from an FFmpeg lavfi source with bit-exact flags and no
# metadata, so two runs on the same FFmpeg give the same bytes. A file that
# exists and is newer than this script is kept; each one is written under a
# temporary name first so that an interrupted run never leaves a half file
# that looks fresh. AMRNB_GEN (or env TONEDECK_AMRNB_GEN) is the amrnb_gen
# program; without it amrnb.amr is skipped with a warning. RUNNER, the words
# after it, run AMRNB_GEN when it is built for another processor (qemu-user);
# the ffmpeg command is always the host's.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 OUTDIR [AMRNB_GEN [RUNNER...]]" >&2
    exit 2
fi
out=$1
amrnb_gen=${2:-${TONEDECK_AMRNB_GEN:-}}
script=$0
shift $(( $# < 2 ? $# : 2 ))
mkdir -p "$out"

FFMPEG=${FFMPEG:-ffmpeg}
# -nostdin: ffmpeg otherwise reads keys from a terminal and stalls under make.
ff() { "$FFMPEG" -hide_banner -nostdin -v error -y "$@"; }
BITEXACT="-fflags +bitexact -flags:a +bitexact -map_metadata -1"

# Two tones, one per channel, so a channel swap or a mono downmix shows.
stereo() {  # stereo RATE SECONDS
    echo "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=$1:d=$2"
}
mono() {    # mono RATE SECONDS
    echo "aevalsrc=0.5*sin(2*PI*440*t):s=$1:d=$2"
}
# The long files sweep their pitch, so that every second sounds different and a
# seek that lands in the wrong place is caught by comparing samples.
sweep() {   # sweep RATE SECONDS
    echo "aevalsrc=0.5*sin(2*PI*(200*t+10*t*t))|0.4*sin(2*PI*(900*t-10*t*t)):s=$1:d=$2"
}

# fresh NAME [EXTRA_DEP]: true when NAME is up to date and can be skipped.
fresh() {
    [ -s "$out/$1" ] && [ "$out/$1" -nt "$script" ] || return 1
    [ $# -lt 2 ] || [ "$out/$1" -nt "$2" ]
}

# gen NAME ffmpeg-args...: the output file is the last argument's place.
gen() {
    name=$1; shift
    if fresh "$name"; then return 0; fi
    tmp="$out/.tmp.$$.$name"
    ff "$@" "$tmp"
    mv -f "$tmp" "$out/$name"
}
trap 'rm -f "$out"/.tmp.$$.*' EXIT

# MP3 in its three MPEG versions, CBR and VBR, and with a cover picture.
gen mp3_stereo.mp3 -f lavfi -i "$(stereo 44100 4)" $BITEXACT \
    -c:a libmp3lame -b:a 128k -ar 44100 -ac 2 -f mp3
gen mp3_mono.mp3 -f lavfi -i "$(mono 22050 3)" $BITEXACT \
    -c:a libmp3lame -b:a 64k -ar 22050 -ac 1 -f mp3
gen mp3_vbr.mp3 -f lavfi -i "$(stereo 48000 3)" $BITEXACT \
    -c:a libmp3lame -q:a 4 -ar 48000 -ac 2 -f mp3
gen mp3_cover.mp3 -f lavfi -i "$(stereo 44100 3)" \
    -f lavfi -i "testsrc=size=64x64:rate=1:duration=1" $BITEXACT \
    -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v png -frames:v 1 \
    -disposition:v attached_pic -id3v2_version 3 -metadata title="Cover" -f mp3
gen mp3_8k.mp3 -f lavfi -i "$(mono 8000 3)" $BITEXACT \
    -c:a libmp3lame -b:a 16k -ar 8000 -ac 1 -f mp3

# The other compressed formats an app meets.
gen aac.m4a -f lavfi -i "$(stereo 44100 3)" $BITEXACT \
    -c:a aac -b:a 128k -ar 44100 -ac 2 -f mp4
gen flac16.flac -f lavfi -i "$(stereo 44100 3)" $BITEXACT \
    -c:a flac -sample_fmt s16 -f flac
gen flac24.flac -f lavfi -i "$(stereo 44100 3)" $BITEXACT \
    -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 -f flac
gen vorbis.ogg -f lavfi -i "$(stereo 44100 3)" $BITEXACT \
    -c:a libvorbis -q:a 3 -f ogg
gen opus.opus -f lavfi -i "$(stereo 48000 3)" $BITEXACT \
    -c:a libopus -b:a 96k -ar 48000 -f opus
gen mp2.mp2 -f lavfi -i "$(stereo 44100 3)" $BITEXACT \
    -c:a mp2 -b:a 192k -f mp2

# PCM in WAV, one per sample format.
gen wav_u8.wav  -f lavfi -i "$(stereo 44100 2)" $BITEXACT -c:a pcm_u8 -f wav
gen wav_s16.wav -f lavfi -i "$(stereo 44100 2)" $BITEXACT -c:a pcm_s16le -f wav
gen wav_s24.wav -f lavfi -i "$(stereo 44100 2)" $BITEXACT -c:a pcm_s24le -f wav
gen wav_f32.wav -f lavfi -i "$(stereo 44100 2)" $BITEXACT -c:a pcm_f32le -f wav

# Long inputs for seeking and stress.
gen flac_long.flac -f lavfi -i "$(sweep 44100 30)" $BITEXACT \
    -c:a flac -sample_fmt s16 -f flac
gen mp3_long.mp3 -f lavfi -i "$(sweep 44100 30)" $BITEXACT \
    -c:a libmp3lame -b:a 128k -ar 44100 -ac 2 -f mp3
# Its index (moov) at the end, behind more audio than any read buffer holds,
# so that a demuxer over HTTP must jump there and back.
gen aac_long.m4a -f lavfi -i "$(sweep 44100 30)" $BITEXACT \
    -c:a aac -b:a 128k -ar 44100 -ac 2 -f mp4

# Many small packets (30000 FLAC frames of 32 samples): its prefetch lasts
# a while even at the demuxer's speed, for the tests of the threads' hand-off.
gen flac_small_frames.flac -f lavfi -i "sine=f=440:r=8000:d=120" $BITEXACT \
    -c:a flac -frame_size 32 -f flac

# Seeking to the sample: 12 s of sweep in each format a seek must land in.
# The cover is noise, so that PNG cannot shrink it: about 1 MB of tag before
# the audio, which a target taken from the file's size would land behind.
sweep_mono() {  # sweep_mono RATE SECONDS
    echo "aevalsrc=0.5*sin(2*PI*(200*t+10*t*t)):s=$1:d=$2"
}
noise_picture() {  # noise_picture SIDE
    echo "nullsrc=s=$1x$1:d=1,format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'"
}
PICTURE="-map 0:a -map 1:v -flags:v +bitexact -c:v png -frames:v 1 -disposition:v attached_pic"
gen seek_mp3_cover.mp3 -f lavfi -i "$(sweep 44100 12)" -f lavfi -i "$(noise_picture 820)" $BITEXACT \
    $PICTURE -c:a libmp3lame -b:a 128k -id3v2_version 3 -f mp3
gen seek_mp3_vbr.mp3 -f lavfi -i "$(sweep 44100 12)" $BITEXACT \
    -c:a libmp3lame -q:a 2 -f mp3
gen seek_mp3_mono.mp3 -f lavfi -i "$(sweep_mono 22050 12)" $BITEXACT \
    -c:a libmp3lame -b:a 64k -ar 22050 -ac 1 -f mp3
gen seek_mp2.mp2 -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a mp2 -b:a 192k -f mp2
# With a little noise, which the AAC encoder codes as noise substitution: a
# decoder restarted after a seek draws other noise there.
gen seek_aac.m4a -f lavfi \
    -i "aevalsrc=0.5*sin(2*PI*(200*t+10*t*t))+0.002*(2*random(0)-1)|0.4*sin(2*PI*(900*t-10*t*t))+0.002*(2*random(1)-1):s=44100:d=12" \
    $BITEXACT -c:a aac -b:a 128k -f mp4
gen seek_vorbis.ogg -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a libvorbis -q:a 3 -f ogg
gen seek_opus.opus -f lavfi -i "$(sweep 48000 12)" $BITEXACT -c:a libopus -b:a 96k -f opus
gen seek_flac.flac -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a flac -sample_fmt s16 -f flac
gen seek_flac_cover.flac -f lavfi -i "$(sweep 44100 12)" -f lavfi -i "$(noise_picture 820)" $BITEXACT \
    $PICTURE -c:a flac -sample_fmt s16 -f flac
gen seek_wav.wav -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a pcm_s16le -f wav

# 40 minutes, past what a 32-bit count of microseconds reaches, made cheap:
# 8 kHz mono at 8 kbit/s is 2.4 MB. Its pitch wanders within the band, so
# that every second differs.
gen mp3_40min.mp3 -f lavfi \
    -i "aevalsrc=0.5*sin(2*PI*(700*t-(400/0.37)*cos(0.37*t)-(150/1.3)*cos(1.3*t))):s=8000:d=2400" \
    $BITEXACT -c:a libmp3lame -b:a 8k -ar 8000 -ac 1 -f mp3

# A file with a picture and no sound.
gen video_only.mkv -f lavfi -i "testsrc=size=64x48:rate=10:duration=1" \
    -fflags +bitexact -flags:v +bitexact -map_metadata -1 \
    -c:v mpeg4 -q:v 10 -an -f matroska

# AMR-NB: FFmpeg can decode it but has no encoder here, so amrnb_gen encodes
# raw samples that FFmpeg renders from the sine.
if [ -n "$amrnb_gen" ]; then
    if ! fresh amrnb.amr "$amrnb_gen"; then
        raw="$out/.tmp.$$.amrnb.raw"
        ff -f lavfi -i "$(mono 8000 3)" $BITEXACT -f s16le -c:a pcm_s16le -ar 8000 -ac 1 "$raw"
        "$@" "$amrnb_gen" "$raw" "$out/.tmp.$$.amrnb.amr"
        rm -f "$raw"
        mv -f "$out/.tmp.$$.amrnb.amr" "$out/amrnb.amr"
    fi
else
    echo "make_fixtures.sh: no amrnb_gen given, amrnb.amr not made" >&2
fi

# A WAV whose format tag 0x1234 names no codec: the demuxer finds an audio
# stream, but there is no decoder for it. 8000 Hz mono, 8 bit, 1 s of silence.
if ! fresh no_decoder.wav; then
    tmp="$out/.tmp.$$.no_decoder.wav"
    {
        # "RIFF", size 36 + 8000 = 8036 (0x1f64), "WAVE"
        printf 'RIFF\144\037\000\000WAVE'
        # "fmt ", 16 bytes: tag 0x1234, 1 channel, 8000 Hz, 8000 B/s, align 1, 8 bit
        printf 'fmt \020\000\000\000\064\022\001\000\100\037\000\000\100\037\000\000\001\000\010\000'
        # "data", 8000 (0x1f40) bytes
        printf 'data\100\037\000\000'
        head -c 8000 /dev/zero
    } >"$tmp"
    mv -f "$tmp" "$out/no_decoder.wav"
fi
