// The moved download's packets read straight from the input, frame by frame,
// for the codecs whose frames say where they end: a constant-bitrate MP3,
// whose header gives the frame's size, and FLAC, whose frame ends where the
// next frame header begins (its CRC-16 confirming it) and whose header
// numbers the frame or its first sample. The demuxer hands such packets on
// only in 1024-byte steps (MP3), or once its parser has seen ten frame
// headers in a row (FLAC); over a paced link that is most of the time
// between a seek and its first PCM. The packets are the bytes the demuxer
// gives for the same frames, so that packetqueue meets them at the join.
//
// Ownership and lifetime: one reader for the moved range of the moment,
// started by each move that it can serve and stopped by the next move, the
// end of the moved download or close; it owns the bytes it has read ahead.
//
// Locks: the demuxer's side (player.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "formats/flac.h"

struct AVIOContext;
struct AVPacket;

namespace tonedeck {

class MovedFrames {
public:
    // The size of the MP3 frame at the start of the bytes, or 0 where none
    // of the track's constant frames begins.
    using Mp3FrameBytes = int (*)(std::span<const uint8_t>);

    // From the input's next byte, at byte `pos` of it, which begins a frame;
    // `ahead` holds the bytes from there already read. FLAC packets carry
    // their first sample as pts in `time_base`; MP3 packets none (the
    // constant bitrate places them by their position) and `frame_duration`,
    // in the stream's time base.
    void start_flac(const formats::flac::Stream &s, AVRational time_base, int64_t pos, std::vector<uint8_t> ahead);
    void start_mp3(Mp3FrameBytes frame_bytes, int64_t frame_duration, int64_t pos, std::vector<uint8_t> ahead);
    void stop();
    bool active() const { return kind_ != Kind::kNone; }
    // The byte after what has been handed on.
    int64_t position() const { return pos_; }

    // The next frame into `pkt` (data, pos, pts, duration): 0, AVERROR_EOF at
    // the end of the input, AVERROR_INVALIDDATA where the bytes are no frame
    // of this kind (the demuxer is to take over there, at position()), or a
    // read's error.
    int read(AVIOContext *pb, AVPacket *pkt);

private:
    enum class Kind { kNone, kMp3, kFlac };

    void begin(Kind kind, int64_t pos, std::vector<uint8_t> ahead);
    int fill(AVIOContext *pb);
    int emit(size_t size_bytes, AVPacket *pkt);
    int read_mp3(AVIOContext *pb, AVPacket *pkt);
    int read_flac(AVIOContext *pb, AVPacket *pkt);
    // The end of the FLAC frame at the start of the bytes, once read: 0
    // while it is not.
    size_t flac_frame_end();

    Kind kind_ = Kind::kNone;
    std::vector<uint8_t> bytes_;  // from pos_ on
    int64_t pos_ = 0;
    size_t scan_from_ = 0;  // where the search for the next FLAC header goes on
    formats::flac::Stream flac_;
    Mp3FrameBytes mp3_bytes_ = nullptr;
    AVRational time_base_{1, 1};
    int64_t frame_duration_ = 0;  // an MP3 frame, in time_base_
};

}  // namespace tonedeck
