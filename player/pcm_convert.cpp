/*
 * Turns one decoded frame into interleaved 16-bit samples, in a buffer that is reused from frame
 * to frame. convert takes one of three routes: float_to_short in place when float_samples is set,
 * a plain copy for packed 16-bit frames, and otherwise the resampler, which prepare rebuilds when
 * the format, rate or layout changes. Each route sizes the buffer before writing to it, and a
 * positive result is the byte count to read from data().
 */
#include "player/pcm_convert.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "player/player_internal.h"

namespace tonedeck {

namespace {

bool same_layout(const AVChannelLayout &a, const AVChannelLayout &b) { return av_channel_layout_compare(&a, &b) == 0; }

}  // namespace

int FrameConverter::prepare(int format, int rate, const AVChannelLayout &layout) {
    // A failed setup leaves swr_ empty, so the format and rate still stored from before cannot
    // match and the next frame tries again.
    if (swr_ && swr_format_ == format && swr_rate_ == rate && same_layout(swr_layout_, layout))
        return 0;
    swr_.reset();
    av_channel_layout_uninit(&swr_layout_);

    // A layout without an order (a WAV without a channel mask) converts as
    // the default layout of its channel count: the channels pass unchanged.
    AVChannelLayout use = {};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&use, layout.nb_channels);
    else if (av_channel_layout_copy(&use, &layout) < 0)
        return AVERROR(ENOMEM);

    SwrContext *swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &use, AV_SAMPLE_FMT_S16, rate, &use, static_cast<AVSampleFormat>(format),
                                  rate, 0, nullptr);
    if (ret >= 0) ret = swr_init(swr);
    av_channel_layout_uninit(&use);
    if (ret < 0) {
        swr_free(&swr);
        LOGE("resampler setup failed: %s", av_error_text(ret).c_str());
        return ret;
    }
    swr_.reset(swr);
    swr_format_ = format;
    swr_rate_ = rate;
    // The layout is remembered as the frame gave it, not as the substituted default: an unordered
    // layout never compares equal to an ordered one, so keeping the default would rebuild the
    // resampler for every such frame.
    av_channel_layout_copy(&swr_layout_, &layout);
    return 0;
}

void FrameBytes::AvFreeDeleter::operator()(uint8_t *p) const { av_free(p); }

bool FrameBytes::resize(size_t size_bytes) {
    if (size_bytes > capacity_bytes_) {
        // The old bytes are freed, not copied over. If the allocation fails, capacity drops to 0
        // along with the pointer, so a later call allocates afresh.
        data_.reset(static_cast<uint8_t *>(av_malloc(size_bytes)));
        capacity_bytes_ = data_ ? size_bytes : 0;
    }
    return data_ != nullptr;
}

int FrameConverter::convert(const AVFrame *frame, const AVCodecContext *codec, bool float_samples) {
    const int samples = frame->nb_samples;
    const int channels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels
                                                          : codec->ch_layout.nb_channels;
    if (float_samples) {
        // AMR-NB: the decoder's own float samples, scaled by float_to_short.
        // FFmpeg's decoder gives them planar; one channel's plane is already
        // interleaved, more are interleaved here.
        if (frame->format != AV_SAMPLE_FMT_FLT && frame->format != AV_SAMPLE_FMT_FLTP) return AVERROR(EINVAL);
        // Alignment 1 means no padding: 160 mono samples take 640 bytes here, and float_to_short
        // leaves 320 of them.
        int bytes = av_samples_get_buffer_size(nullptr, channels, samples, AV_SAMPLE_FMT_FLT, 1);
        if (bytes <= 0) return bytes;
        if (!converted_.resize(static_cast<size_t>(bytes))) return AVERROR(ENOMEM);
        if (frame->format == AV_SAMPLE_FMT_FLT || channels == 1) {
            std::memcpy(converted_.data(), frame->data[0], static_cast<size_t>(bytes));
        } else {
            auto *out = reinterpret_cast<float *>(converted_.data());
            for (int i = 0; i < samples; i++)
                for (int ch = 0; ch < channels; ch++)
                    out[i * channels + ch] = reinterpret_cast<const float *>(frame->extended_data[ch])[i];
        }
        return float_to_short(converted_.data(), bytes);
    }
    const int bytes = samples * channels * 2;
    if (bytes <= 0) return 0;
    if (!converted_.resize(static_cast<size_t>(bytes))) return AVERROR(ENOMEM);
    if (frame->format == AV_SAMPLE_FMT_S16) {
        std::memcpy(converted_.data(), frame->data[0], static_cast<size_t>(bytes));
        return bytes;
    }
    int ret = prepare(frame->format, frame->sample_rate > 0 ? frame->sample_rate : codec->sample_rate, frame->ch_layout);
    if (ret < 0) return ret;
    uint8_t *out = converted_.data();
    // Input and output rates are equal, so room for the frame's own sample count is enough;
    // extended_data also reaches planes beyond the fixed data array.
    int got = swr_convert(swr_.get(), &out, samples, const_cast<const uint8_t **>(frame->extended_data), samples);
    if (got < 0) return got;
    return got * channels * 2;
}

void FrameConverter::release() {
    swr_.reset();
    av_channel_layout_uninit(&swr_layout_);
    swr_format_ = AV_SAMPLE_FMT_NONE;
    swr_rate_ = 0;
    converted_.release();
}

}  // namespace tonedeck

extern "C" int float_to_short(uint8_t *buffer, int n) {
    if (buffer == nullptr || n <= 0) return FLOAT_ERR_ARGUMENT;
    for (int off = 0; off + 4 <= n; off += 4) {
        float sample;
        std::memcpy(&sample, buffer + off, sizeof sample);
        float scaled = sample * 20000.0f;
        // Truncation toward zero, keeping the low 16 bits; values beyond
        // the 32-bit range (never audio) are pinned rather than undefined.
        int32_t v;
        // The negated comparison also catches NaN, which fails every ordering test and becomes 0
        // here instead of reaching the cast.
        if (!(scaled > -2147483648.0f))
            v = scaled != scaled ? 0 : INT32_MIN;
        else if (!(scaled < 2147483648.0f))
            v = INT32_MAX;
        else
            v = static_cast<int32_t>(scaled);
        const auto low = static_cast<uint16_t>(v);
        // Writing at half the read offset never overtakes samples still unread. A sample of 0.5
        // scales to 10000 and is stored as 0x10, 0x27; 2.0 gives 40000, which wraps to -25536
        // instead of clipping.
        buffer[off / 2] = static_cast<uint8_t>(low & 0xff);
        buffer[off / 2 + 1] = static_cast<uint8_t>(low >> 8);
    }
    return n / 2;
}
