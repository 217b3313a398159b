#include "formats/frame_samples.h"

#include "formats/flac.h"
#include "formats/mpeg_audio.h"

extern "C" {
#include <libavcodec/ac3_parser.h>
#include <libavcodec/adts_parser.h>
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/mathematics.h>
}

namespace tonedeck {

namespace {

bool is_mpeg_audio(AVCodecID id) { return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3; }
bool is_dolby(AVCodecID id) { return id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3; }

// AC-3 frames are 1536 samples; an E-AC-3 packet may hold several
// syncframes of 1 to 6 blocks of 256, and dependent substreams that add
// channels, not time. Frames are walked by their own sizes.
int64_t dolby_samples(std::span<const uint8_t> p) {
    int64_t samples = 0;
    size_t at = 0;
    while (p.size() - at >= 6) {
        uint8_t bsid = 0;
        uint16_t frame_bytes = 0;
        if (av_ac3_parse_header(p.data() + at, p.size() - at, &bsid, &frame_bytes) < 0 || frame_bytes == 0) break;
        const uint8_t *h = p.data() + at;
        if (bsid <= 10) {
            samples += 1536;
        } else {
            const int stream_type = h[2] >> 6;  // 1: dependent substream
            const int substream = (h[2] >> 3) & 7;
            const int fscod = h[4] >> 6;
            static constexpr int kBlocks[] = {1, 2, 3, 6};
            if (stream_type != 1 && substream == 0) samples += 256 * (fscod == 3 ? 6 : kBlocks[(h[4] >> 4) & 3]);
        }
        at += frame_bytes;
    }
    return samples;
}

// The DTS core in its 16-bit big-endian form: (NBLKS + 1) blocks of 32.
// The 14-bit and little-endian forms are not read here.
int64_t dts_samples(std::span<const uint8_t> p) {
    if (p.size() < 6 || p[0] != 0x7F || p[1] != 0xFE || p[2] != 0x80 || p[3] != 0x01) return 0;
    const int blocks = ((p[4] & 1) << 6) | (p[5] >> 2);
    return blocks >= 5 ? (blocks + 1) * 32 : 0;
}

// Opus: the first byte (TOC) gives the frame length and the frame count; at
// 48 kHz.
int64_t opus_samples_48k(std::span<const uint8_t> p) {
    if (p.empty()) return 0;
    static constexpr int kSilkFrames[] = {480, 960, 1920, 2880};
    const int config = p[0] >> 3;
    int frame;
    if (config < 12)
        frame = kSilkFrames[config & 3];
    else if (config < 16)
        frame = (config & 1) ? 960 : 480;
    else
        frame = 120 << (config & 3);
    int frames = 1;
    switch (p[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
        if (p.size() < 2) return 0;
        frames = p[1] & 0x3F;
    }
    const int64_t samples = static_cast<int64_t>(frames) * frame;
    return samples <= 5760 ? samples : 0;  // 120 ms at most
}

// WMA 1 and 2 code frames of a length fixed by the sample rate. An encoder
// that sizes its packets to one frame each (block_align bytes at the bit
// rate make one frame's time) gives one frame a packet; other packings are
// left to the container's times.
int wma_frame_samples(const AVCodecParameters *par) {
    const int rate = par->sample_rate;
    if (rate <= 0 || par->bit_rate <= 0 || par->block_align <= 0) return 0;
    int bits = 11;
    if (rate <= 16000)
        bits = 9;
    else if (rate <= 22050 || (rate <= 32000 && par->codec_id == AV_CODEC_ID_WMAV1))
        bits = 10;
    const int64_t frame = int64_t{1} << bits;
    // The packet's time in samples against the frame: equal to within one
    // sample, as a bit rate in whole bits per second allows.
    const int64_t packet = av_rescale(int64_t{par->block_align} * 8, rate, par->bit_rate);
    return packet >= frame - 1 && packet <= frame + 1 ? static_cast<int>(frame) : 0;
}

}  // namespace

FrameSamples::FrameSamples(const AVCodecParameters *par, int rate)
    : codec_(par->codec_id), rate_(rate), frame_size_(par->frame_size), channels_(par->ch_layout.nb_channels) {
    if (codec_ == AV_CODEC_ID_VORBIS && par->extradata != nullptr && par->extradata_size > 0)
        vorbis_ = av_vorbis_parse_init(par->extradata, par->extradata_size);
    if (codec_ == AV_CODEC_ID_WMAV1 || codec_ == AV_CODEC_ID_WMAV2) wma_frame_samples_ = wma_frame_samples(par);
}

FrameSamples::~FrameSamples() { av_vorbis_parse_free(&vorbis_); }

bool starts_with_frame_header(AVCodecID codec, std::span<const uint8_t> p) {
    if (is_mpeg_audio(codec)) return formats::mpeg_audio::frame_samples(p) > 0;
    if (is_dolby(codec)) {
        uint8_t bsid = 0;
        uint16_t frame_bytes = 0;
        return p.size() >= 6 && av_ac3_parse_header(p.data(), p.size(), &bsid, &frame_bytes) >= 0;
    }
    switch (codec) {
    case AV_CODEC_ID_AAC: {
        uint32_t samples = 0;
        uint8_t frames = 0;
        return p.size() >= AV_AAC_ADTS_HEADER_SIZE && av_adts_header_parse(p.data(), &samples, &frames) >= 0;
    }
    case AV_CODEC_ID_DTS: return dts_samples(p) > 0;
    case AV_CODEC_ID_FLAC: return formats::flac::block_size(p) > 0;
    default: return false;
    }
}

int64_t FrameSamples::count(std::span<const uint8_t> p) {
    if (p.empty()) return 0;
    if (is_mpeg_audio(codec_)) return formats::mpeg_audio::frame_samples(p);
    if (is_dolby(codec_)) return dolby_samples(p);
    switch (codec_) {
    case AV_CODEC_ID_AAC: {
        uint32_t samples = 0;
        uint8_t frames = 0;
        if (p.size() >= AV_AAC_ADTS_HEADER_SIZE && av_adts_header_parse(p.data(), &samples, &frames) >= 0) {
            // The header's rate is the core's; SBR doubles what comes out.
            static constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
            const int index = (p[2] >> 2) & 0xF;
            if (index >= static_cast<int>(std::size(kAdtsRates)) || rate_ % kAdtsRates[index] != 0) return 0;
            return int64_t{samples} * frames * (rate_ / kAdtsRates[index]);
        }
        // Raw frames (MP4, Matroska): the stream's fixed frame.
        return frame_size_ > 0 ? frame_size_ : 0;
    }
    case AV_CODEC_ID_DTS: return dts_samples(p);
    case AV_CODEC_ID_FLAC: return formats::flac::block_size(p);
    case AV_CODEC_ID_OPUS: return av_rescale(opus_samples_48k(p), rate_, 48000);
    case AV_CODEC_ID_VORBIS: {
        if (vorbis_ == nullptr) return 0;
        const int samples = av_vorbis_parse_frame(vorbis_, p.data(), static_cast<int>(p.size()));
        return samples > 0 ? samples : 0;
    }
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2: return wma_frame_samples_;
    default: break;
    }
    // PCM: its bytes are its samples.
    const bool pcm = codec_ >= AV_CODEC_ID_PCM_S16LE && codec_ < AV_CODEC_ID_ADPCM_IMA_QT;
    const int bits = pcm ? av_get_exact_bits_per_sample(codec_) : 0;
    if (bits > 0 && channels_ > 0) return static_cast<int64_t>(p.size()) * 8 / (int64_t{bits} * channels_);
    return 0;
}

}  // namespace tonedeck
