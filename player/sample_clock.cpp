#include "player/sample_clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "common/log.h"
#include "formats/frame_samples.h"
#include "player/current_track.h"

namespace tonedeck {

namespace {

// Elementary streams whose demuxer reads no times: FFmpeg adds up frame
// durations rounded to its 90 kHz ticks, which drift off the samples when a
// frame is no whole number of ticks (AC-3 at 44.1 kHz).
bool times_made_up(const AVFormatContext *fmt) {
    static constexpr const char *kRaw[] = {"ac3", "eac3", "dts", "aac"};
    for (const char *name : kRaw)
        if (std::strcmp(fmt->iformat->name, name) == 0) return true;
    return false;
}

// Containers whose times resolve a sample only where a timestamp is coded:
// MPEG-TS (and HLS over it) codes one for a PES packet, and FFmpeg's parser
// makes up the times of the other frames in it from durations rounded to
// 90 kHz ticks, which drift off the samples (an AAC frame at 44.1 kHz is
// 2089.8 ticks).
bool times_interpolated(const AVFormatContext *fmt) {
    return std::strcmp(fmt->iformat->name, "mpegts") == 0 || std::strcmp(fmt->iformat->name, "hls") == 0;
}

// A decoder that has given no frame after this many packets from the start
// never will in a way the playback decode could be matched by.
constexpr int kProbePackets = 64;


}  // namespace

SampleClock &sample_clock() { return track().clock; }

SampleClock::SampleClock() = default;

SampleClock::~SampleClock() { stop(); }

void SampleClock::start(const AVFormatContext *fmt, const AVStream *st, int rate) {
    stop();
    rate_ = rate;
    time_base_ = st->time_base;
    if (rate_ <= 0 || time_base_.num <= 0 || time_base_.den <= 0) {
        rate_ = 0;
        return;
    }
    if (times_made_up(fmt))
        times_ = Times::kMadeUp;
    else if (int64_t{time_base_.num} * rate_ <= time_base_.den && !times_interpolated(fmt))
        times_ = Times::kExact;
    else
        times_ = Times::kRounded;
    // One tick of the container, and the sample its rounding may add.
    rounding_samples_ = av_rescale_rnd(time_base_.num, rate_, time_base_.den, AV_ROUND_UP) + 1;
    initial_padding_ = st->codecpar->initial_padding;
    if (times_ == Times::kExact && st->start_time != AV_NOPTS_VALUE)
        start_time_ = av_rescale_q_rnd(st->start_time, time_base_, AVRational{1, rate_},
                                       static_cast<AVRounding>(AV_ROUND_NEAR_INF));
    frames_ = std::make_unique<FrameSamples>(st->codecpar, rate_);
    par_ = st->codecpar;

    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    probe_ = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (probe_ != nullptr && avcodec_parameters_to_context(probe_, st->codecpar) >= 0) {
        probe_->pkt_timebase = AVRational{1, rate_};
        probe_->thread_count = 1;
        if (avcodec_open2(probe_, codec, nullptr) < 0) end_probe();
    } else {
        end_probe();
    }
}

void SampleClock::stop() {
    end_probe();
    frames_.reset();
    par_ = nullptr;
    moved_frames_.reset();
    moved_next_ = AV_NOPTS_VALUE;
    rate_ = 0;
    first_ = true;
    next_ = AV_NOPTS_VALUE;
    end_ = AV_NOPTS_VALUE;
    end_discard_ = 0;
    packets_ = 0;
    trim_packet_ = -1;
    trim_samples_ = 0;
    declared_end_ = AV_NOPTS_VALUE;
    probed_packets_ = 0;
    origin_ = AV_NOPTS_VALUE;
    start_time_ = AV_NOPTS_VALUE;
    origin_estimate_ = AV_NOPTS_VALUE;
}

void SampleClock::end_probe() { avcodec_free_context(&probe_); }

int64_t SampleClock::start_of(const AVPacket *pkt, int64_t next, bool first) const {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const int64_t container = ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                   : av_rescale_q_rnd(ts, time_base_, AVRational{1, rate_},
                                                                      static_cast<AVRounding>(AV_ROUND_NEAR_INF));
    const bool counted = next != AV_NOPTS_VALUE;
    switch (times_) {
    case Times::kExact:
        return container != AV_NOPTS_VALUE ? container : next;
    case Times::kMadeUp:
        if (counted) return next;
        return container != AV_NOPTS_VALUE ? container : (first ? 0 : AV_NOPTS_VALUE);
    case Times::kRounded:
        break;
    }
    if (container == AV_NOPTS_VALUE) return next;
    if (counted && std::llabs(container - next) <= rounding_samples_) return next;
    // A fresh start of the count: the first packet, or a jump in the
    // container's times. A track that the muxer shifted back by the codec's
    // delay (Matroska's CodecDelay) starts exactly that far before 0.
    if (first && initial_padding_ > 0 && std::llabs(container + initial_padding_) <= rounding_samples_)
        return -initial_padding_;
    return container;
}

void SampleClock::discard_at_end(int64_t packet, int samples) {
    trim_packet_ = packet;
    trim_samples_ = samples;
}

namespace {

// Asks the decoder to drop `samples` at the end of `pkt`, beside what its
// side data asks already.
void add_end_discard(AVPacket *pkt, int samples) {
    size_t bytes = 0;
    uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &bytes);
    if (skip == nullptr || bytes < 10) {
        skip = av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
        if (skip == nullptr) return;
        std::memset(skip, 0, 10);
    }
    AV_WL32(skip + 4, static_cast<uint32_t>(samples));
}

}  // namespace

void SampleClock::stamp(AVPacket *pkt) {
    if (rate_ <= 0) return;
    if (packets_++ == trim_packet_) add_end_discard(pkt, trim_samples_);
    const int64_t samples = frames_->count(std::span<const uint8_t>(pkt->data, static_cast<size_t>(pkt->size)));
    const int64_t start = start_of(pkt, next_, first_);
    int64_t duration = samples;
    if (duration <= 0 && pkt->duration > 0)
        duration = av_rescale_q(pkt->duration, time_base_, AVRational{1, rate_});
    size_t side_bytes = 0;
    const uint8_t *skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &side_bytes);
    if (first_) {
        origin_estimate_ = start_time_;
        if (origin_estimate_ == AV_NOPTS_VALUE && start != AV_NOPTS_VALUE)
            origin_estimate_ = start + (skip != nullptr && side_bytes >= 4 ? AV_RL32(skip) : 0);
    }
    first_ = false;
    next_ = start != AV_NOPTS_VALUE && samples > 0 ? start + samples : AV_NOPTS_VALUE;
    end_ = start != AV_NOPTS_VALUE && duration > 0 ? start + duration : AV_NOPTS_VALUE;
    end_discard_ = skip != nullptr && side_bytes >= 8 ? AV_RL32(skip + 4) : 0;

    pkt->pts = start;
    pkt->dts = start;
    pkt->duration = duration > 0 ? duration : 0;
    if (probe_ != nullptr) probe(pkt);
}

void SampleClock::start_moved(const AVStream *st) {
    moved_next_ = AV_NOPTS_VALUE;
    moved_frames_.reset();
    // The first demuxer's parameters: a second one reads no stream info,
    // and its own lack what the probe found (a codec's frame size).
    if (rate_ > 0) moved_frames_ = std::make_unique<FrameSamples>(par_ != nullptr ? par_ : st->codecpar, rate_);
}

// Where the demuxer's seek gives no time, the count has nothing to start
// from: such a packet keeps no timestamp, and a seek cannot land on it.
void SampleClock::stamp_moved(AVPacket *pkt) {
    if (rate_ <= 0 || moved_frames_ == nullptr) return;
    const int64_t samples = moved_frames_->count(std::span<const uint8_t>(pkt->data, static_cast<size_t>(pkt->size)));
    const int64_t start = start_of(pkt, moved_next_, false);
    int64_t duration = samples;
    if (duration <= 0 && pkt->duration > 0)
        duration = av_rescale_q(pkt->duration, time_base_, AVRational{1, rate_});
    moved_next_ = start != AV_NOPTS_VALUE && samples > 0 ? start + samples : AV_NOPTS_VALUE;
    pkt->pts = start;
    pkt->dts = start;
    pkt->duration = duration > 0 ? duration : 0;
}

// Decodes from the start until the first frame, whose timestamp is the
// origin. The packet is the one that will be queued, with its side data (the
// encoder delay the decoder trims).
void SampleClock::probe(const AVPacket *pkt) {
    int ret = avcodec_send_packet(probe_, pkt);
    if (ret < 0 && ret != AVERROR(EAGAIN)) LOGD("origin probe: packet refused: %d", ret);
    AVFrame *frame = av_frame_alloc();
    while (frame != nullptr && avcodec_receive_frame(probe_, frame) == 0) {
        const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        av_frame_unref(frame);
        if (pts != AV_NOPTS_VALUE) {
            origin_ = pts;
            break;
        }
    }
    av_frame_free(&frame);
    if (origin_ != AV_NOPTS_VALUE || ++probed_packets_ >= kProbePackets) end_probe();
}

int64_t SampleClock::end() const {
    if (end_ == AV_NOPTS_VALUE) return end_;
    const int64_t end = end_ - end_discard_;
    return declared_end_ != AV_NOPTS_VALUE ? std::min(end, declared_end_) : end;
}

int64_t SampleClock::length_us() const {
    const int64_t from = origin(), to = end();
    if (rate_ <= 0 || from == AV_NOPTS_VALUE || to == AV_NOPTS_VALUE || to <= from) return 0;
    return av_rescale(to - from, AV_TIME_BASE, rate_);
}

}  // namespace tonedeck
