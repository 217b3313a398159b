// A constant-bitrate MP3 in the moved download: frame N begins within a
// byte of first_pos + N x frame_bytes, so the frame of a seek's target is
// found with one request and a read of about one frame, and a moved packet's
// byte position tells its timestamps. Judged once from packetqueue's first
// packets when the download first moves; the gapless end (the encoder's tag)
// is marked again by the moved packets' own timestamps.
//
// Ownership and lifetime: the track's (player/track.h), the download thread's, made by the first
// move of a track and reset with the moves at close.
//
// Locks: the demuxer's side (player.h) for everything here;
// judge_constant_bitrate also needs the store's lock, for its queue.
#pragma once

#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace tonedeck {

class MovedFrames;

// The packets packetqueue needs before an MP3 can be judged constant.
inline constexpr int kCbrProbePackets = 8;

// An MP3 whose frames all have one bitrate: frame N begins at byte
// first_pos + N x frame_bytes (the padding bit keeps the average exact), so
// a frame's byte position tells its timestamp. The demuxer's side.
struct ConstantBitrate {
    bool known = false;
    int64_t first_pos = 0;
    int64_t first_sample = 0;   // where the first frame starts (sample_clock.h)
    int64_t frame_samples = 0;
    double frame_bytes = 0;
    uint8_t header[2] = {0, 0};  // header bytes 1 and 2, padding bit cleared
    // A gapless track's end (its encoder's tag): the first sample past the
    // music and the end of the last frame, counted from the first frame;
    // -1 when the track has no such tag.
    int64_t first_dropped_sample = -1;
    int64_t last_sample = -1;
};

// The track's constant bitrate from packetqueue's first packets (all of one
// header and duration); known = false for any other track.
ConstantBitrate judge_constant_bitrate(const AVStream *stream);
// The encoder's tag in the frame before the first audio frame, at byte
// FIRST_AUDIO_POS (Xing or Info, then LAME's delay and padding), as the
// demuxer reads it at its open: the audio frames it counts (-1 without),
// and the samples of padding at the end (-1 without LAME's tag).
struct InfoTag {
    int64_t frames = -1;
    int64_t end_padding = -1;
    // Where the audio ends: the tag's frame and the bytes it counts from
    // there; -1 without.
    int64_t audio_end_pos = -1;
};
InfoTag read_info_tag(AVIOContext *pb, int64_t first_audio_pos);
// The gapless end from that tag, read through PB of the second demuxer.
void read_gapless_end(AVIOContext *pb);
// A moved MP3 packet of constant bitrate gets the timestamps of its frame,
// and the marks of the gapless end by them.
void place_constant_frame(const AVStream *st, AVPacket *p);
// Places SIDE's reading on the frame that holds START_SAMPLE and starts
// FRAMES there. 0, or a negative AVERROR.
int cbr_seek(AVFormatContext *side, int64_t start_sample, MovedFrames *frames);

}  // namespace tonedeck
