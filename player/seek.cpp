// Seeking inside the packets already downloaded, by the packets' own
// timestamps: a binary search over the queue under g_queue_mutex, no demuxer
// or decoder work. The cursor goes a few packets before the target (the
// pre-roll the codec needs to settle), and the playback thread drops what
// it decodes before the target sample (pcm.cpp).
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "player/player_internal.h"

using namespace tonedeck;

namespace {

// MP3's bit reservoir: a frame's main data may begin up to 511 bytes before
// its header, in the frames before it.
constexpr int kMp3ReservoirBytes = 511;
// The bytes of an MP3 frame that carry no main data, at most: header, CRC,
// and the side information of an MPEG-1 stereo frame.
constexpr int kMp3OverheadBytes = 4 + 2 + 32;
// Frames that are all overhead would walk back far; past this many the
// decoder has settled whatever the reservoir says.
constexpr int kMp3MaxPrerollPackets = 64;
// Opus: the 80 ms of pre-roll that Ogg Opus recommends leaves FFmpeg's
// decoder thousands of steps off on tonal music, because the error in its
// predicted band energies only halves every 20 ms; 400 ms brings it below
// one step of 16-bit PCM, for about 20 packets of decoding.
constexpr int64_t kOpusPrerollUs = 400000;
// Other lossy codecs carry one frame's state into the next (the MDCT overlap
// of AAC and Vorbis, MP2's synthesis filter): one frame settles it, one more
// is a margin.
constexpr int kLossyPrerollPackets = 2;

// Borrowed views of queued packets for one seek; g_queue_mutex held.
class QueuedPacket {
public:
    QueuedPacket() : pkt_(av_packet_alloc()) {}
    ~QueuedPacket() {
        if (pkt_ == nullptr) return;
        queue_packet_forget(pkt_);
        av_packet_free(&pkt_);
    }
    QueuedPacket(const QueuedPacket &) = delete;
    QueuedPacket &operator=(const QueuedPacket &) = delete;

    // Packet `index`, valid until the next call; null when there is none.
    const AVPacket *at(int index) {
        if (pkt_ == nullptr) return nullptr;
        queue_packet_forget(pkt_);
        return get_queue_packet(&packetqueue, pkt_, index) == 1 ? pkt_ : nullptr;
    }

private:
    AVPacket *pkt_;
};

// The selected stream as a seek needs it, from the words that open sets and
// close clears (g_info): a seek on another thread during a close never
// reads the format context. A close under way leaves a rate of 0, and the
// seek then does nothing.
struct StreamFacts {
    AVRational time_base{0, 1};
    int rate = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int64_t start_time = AV_NOPTS_VALUE;
};

StreamFacts stream_facts() {
    StreamFacts s;
    s.time_base = AVRational{relaxed_load(g_info.tb_num), relaxed_load(g_info.tb_den)};
    s.rate = relaxed_load(g_info.sample_rate);
    s.codec = static_cast<AVCodecID>(relaxed_load(g_info.codec_id));
    s.start_time = relaxed_load(g_info.start_time);
    return s;
}

// What a seek will do: where decoding resumes (-1: nowhere, the target is
// not downloaded yet) and where the PCM begins.
struct Plan {
    int first_packet = -1;
    SeekLanding landing;
};

// The stream timestamp of the first sample a decode from the start delivers:
// the demuxer's start time, which accounts for the encoder delay and for a
// first packet that decodes to nothing (Vorbis); without one, the first
// packet's pts moved on by the samples its decoder is told to skip.
int64_t origin_ts(const StreamFacts &s, QueuedPacket &view) {
    if (s.start_time != AV_NOPTS_VALUE) return s.start_time;
    const AVPacket *first = view.at(0);
    if (first == nullptr || first->pts == AV_NOPTS_VALUE) return 0;
    size_t size = 0;
    const uint8_t *skip = av_packet_get_side_data(first, AV_PKT_DATA_SKIP_SAMPLES, &size);
    const int64_t skipped = skip != nullptr && size >= 4 ? AV_RL32(skip) : 0;
    return first->pts + av_rescale_q(skipped, AVRational{1, s.rate}, s.time_base);
}

// A target in the last queued packet is there when that packet reaches past
// it, or when nothing more is coming.
bool downloaded(int index, int64_t target_ts, QueuedPacket &view) {
    if (index < packetqueue.nb_packet - 1 || relaxed_load(g_download_finished) == 1) return true;
    const AVPacket *last = view.at(index);
    return last != nullptr && last->duration > 0 && last->pts + last->duration > target_ts;
}

// MP3: frame `target` decodes as from the start once the frame before it has
// (the synthesis filter and the overlap come from that one frame), and that
// frame's main data may begin up to 511 bytes back, in the frames before it.
int mp3_preroll_start(int target, QueuedPacket &view) {
    int start = std::max(0, target - 1);
    int reservoir_bytes = 0;
    while (start > 0 && reservoir_bytes < kMp3ReservoirBytes && target - start < kMp3MaxPrerollPackets) {
        const AVPacket *p = view.at(--start);
        if (p == nullptr) break;
        reservoir_bytes += std::max(0, p->size - kMp3OverheadBytes);
    }
    return start;
}

// The packet decoding resumes at, so that packet `target` decodes as it does
// in a decode from the start.
int preroll_start(const StreamFacts &s, int target, int64_t target_ts, QueuedPacket &view) {
    if (s.codec == AV_CODEC_ID_MP3) return mp3_preroll_start(target, view);
    if (s.codec == AV_CODEC_ID_OPUS) {
        const int64_t back = av_rescale_q(kOpusPrerollUs, AV_TIME_BASE_Q, s.time_base);
        return std::clamp(get_queue_pts_idx(&packetqueue, target_ts - back), 0, target);
    }
    // A lossless codec's frames decode on their own.
    const AVCodecDescriptor *d = avcodec_descriptor_get(s.codec);
    if (d != nullptr && (d->props & AV_CODEC_PROP_LOSSLESS) != 0) return target;
    return std::max(0, target - kLossyPrerollPackets);
}

// By time: the last packet that starts at or before the target sample. false
// when the queue's timestamps cannot be searched.
bool plan_by_time(int64_t position_us, Plan &plan) {
    const StreamFacts s = stream_facts();
    if (s.rate <= 0 || s.time_base.num <= 0 || s.time_base.den <= 0) return false;
    QueuedPacket view;
    const int64_t sample = av_rescale_rnd(position_us, s.rate, AV_TIME_BASE, AV_ROUND_DOWN);
    const int64_t origin = origin_ts(s, view);
    const int64_t target_ts =
        origin + av_rescale_rnd(sample, s.time_base.den, static_cast<int64_t>(s.rate) * s.time_base.num, AV_ROUND_DOWN);
    const int index = get_queue_pts_idx(&packetqueue, target_ts);
    if (index == -3) return false;
    if (index < 0 || !downloaded(index, target_ts, view)) return true;
    plan.first_packet = preroll_start(s, index, target_ts, view);
    SeekLanding &l = plan.landing;
    l.target_sample = sample;
    l.origin_ts = origin;
    l.tb_num = s.time_base.num;
    l.tb_den = s.time_base.den;
    l.rate = s.rate;
    l.target_packet = index;
    l.first_packet = plan.first_packet;
    return true;
}

// A stream without timestamps to search falls back to bytes: the same
// fraction of the audio payload as of the duration. The payload is what the
// queue holds once the download is over; until then the file's size stands
// in for the whole (tags, pictures and container bytes make it larger), so
// a target beyond what is queued is not downloaded yet. The PCM then begins
// with that packet.
void plan_by_bytes(int64_t position_us, int64_t duration_us, Plan &plan) {
    const int64_t queued = packetqueue.size;
    const int64_t whole = relaxed_load(g_download_finished) == 1 ? queued : std::max(queued, relaxed_load(g_file_size));
    const int64_t offset = av_rescale(position_us, whole, duration_us);
    if (offset > INT_MAX) return;
    const int index = get_queue_curpacket_idx(&packetqueue, static_cast<int>(offset));
    if (index < 0) return;
    plan.first_packet = index;
    plan.landing.target_packet = index;
    plan.landing.first_packet = index;
}

// g_queue_mutex held.
void apply(const Plan &plan, int64_t position_us) {
    g_seek_landing = plan.landing;
    g_seek_landing.position_s = static_cast<double>(position_us) / 1e6;
    relaxed_store(g_cur_pos, g_seek_landing.position_s);
    relaxed_store(packetqueue.current_no_packet, plan.first_packet);
    // What the decoder holds belongs to the old position; the playback
    // thread flushes it before it decodes from the new cursor.
    g_decoder_flush.store(true, std::memory_order_release);
}

}  // namespace

extern "C" void seek_to_us(int64_t position_us) {
    const int64_t duration = relaxed_load(g_info.has_context) ? get_duration() : -1;
    if (duration <= 0) {
        // No input, or no duration from the demuxer: nothing to clamp to.
        LOGW("seek to %lld ignored: no input or no duration", static_cast<long long>(position_us));
        return;
    }
    const int64_t clamped = std::clamp<int64_t>(position_us, 0, duration);

    pthread_mutex_lock(&g_queue_mutex);
    Plan plan;
    if (!plan_by_time(clamped, plan)) plan_by_bytes(clamped, duration, plan);
    if (plan.first_packet >= 0) apply(plan, clamped);
    // PRId64 is "ld" where long has 64 bits; a 32-bit long would print 38:00
    // as a negative number.
    LOGI("seek position is %" PRId64, clamped);
    LOGI("seek g_cur_pos is %f", relaxed_load(g_cur_pos));
    LOGI("seek current_no_packet is %d", packetqueue.current_no_packet);
    pthread_mutex_unlock(&g_queue_mutex);
}

extern "C" void seek_to(int position_us) { seek_to_us(position_us); }
