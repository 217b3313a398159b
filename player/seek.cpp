// Seeking inside the packets already downloaded, by the packets' own
// timestamps: a binary search over the queue in one hold of the packet
// store's lock, no demuxer
// or decoder work. The cursor goes a few packets before the target (the
// pre-roll the codec needs to settle), and the playback thread drops what
// it decodes before the target sample (pcm.cpp).
//
// A seek picks the range of the track's packet cache that holds its target
// (cached_range.h): the first range, from the track's start, or the moved
// range. A target that neither holds yet moves the download there, when the input can be read at any
// byte: the seek returns at once, pulls give nothing until the moved
// download has brought the target, and the first pull after that lands on
// it as a seek inside the download would.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "formats/preroll.h"
#include "queue/queue_payloads.h"
#include "player/moved_time.h"
#include "player/player_internal.h"

using namespace tonedeck;

namespace {

// Borrowed views of queued packets for one seek, within its hold of the
// store's lock.
class QueuedPacket {
public:
    explicit QueuedPacket(PacketQueue *q) : q_(q), pkt_(av_packet_alloc()) {}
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
        return get_queue_packet_fields(q_, pkt_, index) == 1 ? pkt_ : nullptr;
    }
    PacketQueue *queue() const { return q_; }
    // The packet the views are read into, for a look of another kind.
    AVPacket *probe() {
        if (pkt_ != nullptr) queue_packet_forget(pkt_);
        return pkt_;
    }

private:
    PacketQueue *q_;
    AVPacket *pkt_;
};

// The selected stream as a seek needs it, from the words that open sets and
// close clears (track().info): a seek on another thread during a close never
// reads the format context. A close under way leaves a rate of 0, and the
// seek then does nothing.
struct StreamFacts {
    int rate = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    // The queued packets' timestamp of the first sample a decode from the
    // start delivers (sample_clock.h): the queue counts in samples.
    int64_t origin = AV_NOPTS_VALUE;
};

StreamFacts stream_facts() {
    StreamFacts s;
    s.rate = relaxed_load(track().info.sample_rate);
    s.codec = static_cast<AVCodecID>(relaxed_load(track().info.codec_id));
    s.origin = relaxed_load(track().info.origin_sample);
    return s;
}

// What a seek will do: where decoding resumes (-1: nowhere, the target is
// not downloaded yet) and where the PCM begins.
struct Plan {
    int first_packet = -1;
    SeekLanding landing;
    // Where it lands when that is not where it was asked to (before a
    // window), or -1.
    int64_t position_us = -1;
};

// A target in the last queued packet is there when that packet reaches past
// it, or when nothing more is coming (ENDED).
bool downloaded(int index, int64_t target_ts, QueuedPacket &view, bool ended) {
    if (index < view.queue()->nb_packet - 1 || ended) return true;
    const AVPacket *last = view.at(index);
    return last != nullptr && last->duration > 0 && last->pts + last->duration > target_ts;
}

// The packet decoding resumes at, so that packet `target` decodes as it does
// in a decode from the start (formats/preroll.h).
int preroll_start(const StreamFacts &s, int target, int64_t target_ts, QueuedPacket &view) {
    const formats::preroll::Preroll p = formats::preroll::preroll_of(s.codec);
    if (p.us > 0) {
        const int64_t back = av_rescale(p.us, s.rate, AV_TIME_BASE);
        return std::clamp(get_queue_pts_idx(view.queue(), target_ts - back), queue_first_held(view.queue()), target);
    }
    // Before a window's first held packet there is nothing to decode.
    return std::max(queue_first_held(view.queue()), formats::preroll::walk_back_start(p, target, [&view](int index) {
                        const AVPacket *packet = view.at(index);
                        return packet != nullptr ? packet->size : -1;
                    }));
}

// By time, in Q (ENDED: nothing more comes after its last packet): the last
// packet that starts at or before the target sample. false when the queue's
// timestamps cannot be searched. A moved range holds the target only from
// its first packet on; packetqueue begins with the track. SHIFT_SAMPLES: how
// far Q's timestamps lie before the track's (a moved range's known error).
bool plan_by_time(const CachedRange &range, bool ended, int64_t position_us, Plan &plan, int64_t shift_samples = 0) {
    const StreamFacts s = stream_facts();
    const bool first_range = &range == &track().first_range;
    PacketQueue *q = range.queue();
    // Right after the open nothing is queued yet, and nothing tells the
    // timeline: the target is not downloaded, as by time.
    if (s.rate > 0 && s.origin == AV_NOPTS_VALUE && first_range && q->nb_packet == 0) return true;
    if (s.rate <= 0 || s.origin == AV_NOPTS_VALUE) return false;
    QueuedPacket view(q);
    const int64_t sample = av_rescale_rnd(position_us, s.rate, AV_TIME_BASE, AV_ROUND_DOWN);
    const int64_t target_ts = s.origin + sample - shift_samples;
    const int index = get_queue_pts_idx(q, target_ts);
    if (index == -3) return false;
    if (index < 0 || !downloaded(index, target_ts, view, ended)) return true;
    // A stream with no end holds a window: a target before it lands on
    // the oldest packet held.
    if (index > 0 && index == queue_first_held(q)) {
        const AVPacket *oldest = view.at(index);
        if (oldest != nullptr && oldest->pts > target_ts) {
            const int64_t oldest_us = av_rescale(oldest->pts - s.origin, AV_TIME_BASE, s.rate);
            LOGI("seek to %.3f s: before what is held, it lands at the oldest packet held (%.3f s)",
                 static_cast<double>(position_us) / 1e6, static_cast<double>(oldest_us) / 1e6);
            plan.first_packet = index;
            plan.landing.target_sample = oldest->pts - s.origin;
            plan.landing.origin_sample = s.origin;
            plan.landing.target_packet = index;
            plan.landing.first_packet = index;
            plan.position_us = oldest_us;
            return true;
        }
    }
    if (!first_range) {
        const std::optional<CachedRange::SampleSpan> span = range.sample_span(view.probe());
        if (!span || span->first > target_ts) return true;
    }
    plan.first_packet = preroll_start(s, index, target_ts, view);
    SeekLanding &l = plan.landing;
    l.target_sample = sample - shift_samples;
    l.origin_sample = s.origin;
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
void plan_by_bytes(const PacketStore::Held &held, int64_t position_us, int64_t duration_us, Plan &plan) {
    const int64_t queued = held.size_bytes();
    const int64_t whole = held.finished() ? queued : std::max(queued, relaxed_load(track().file_bytes()));
    const int64_t offset = av_rescale(position_us, whole, duration_us);
    const int index = held.find_offset(offset);
    if (index < 0) return;
    plan.first_packet = index;
    plan.landing.target_packet = index;
    plan.landing.first_packet = index;
}

// g_queue_mutex held.
void apply(const Plan &plan, int64_t position_us, bool in_side) {
    if (plan.position_us >= 0) position_us = plan.position_us;
    track().landing = plan.landing;
    track().landing.position_s = static_cast<double>(position_us) / 1e6;
    relaxed_store(track().position_s(), track().landing.position_s);
    track().move.cursor_in_side = in_side;
    track().move.pending = false;
    track().move.position_estimated = plan.landing.estimated;
    PacketQueue *q = in_side ? track().moved_range.queue() : store().queue();
    relaxed_store(q->current_no_packet, plan.first_packet);
    // What the decoder holds belongs to the old position; the playback
    // thread flushes it before it decodes from the new cursor.
    track().decoder_flush.store(true, std::memory_order_release);
}

// The moved range answers the request of the moment (not an earlier one).
bool side_is_current() { return track().move.served == track().move.requested && track().moved_range.queue()->nb_packet > 0; }

// Asks the download thread to move to POSITION_US. Until the target has
// arrived the cursor waits in the moved range: pulls give nothing, the
// position reads the time asked for, and the decoder starts afresh.
void request_move(int64_t position_us) {
    track().move.requested++;
    track().move.target_us = position_us;
    track().move.pending = true;
    track().move.cursor_in_side = true;
    track().move.position_estimated = false;
    track().landing = SeekLanding{};
    track().landing.position_s = static_cast<double>(position_us) / 1e6;
    relaxed_store(track().position_s(), track().landing.position_s);
    track().decoder_flush.store(true, std::memory_order_release);
}

// The time of packet P of the moved range, for a target it begins after
// (SHIFT_SAMPLES as for plan_by_time).
int64_t packet_time_us(const AVPacket &p, int64_t shift_samples = 0) {
    const StreamFacts s = stream_facts();
    if (s.rate <= 0 || s.origin == AV_NOPTS_VALUE) return 0;
    return std::max<int64_t>(0, av_rescale_rnd(p.pts + shift_samples - s.origin, AV_TIME_BASE, s.rate, AV_ROUND_UP));
}

// By time in the moved range: by its timestamps as corrected once their
// error is known (moved_time.h), until then by the estimate, which the
// position then says as well.
bool plan_in_side(int64_t position_us, Plan &plan, int64_t *shift_samples) {
    const std::optional<int64_t> shift = moved_range_shift();
    *shift_samples = shift.value_or(0);
    if (!plan_by_time(track().moved_range, track().move.side_ended, position_us, plan, *shift_samples)) return false;
    plan.landing.estimated = track().move.side_estimated && !shift;
    return true;
}

// The packet of the first range that is packet NEXT of the moved range,
// where the two meet (cached_range.h). -1 while the first range has not got
// there. The packet store's lock held; P is a packet to read fields into.
int same_packet_in_track(AVPacket *p, int next) {
    const std::optional<CachedRange::Place> place = track().moved_range.place_of(next);
    if (!place) return -1;
    const bool known = get_queue_packet_fields(track().moved_range.queue(), p, next) == 1;
    const int size = p->size;
    queue_packet_forget(p);
    return known ? track().first_range.find(*place, size, p) : -1;
}

// Packets whose payloads were dropped to bound memory (a store directory
// that takes no file) are in the index but cannot be decoded. Where the
// input cannot be read there again, the seek lands at the first packet
// after the target whose payload is still held, pre-roll and all: PLAN and
// *POSITION_US become that landing. The packet store's lock held; false
// when no packet after the target is held.
bool plan_from_held(bool ended, Plan &plan, int64_t *position_us) {
    QueuedPacket view(store().queue());
    int held = plan.first_packet;
    while (held < store().queue()->nb_packet && !queue_payload_held(store().queue(), held)) held++;
    // A few packets past it, for a pre-roll that is held too.
    constexpr int kTries = 256;
    for (int k = held; k < store().queue()->nb_packet && k < held + kTries; k++) {
        const AVPacket *p = view.at(k);
        if (p == nullptr || p->pts == AV_NOPTS_VALUE) continue;
        const int64_t us = packet_time_us(*p);
        Plan again;
        if (!plan_by_time(track().first_range, ended, us, again) || again.first_packet < held) continue;
        plan = again;
        *position_us = us;
        return true;
    }
    return false;
}

// A seek to POSITION_US of packetqueue whose payloads there were dropped to
// bound memory: the download moves there, as past the frontier, or where
// the input cannot be read there again, PLAN lands at the oldest payload
// held after it. The packet store's lock held.
void land_past_dropped(bool timed, bool ended, int64_t position_us, Plan &plan) {
    if (timed && relaxed_load(track().can_move) == 1) {
        request_move(position_us);
        LOGI("seek to %lld: its payloads were dropped to bound memory, the download moves there",
             static_cast<long long>(position_us));
        return;
    }
    int64_t landing_us = position_us;
    if (timed && plan_from_held(ended, plan, &landing_us)) {
        apply(plan, landing_us, false);
        LOGI("seek to %lld: its payloads were dropped to bound memory and the input cannot be read there again; "
             "landed at %lld, the oldest held",
             static_cast<long long>(position_us), static_cast<long long>(landing_us));
        return;
    }
    LOGI("seek to %lld: its payloads were dropped to bound memory and none after it is held; ignored",
         static_cast<long long>(position_us));
}

}  // namespace

namespace tonedeck {

bool resume_at_dropped(int index) {
    auto held = store().hold();
    if (queue_payload_held(store().queue(), index) || track().move.cursor_in_side) return false;
    QueuedPacket view(store().queue());
    const AVPacket *p = view.at(index);
    if (p == nullptr || p->pts == AV_NOPTS_VALUE) return false;
    const int64_t position_us = packet_time_us(*p);
    LOGI("playback came to payloads dropped to bound memory, at %lld us", static_cast<long long>(position_us));
    Plan plan;
    const bool ended = store().ended();
    const bool timed = plan_by_time(track().first_range, ended, position_us, plan);
    land_past_dropped(timed, ended, position_us, plan);
    return true;
}

TrackJoin find_track_join(AVPacket *probe, int next) {
    TrackJoin join;
    join.index = same_packet_in_track(probe, next);
    if (join.index < 0) return join;
    if (get_queue_packet_fields(track().moved_range.queue(), probe, next) == 1 && probe->pts != AV_NOPTS_VALUE) {
        const int64_t moved_pts = probe->pts;
        queue_packet_forget(probe);
        if (get_queue_packet_fields(store().queue(), probe, join.index) == 1 && probe->pts != AV_NOPTS_VALUE)
            join.shift_samples = probe->pts - moved_pts;
    }
    queue_packet_forget(probe);
    return join;
}

PacketQueue *cursor_queue() { return track().move.cursor_in_side ? track().moved_range.queue() : store().queue(); }

bool cursor_queue_ended() {
    return track().move.cursor_in_side ? track().move.side_ended : store().ended();
}

bool settle_pending_seek() {
    if (!track().move.pending) return true;
    Plan plan;
    int64_t position_us = track().move.target_us;
    // packetqueue may have got there meanwhile (a local file's first demuxer
    // reads the gap in no time): its timestamps are the track's own.
    if (plan_by_time(track().first_range, store().ended(), position_us, plan) &&
        plan.first_packet >= 0 && queue_payload_held(store().queue(), plan.first_packet)) {
        apply(plan, position_us, false);
        LOGI("seek to %lld landed in the track (packet %d, decoding from %d)", static_cast<long long>(position_us),
             plan.landing.target_packet, plan.first_packet);
        return true;
    }
    if (!side_is_current() || pending_seek_waits_for_track()) return false;
    plan = Plan{};
    int64_t shift = 0;
    if (!plan_in_side(position_us, plan, &shift)) return false;
    if (plan.first_packet < 0) {
        // The demuxer's seek may land a little after the target where its
        // table is coarse: the PCM then begins with the range, and the
        // position says where that is.
        QueuedPacket view(track().moved_range.queue());
        const AVPacket *first = view.at(0);
        if (first == nullptr || first->pts == AV_NOPTS_VALUE) return false;
        const int64_t first_us = packet_time_us(*first, shift);
        if (first_us <= position_us) return false;
        position_us = first_us;
        if (!plan_in_side(position_us, plan, &shift) || plan.first_packet < 0) return false;
    }
    apply(plan, position_us, true);
    LOGI("seek to %lld landed in the moved download (packet %d, decoding from %d)", static_cast<long long>(position_us),
         plan.landing.target_packet, plan.first_packet);
    return true;
}

}  // namespace tonedeck

extern "C" void seek_to_us(int64_t position_us) {
    const int64_t duration = relaxed_load(player().slot().info.has_context) ? get_duration() : -1;
    // A stream with no end has no duration, and a window held to seek in:
    // its time counts from the open.
    const bool endless = duration == 0 && relaxed_load(player().slot().info.endless) != 0;
    if (duration <= 0 && !endless) {
        // No input, or no duration from the demuxer: nothing to clamp to.
        LOGW("seek to %lld ignored: no input or no duration", static_cast<long long>(position_us));
        return;
    }
    const int64_t clamped = endless ? std::max<int64_t>(position_us, 0) : std::clamp<int64_t>(position_us, 0, duration);

    // The slot's store lock, under which the current track cannot change.
    auto held = player().slot().store.hold();
    const TrackScope scope(player().current());
    Plan plan;
    const bool ended = store().ended();
    const bool timed = plan_by_time(track().first_range, ended, clamped, plan);
    if (!timed && !endless) plan_by_bytes(held, clamped, duration, plan);
    const bool dropped = plan.first_packet >= 0 && !queue_payload_held(store().queue(), plan.first_packet);
    if (dropped) {
        land_past_dropped(timed, ended, clamped, plan);
    } else if (plan.first_packet >= 0) {
        apply(plan, clamped, false);
    } else if (int64_t shift = 0; timed && side_is_current() && plan_in_side(clamped, plan, &shift) &&
               plan.first_packet >= 0 && queue_payload_held(track().moved_range.queue(), plan.first_packet)) {
        apply(plan, clamped, true);
    } else if (timed && relaxed_load(track().can_move) == 1) {
        request_move(clamped);
        LOGI("seek to %lld: not downloaded yet, the download moves there", static_cast<long long>(clamped));
    } else {
        LOGI("seek to %lld: not downloaded yet, and the input cannot be read there now; ignored",
             static_cast<long long>(clamped));
    }
    // PRId64 is "ld" where long has 64 bits; a 32-bit long would print 38:00
    // as a negative number.
    LOGI("seek position is %" PRId64, clamped);
    LOGI("seek g_cur_pos is %f", relaxed_load(track().position_s()));
    LOGI("seek current_no_packet is %d", cursor_queue()->current_no_packet);
}

extern "C" void seek_to(int position_us) { seek_to_us(position_us); }
