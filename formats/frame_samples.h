// How many samples a packet holds, read from the codec's own framing (its
// frame headers, or the fixed frame of a codec without headers), not from
// the container's timestamps. The download thread counts packets with it
// where the container rounds its times or gives none, and the end of the
// audio is told by the frame headers (trailing_tags.h).
//
// Ownership: a FrameSamples belongs to its reader (the engine's download
// thread); it keeps a copy of what it needs of the stream's parameters (the
// Vorbis setup), so the stream may go away before it does.
//
// Locks: none of its own; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <span>

extern "C" {
#include <libavcodec/codec_par.h>
}

struct AVVorbisParseContext;

namespace tonedeck {

class FrameSamples {
public:
    // For the stream `par`, counted at `rate` samples per second (the
    // decoder's output rate, which for HE-AAC is twice its core's).
    FrameSamples(const AVCodecParameters *par, int rate);
    ~FrameSamples();
    FrameSamples(const FrameSamples &) = delete;
    FrameSamples &operator=(const FrameSamples &) = delete;

    // The samples (per channel) that `packet` decodes to on the stream's
    // timeline; 0 when the codec does not say.
    int64_t count(std::span<const uint8_t> packet);

private:
    AVCodecID codec_;
    int rate_;
    int frame_size_;  // the container's fixed frame, where the codec has one
    int channels_;
    int wma_frame_samples_ = 0;
    AVVorbisParseContext *vorbis_ = nullptr;
};

// Whether `packet` begins with a frame header (a sync word and a valid
// header) of `codec`: MPEG audio, ADTS AAC, AC-3, E-AC-3, DTS and FLAC.
// Always false for a codec whose frames have no header.
bool starts_with_frame_header(AVCodecID codec, std::span<const uint8_t> packet);

}  // namespace tonedeck
