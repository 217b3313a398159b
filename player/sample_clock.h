// Where each packet of the selected stream starts on the timeline of the
// decode, in samples: the download thread stamps every packet with it before
// the packet is queued, so that a seek finds the packet of a sample and the
// playback thread tells where a decoded frame lies, exactly.
//
// A stamped packet's pts and dts are the sample it starts at (in units of
// 1 / the decoder's rate; AV_NOPTS_VALUE when nothing tells) and its duration
// is its samples (0 when unknown). The decoder is given these timestamps
// with that time base, so its frames carry them too.
//
// Where the start comes from:
//   - the container's timestamps where they resolve a sample (MP4, Ogg, WAV,
//     MP3 and FLAC files): taken as they are;
//   - where they are rounded (Matroska, WebM and ASF count milliseconds):
//     the packets' own sample counts (formats/frame_samples.h), counted from the
//     last point where the container's time was exact; a container time
//     further off the count than its rounding starts the count afresh;
//   - raw AC-3, E-AC-3, DTS and ADTS streams, whose demuxer makes up times
//     from rounded frame durations: the counts alone, from the first packet.
//
// The origin, the sample a decode from the start begins with, is found by
// decoding the first packets once with a decoder of the clock's own (the
// encoder delay, the samples a decoder trims, the packets it swallows
// before its first frame, as WMA's first two).
//
// Ownership and lifetime: one clock for the open input, set up by open and
// torn down by close; it owns its counting state and its probing decoder.
//
// Locks: the demuxer's side (player.h): open, close and the download thread.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/avutil.h>
}

struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace tonedeck {

class FrameSamples;

class SampleClock {
public:
    SampleClock();
    ~SampleClock();
    SampleClock(const SampleClock &) = delete;
    SampleClock &operator=(const SampleClock &) = delete;

    // For stream `st` of `fmt`, whose decoder delivers `rate` samples a
    // second. Forgets the previous input.
    void start(const AVFormatContext *fmt, const AVStream *st, int rate);
    void stop();

    // The decoder is to drop `samples` at the end of the stream's packet
    // number `packet` (from 0), which ends the audio: the padding that the
    // demuxer would trim if it trusted the track's header (mp3_end_trim.h).
    void discard_at_end(int64_t packet, int samples);
    // The audio ends at sample END (declared_end.h; PCM delivery leaves out
    // what the frames hold from there on): the length ends there too.
    void end_at(int64_t end) { declared_end_ = end; }

    // Stamps `pkt`, a packet of the stream just read, and shows it to the
    // origin probe while the probe still looks.
    void stamp(AVPacket *pkt);

    // A second demuxer of the same stream (a moved download) reads from
    // some point on: its packets are stamped on the same timeline by the
    // same rules, counted on their own. Forgets the last moved range.
    void start_moved(const AVStream *st);
    void stamp_moved(AVPacket *pkt);

    // The sample a decode from the start begins with: what the probe saw;
    // until it has seen the first frame (or when it never does), the
    // stream's start time or the first packet's start and the samples it
    // asks the decoder to skip. AV_NOPTS_VALUE before the first packet.
    int64_t origin() const { return origin_ != AV_NOPTS_VALUE ? origin_ : origin_estimate_; }
    // The sample the packets stamped so far end at, less what the last one
    // asks the decoder to discard, and at most the declared end;
    // AV_NOPTS_VALUE when unknown.
    int64_t end() const;
    // From the origin to the end, in microseconds; 0 when unknown.
    int64_t length_us() const;

private:
    enum class Times { kExact, kRounded, kMadeUp };

    // Where `pkt` starts, given where the count says (`next`) and whether it
    // is the first packet of the stream.
    int64_t start_of(const AVPacket *pkt, int64_t next, bool first) const;
    void probe(const AVPacket *pkt);
    void end_probe();

    Times times_ = Times::kExact;
    AVRational time_base_{1, 1};
    int rate_ = 0;
    int64_t rounding_samples_ = 0;  // how far a rounded container time may lie off the count
    int64_t initial_padding_ = 0;
    std::unique_ptr<FrameSamples> frames_;
    const AVCodecParameters *par_ = nullptr;  // the first demuxer's stream's
    bool first_ = true;
    int64_t next_ = AV_NOPTS_VALUE;  // where the next packet starts by the count
    int64_t end_ = AV_NOPTS_VALUE;
    int64_t end_discard_ = 0;
    int64_t packets_ = 0;  // stamped so far
    int64_t trim_packet_ = -1;
    int trim_samples_ = 0;
    int64_t declared_end_ = AV_NOPTS_VALUE;

    std::unique_ptr<FrameSamples> moved_frames_;
    int64_t moved_next_ = AV_NOPTS_VALUE;

    AVCodecContext *probe_ = nullptr;
    int probed_packets_ = 0;
    int64_t origin_ = AV_NOPTS_VALUE;
    int64_t start_time_ = AV_NOPTS_VALUE;  // the stream's, in samples, where exact
    int64_t origin_estimate_ = AV_NOPTS_VALUE;
};

// The open input's clock; the demuxer's side.
SampleClock &sample_clock();

}  // namespace tonedeck
