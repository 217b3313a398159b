// A decoded frame as signed 16-bit little-endian interleaved bytes: copied
// when the decoder gives that already, through a resampler (same rate, same
// layout) otherwise, and AMR-NB's float samples through float_to_short.
//
// Ownership: the converter owns its resampler and the bytes of the last
// frame it converted, valid until the next convert() or release().
// Locks: PCM delivery's one converter is used under g_decoder_mutex only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

struct AVFrame;
struct AVCodecContext;

namespace tonedeck {

// The bytes of a converted frame, in memory aligned as FFmpeg aligns its
// own frames. libswresample converts float to 16 bits with NEON only when
// input and output are both 16-byte aligned, and its NEON code rounds
// otherwise than its C code: on a 32-bit ARM, whose malloc aligns to 8
// bytes, a std::vector here gave stereo PCM 1 off in half the samples of the
// ffmpeg command's, which converts between FFmpeg's own buffers. Grows,
// never shrinks until release(); the contents do not survive a growth.
class FrameBytes {
public:
    // Room for `size_bytes`; false when out of memory (no room at all then).
    bool resize(size_t size_bytes);
    uint8_t *data() { return data_.get(); }
    void release() {
        data_.reset();
        capacity_bytes_ = 0;
    }

private:
    struct AvFreeDeleter {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t, AvFreeDeleter> data_;
    size_t capacity_bytes_ = 0;
};

class FrameConverter {
public:
    FrameConverter() = default;
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;
    ~FrameConverter() { release(); }

    // Converts `frame` into data(); `codec` stands in for what the frame does
    // not say (rate, channels). `float_samples`: AMR-NB's path. The byte
    // count, or a negative AVERROR.
    int convert(const AVFrame *frame, const AVCodecContext *codec, bool float_samples);
    uint8_t *data() { return converted_.data(); }
    // Sets up the resampler for frames of `format`, `rate` and `layout`,
    // unless it is set up for them already. 0 or a negative AVERROR.
    int prepare(int format, int rate, const AVChannelLayout &layout);
    // Frees the resampler and the bytes.
    void release();

private:
    struct SwrDeleter {
        void operator()(SwrContext *s) const { swr_free(&s); }
    };
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    int swr_format_ = AV_SAMPLE_FMT_NONE;
    int swr_rate_ = 0;
    AVChannelLayout swr_layout_ = {};
    FrameBytes converted_;
};

}  // namespace tonedeck
