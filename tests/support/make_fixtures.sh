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

# Four minutes, several times the window of payloads that playback reads
# back from the file ahead of the cursor (1 MiB).
gen flac_4min.flac -f lavfi -i "$(sweep 44100 240)" $BITEXACT \
    -c:a flac -sample_fmt s16 -f flac
gen mp3_4min.mp3 -f lavfi -i "$(sweep 44100 240)" $BITEXACT \
    -c:a libmp3lame -b:a 128k -ar 44100 -ac 2 -f mp3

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
    # A hash of the pixel's place, not geq's random(), whose state each of
    # its threads keeps apart: the same picture however many cores run it.
    hash='mod(abs(sin(X*%s+Y*%s))*43758.5453,1)*255'
    echo "nullsrc=s=$1x$1:d=1,format=rgb24,geq=r='$(printf "$hash" 12.9898 78.233)':g='$(printf "$hash" 39.3468 11.135)':b='$(printf "$hash" 73.156 52.235)'"
}
PICTURE="-map 0:a -map 1:v -flags:v +bitexact -c:v png -frames:v 1 -disposition:v attached_pic"
gen seek_mp3_cover.mp3 -f lavfi -i "$(sweep 44100 12)" -f lavfi -i "$(noise_picture 580)" $BITEXACT \
    $PICTURE -c:a libmp3lame -b:a 128k -id3v2_version 3 -f mp3
gen seek_mp3_vbr.mp3 -f lavfi -i "$(sweep 44100 12)" $BITEXACT \
    -c:a libmp3lame -q:a 2 -f mp3
# VBR whose Xing table is coarse: its 100 points give each byte to 1/256 of
# the file, so that FFmpeg's seek by it lands several frames (a minute) or
# seconds (40 minutes, 8 kHz mono, 2.7 MB) off the time it says.
gen seek_mp3_vbr_60s.mp3 -f lavfi -i "$(sweep 44100 60)" $BITEXACT \
    -c:a libmp3lame -q:a 2 -f mp3
gen seek_mp3_vbr_40min.mp3 -f lavfi \
    -i "aevalsrc=0.5*sin(2*PI*(700*t-(400/0.37)*cos(0.37*t)-(150/1.3)*cos(1.3*t))):s=8000:d=2400" \
    $BITEXACT -c:a libmp3lame -q:a 2 -ar 8000 -ac 1 -f mp3
gen seek_mp3_mono.mp3 -f lavfi -i "$(sweep_mono 22050 12)" $BITEXACT \
    -c:a libmp3lame -b:a 64k -ar 22050 -ac 1 -f mp3
gen seek_mp2.mp2 -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a mp2 -b:a 192k -f mp2
# With a little noise, which the AAC encoder codes as noise substitution: a
# decoder restarted after a seek draws other noise there.
gen seek_aac.m4a -f lavfi \
    -i "aevalsrc=0.5*sin(2*PI*(200*t+10*t*t))+0.002*(2*random(0)-1)|0.4*sin(2*PI*(900*t-10*t*t))+0.002*(2*random(1)-1):s=44100:d=12" \
    $BITEXACT -c:a aac -b:a 128k -f mp4
gen seek_vorbis.ogg -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a libvorbis -q:a 3 -f ogg
# Long enough that the demuxer, which reads the last 64 KB for the duration
# at the open, leaves the middle of the file to a later read.
gen seek_vorbis_long.ogg -f lavfi -i "$(sweep 44100 60)" $BITEXACT -c:a libvorbis -q:a 3 -f ogg
gen seek_opus.opus -f lavfi -i "$(sweep 48000 12)" $BITEXACT -c:a libopus -b:a 96k -f opus
gen seek_flac.flac -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a flac -sample_fmt s16 -f flac
gen seek_flac_cover.flac -f lavfi -i "$(sweep 44100 12)" -f lavfi -i "$(noise_picture 580)" $BITEXACT \
    $PICTURE -c:a flac -sample_fmt s16 -f flac
gen seek_wav.wav -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a pcm_s16le -f wav
# Quiet for 10 s, then loud noise for 10 s: nearly all the bytes lie in the
# second half, so that a guess from the average bytes per second lands far
# from a target there.
gen seek_flac_uneven.flac -f lavfi \
    -i "aevalsrc=if(lt(t\,10)\,0.01*sin(2*PI*440*t)\,0.5*(2*random(0)-1))|if(lt(t\,10)\,0.01*sin(2*PI*660*t)\,0.5*(2*random(1)-1)):s=44100:d=20" \
    $BITEXACT -c:a flac -sample_fmt s16 -f flac
# FFmpeg's FLAC muxer writes no seek table; libFLAC's encoder (the flac
# command) does, here a point every 2 s, as lossless services' files carry
# one (every 10 s by default).
if ! fresh seek_flac_table.flac; then
    ff -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a pcm_s16le -f wav "$out/.tmp.$$.table.wav"
    flac --silent --force -S 2s --output-name="$out/.tmp.$$.seek_flac_table.flac" "$out/.tmp.$$.table.wav"
    rm -f "$out/.tmp.$$.table.wav"
    mv -f "$out/.tmp.$$.seek_flac_table.flac" "$out/seek_flac_table.flac"
fi

# Seeking in the containers whose timestamps are rounded (Matroska, WebM and
# ASF count milliseconds) and in raw streams that carry none: 30 s each, so
# that a landing reckoned from rounded or estimated times drifts visibly.
# The raw Dolby and DTS streams run at 44.1 kHz, where a frame is no whole
# number of the demuxer's 90 kHz ticks.
gen seek_flac.mka -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a flac -sample_fmt s16 -f matroska
gen seek_mp3.mka -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a libmp3lame -b:a 128k -f matroska
gen seek_wma.wma -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a wmav2 -b:a 128k -f asf
gen seek_opus.webm -f lavfi -i "$(sweep 48000 30)" $BITEXACT -c:a libopus -b:a 96k -f webm
gen seek_vorbis.webm -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a libvorbis -q:a 3 -f webm
gen seek_aac.mka -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a aac -b:a 128k -f matroska
gen seek_ac3.ac3 -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a ac3 -b:a 192k -f ac3
gen seek_eac3.eac3 -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a eac3 -b:a 192k -f eac3
gen seek_dts.dts -f lavfi -i "$(sweep 44100 30)" $BITEXACT -strict -2 -c:a dca -b:a 768k -f dts
gen seek_adts.aac -f lavfi -i "$(sweep 44100 30)" $BITEXACT -c:a aac -b:a 128k -f adts

# Tags after the audio: an MP3 (with LAME's gapless header) and the same
# bytes followed by each kind of tag that files carry there. The picture is
# noise of about 3 MB, whose bytes hold frame syncs that FFmpeg's parser takes
# for frames, and which makes the file so much larger than the audio its
# LAME header describes that FFmpeg's demuxer no longer trusts the header.
# The parts are made in a folder of their own, so that no test takes them for
# tracks.
parts="$out/tag_parts"
mkdir -p "$parts"
gen tag_audio.mp3 -f lavfi -i "$(sweep 44100 12)" $BITEXACT -c:a libmp3lame -b:a 128k -f mp3
if ! fresh tag_parts/picture.png; then
    ff -f lavfi -i "$(noise_picture 1000)" -flags:v +bitexact -frames:v 1 -c:v png -f image2 "$parts/.tmp.$$.png"
    mv -f "$parts/.tmp.$$.png" "$parts/picture.png"
fi
if ! fresh tag_parts/picture.jpg; then
    ff -f lavfi -i "$(noise_picture 700)" -flags:v +bitexact -frames:v 1 -c:v mjpeg -q:v 1 -f image2 "$parts/.tmp.$$.jpg"
    mv -f "$parts/.tmp.$$.jpg" "$parts/picture.jpg"
fi
# The bytes of the ID3v2 tag at the start of FILE, its header included: its
# size is four 7-bit bytes. A function of its own, so that the script's own
# arguments (the runner of amrnb_gen) stay as they are.
id3v2_bytes() {
    set -- $(od -An -tu1 -j6 -N4 "$1")
    echo $(( (($1 << 21) | ($2 << 14) | ($3 << 7) | $4) + 10 ))
}
# The ID3v2.4 tag with the picture, as FFmpeg's MP3 muxer writes it in front
# of a track, cut from one.
if ! fresh tag_parts/id3v24.tag; then
    ff -f lavfi -i "anullsrc=r=44100:cl=stereo:d=0.1" -i "$parts/picture.png" -map 0:a -map 1:v $BITEXACT \
        -c:a libmp3lame -c:v copy -disposition:v attached_pic -id3v2_version 4 -metadata title="Appended" \
        -f mp3 "$parts/.tmp.$$.id3src.mp3"
    head -c "$(id3v2_bytes "$parts/.tmp.$$.id3src.mp3")" "$parts/.tmp.$$.id3src.mp3" >"$parts/.tmp.$$.tag"
    rm -f "$parts/.tmp.$$.id3src.mp3"
    mv -f "$parts/.tmp.$$.tag" "$parts/id3v24.tag"
fi

byte() { printf "\\$(printf %03o "$1")"; }
le32() { byte $(($1 & 255)); byte $((($1 >> 8) & 255)); byte $((($1 >> 16) & 255)); byte $((($1 >> 24) & 255)); }
id3v1() {
    printf 'TAG%-30s%-30s%-30s%-4s%-30s\377' "Sweep" "tonedeck" "Fixtures" "2024" "after the audio"
}
# APEv2: header, one binary item (the cover: its file name, a NUL, the
# picture), footer; the size counts the items and the footer.
apev2_with_picture() {  # apev2_with_picture PICTURE
    ape_key="Cover Art (Front)"
    ape_file="cover.png"
    value_bytes=$(( ${#ape_file} + 1 + $(wc -c <"$1") ))
    tag_bytes=$(( 8 + ${#ape_key} + 1 + value_bytes + 32 ))
    printf 'APETAGEX'; le32 2000; le32 $tag_bytes; le32 1; le32 $(( (1 << 31) | (1 << 29) )); le32 0; le32 0
    le32 $value_bytes; le32 2; printf '%s\000%s\000' "$ape_key" "$ape_file"; cat "$1"
    printf 'APETAGEX'; le32 2000; le32 $tag_bytes; le32 1; le32 $(( 1 << 31 )); le32 0; le32 0
}
# Lyrics3 v2: its fields, then their size in six digits and the end marker.
lyrics3() {
    fields='LYRICSBEGININD0000210LYR00021[00:01]a sweep goes up'
    printf '%s%06dLYRICS200' "$fields" ${#fields}
}
# An appended ID3v2.4 tag: the header with the footer flag set, the frames,
# and the footer, as the standard asks of a tag after the audio.
id3v24_appended() {  # id3v24_appended TAG
    size_bytes=$(od -An -to1 -j6 -N4 "$1" | sed 's/ *\([0-7][0-7]*\)/\\\1/g')
    printf 'ID3\004\000\020'; printf "$size_bytes" | head -c 4
    tail -c +11 "$1"
    printf '3DI\004\000\020'; printf "$size_bytes" | head -c 4
}
# tagged NAME COMMAND...: the audio, then what COMMAND writes.
tagged() {
    name=$1; shift
    if fresh "$name" "$out/tag_audio.mp3"; then return 0; fi
    { cat "$out/tag_audio.mp3"; "$@"; } >"$out/.tmp.$$.$name"
    mv -f "$out/.tmp.$$.$name" "$out/$name"
}
apev2_and_id3v1() { apev2_with_picture "$parts/picture.png"; id3v1; }
lyrics3_and_id3v1() { lyrics3; id3v1; }
tagged tag_apev2.mp3 apev2_and_id3v1
tagged tag_lyrics3.mp3 lyrics3_and_id3v1
tagged tag_id3v1.mp3 id3v1
tagged tag_id3v24.mp3 id3v24_appended "$parts/id3v24.tag"
tagged tag_png.mp3 cat "$parts/picture.png"
tagged tag_jpeg.mp3 cat "$parts/picture.jpg"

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
