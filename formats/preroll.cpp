#include "formats/preroll.h"

#include <algorithm>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavutil/mathematics.h>
}

#include "formats/mpeg_audio.h"

namespace tonedeck::formats::preroll {

namespace {

// Opus: the 80 ms of pre-roll that Ogg Opus recommends leaves FFmpeg's
// decoder thousands of steps off on tonal music, because the error in its
// predicted band energies only halves every 20 ms; 400 ms brings it below
// one step of 16-bit PCM, for about 20 packets of decoding.
constexpr Preroll kOpus{.us = 400000};
// MP3: frame N decodes as from the start once frame N-1 has (the synthesis
// filter and the overlap come from that one frame), and the main data of
// N-1 may begin up to kReservoirBytes back, in the frames before it. Frames
// that are all overhead would walk back far; past 64 the decoder has
// settled whatever the reservoir says.
constexpr Preroll kMp3{.packets = 1, .mp3_reservoir = true, .max_packets = 64};
// Other lossy codecs carry one frame's state into the next (the MDCT overlap
// of AAC and Vorbis, MP2's synthesis filter): one frame settles it, one more
// is a margin.
constexpr Preroll kLossy{.packets = 2};
// A lossless codec's frames decode on their own.
constexpr Preroll kLossless{};

namespace mpeg_audio = formats::mpeg_audio;

// The main data a frame of FRAME_BYTES carries, at least.
int64_t main_data_bytes(int64_t frame_bytes) { return std::max<int64_t>(0, frame_bytes - mpeg_audio::kOverheadBytes); }

// The most packets an MP3 walk goes back over frames of FRAME_BYTES each
// (capped by the caller): P.packets, then the frames holding kReservoirBytes
// of main data, which are ceil(kReservoirBytes / main) and so at most one
// more than the whole ones.
int64_t mp3_walk_packets(const Preroll &p, int64_t frame_bytes) {
    return p.packets + mpeg_audio::kReservoirBytes / std::max<int64_t>(1, main_data_bytes(frame_bytes)) + 1;
}

// Rounded up: a margin a microsecond short lands one sample into the packet
// after the one it was counted to begin.
int64_t samples_to_us(int64_t samples, int sample_rate) {
    return av_rescale_rnd(samples, 1000000, sample_rate, AV_ROUND_UP);
}

}  // namespace

Preroll preroll_of(AVCodecID codec) {
    if (codec == AV_CODEC_ID_MP3) return kMp3;
    if (codec == AV_CODEC_ID_OPUS) return kOpus;
    const AVCodecDescriptor *d = avcodec_descriptor_get(codec);
    if (d != nullptr && (d->props & (AV_CODEC_PROP_LOSSLESS | AV_CODEC_PROP_LOSSY)) == AV_CODEC_PROP_LOSSLESS)
        return kLossless;
    return kLossy;
}

int walk_back_start(const Preroll &p, int target, const std::function<int(int)> &packet_bytes) {
    int start = std::max(0, target - p.packets);
    if (!p.mp3_reservoir) return start;
    int64_t reservoir_bytes = 0;
    while (start > 0 && reservoir_bytes < mpeg_audio::kReservoirBytes && target - start < p.max_packets) {
        const int bytes = packet_bytes(--start);
        if (bytes < 0) break;
        reservoir_bytes += main_data_bytes(bytes);
    }
    return start;
}

int64_t moved_margin_us(const AVCodecParameters &par) {
    const Preroll p = preroll_of(par.codec_id);
    if (p.none()) return 0;
    if (par.sample_rate <= 0) return p.us + kMovedLandingUs;
    if (p.mp3_reservoir) {
        // A stream that does not say its frames' length is taken to have
        // MPEG-1 Layer III's, the longest.
        const int64_t frame_samples = par.frame_size > 0 ? par.frame_size : mpeg_audio::kCommonFrameSamples;
        // The walk's frames at the average frame of the bitrate, and one
        // more: the frames around the target may be shorter than the
        // average. Past the walk's cap there is nothing more to find.
        int64_t frames = p.max_packets;
        if (par.bit_rate > 0) {
            const int64_t frame_bytes = par.bit_rate * frame_samples / (8 * par.sample_rate);
            frames = std::min<int64_t>(p.max_packets, mp3_walk_packets(p, frame_bytes) + 1);
        }
        return samples_to_us(frames * frame_samples, par.sample_rate);
    }
    // The walk's packets and the one that holds the target, where the
    // stream says how long they are.
    const int64_t walk_us =
        par.frame_size > 0 ? samples_to_us(int64_t{p.packets + 1} * par.frame_size, par.sample_rate) : 0;
    return std::max(p.us + kMovedLandingUs, walk_us);
}

}  // namespace tonedeck::formats::preroll
