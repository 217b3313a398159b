#include "player/moved_time.h"

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
}

#include "formats/mpeg_audio.h"
#include "player/av_owners.h"
#include "player/move_cbr.h"
#include "player/player_internal.h"

namespace tonedeck {

namespace {

// How many of the moved range's first packets are looked for in packetqueue:
// the demuxer's first packet after its seek may be one that the first
// demuxer, reading on from before, never hands on in the same bytes.
constexpr int kFirstPacketsTried = 4;

// How long a pending seek into a local file's estimated range waits for
// packetqueue to reach the target before it lands on the estimate. The wait
// ends as soon as packetqueue gets there, which it does in a fraction of
// this on a phone; a slow one (and emulation) needed more than 300 ms to
// read a 40-minute VBR MP3 to 90%, and landed seconds off.
constexpr auto kLocalTrackWait = std::chrono::milliseconds(1000);

// A packet to read queued packets back into; g_queue_mutex.
AVPacket *probe() {
    static PacketPtr packet(av_packet_alloc());
    return packet.get();
}

// Timestamps count samples (sample_clock.h).
double seconds_of(int64_t samples) {
    const int rate = relaxed_load(track().info.sample_rate);
    return rate > 0 ? static_cast<double>(samples) / rate : 0;
}

// The pull's clock and the published position take the correction alike,
// each once, whichever comes first. One taken before from the Xing tag's
// count is made good by the join's where they differ.
void take_shift(PositionClock &clock, int64_t shift_samples, const char *when) {
    if (!clock.estimated) {
        if (!clock.shift_taken || *clock.shift_taken == shift_samples) return;
        clock.base_s += seconds_of(shift_samples - *clock.shift_taken);
        LOGW("the moved range's timestamps were off by %lld samples, not %lld as the track's tag counted",
             static_cast<long long>(shift_samples), static_cast<long long>(*clock.shift_taken));
        clock.shift_taken = shift_samples;
        return;
    }
    clock.estimated = false;
    clock.shift_taken = shift_samples;
    track().move.position_estimated = false;
    clock.base_s += seconds_of(shift_samples);
    LOGI("the moved range's timestamps were off by %lld samples (%s): the position is the track's own",
         static_cast<long long>(shift_samples), when);
}

// Where the moved range began by the frames the track's tag counts, once
// the range, of PACKETS packets, has reached the end: its first packet is
// that count less the range's own from the end. Not where that is further
// off the range's timestamps than two of the table's points, which no seek
// by it is.
std::optional<int64_t> shift_by_declared_frames(int64_t packets) {
    if (!track().move.side_estimated || track().move.declared_frames <= 0 || probe() == nullptr) return std::nullopt;
    if (packets <= 0 || packets > track().move.declared_frames) return std::nullopt;
    int64_t moved_pts = AV_NOPTS_VALUE, frame_samples = 0, track_pts = AV_NOPTS_VALUE;
    if (get_queue_packet_fields(track().moved_range.queue(), probe(), 0) == 1) {
        moved_pts = probe()->pts;
        frame_samples = probe()->duration;
    }
    queue_packet_forget(probe());
    if (get_queue_packet_fields(store().queue(), probe(), 0) == 1) track_pts = probe()->pts;
    queue_packet_forget(probe());
    if (moved_pts == AV_NOPTS_VALUE || track_pts == AV_NOPTS_VALUE || frame_samples <= 0) return std::nullopt;
    const int64_t shift = track_pts + (track().move.declared_frames - packets) * frame_samples - moved_pts;
    const int64_t bound = track().move.declared_frames * frame_samples / 50;
    if (std::llabs(shift) > bound) return std::nullopt;
    return shift;
}

}  // namespace

void read_declared_frames(AVIOContext *pb) {
    int64_t first_pos = -1;
    {
        auto held = store().hold();
        first_pos = track().first_range.first_byte();
    }
    const InfoTag tag = first_pos > 0 ? read_info_tag(pb, first_pos) : InfoTag{};
    auto held = store().hold();
    track().move.declared_frames = tag.frames;
    track().move.end_padding = tag.end_padding;
    track().move.audio_end_pos = tag.audio_end_pos;
}

namespace {

// The packets that may hold the padding at the end lie within a few of the
// longest frames before the audio's last byte.
constexpr int64_t kEndFrames = 6;

void put_moved(AVPacket *p) {
    if (put_queue_packet(track().moved_range.queue(), p) == 1) track().moved_range.note(p->pos, true);
}

// The samples at the end of P past the music: none, its samples from the
// demuxer's first dropped one on, as the demuxer marks them, by the true
// start of P (in samples, as the track's timestamps count).
void mark_end(AVPacket *p, int64_t start) {
    uint8_t *skip = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, nullptr);
    int64_t drop = 0;
    if (start != AV_NOPTS_VALUE && p->duration > 0 && track().move.end_padding >= 0 && track().move.declared_frames > 0) {
        const int64_t last = track().move.declared_frames * p->duration;
        const int64_t first_dropped = last - track().move.end_padding + formats::mpeg_audio::kDecoderDelaySamples;
        if (start + p->duration >= first_dropped && start < last)
            drop = std::min(start + p->duration - first_dropped, p->duration);
    }
    if (skip == nullptr && drop > 0) {
        skip = av_packet_new_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, 10);
        if (skip != nullptr) std::memset(skip, 0, 10);
    }
    if (skip != nullptr) AV_WL32(skip + 4, static_cast<uint32_t>(drop));
}

}  // namespace

void queue_moved(AVPacket *p) {
    if (p->pts != AV_NOPTS_VALUE) track().move.side_last_ts = std::max(track().move.side_last_ts, p->pts);
    if (!track().move.side_estimated) return put_moved(p);
    // What a byte seek's parser hands on before the first whole frame has
    // no time (move_vbr.h) and is no frame to decode.
    if (p->pts == AV_NOPTS_VALUE && track().moved_range.queue()->nb_packet == 0 && track().held_at_end.empty()) return;
    // The demuxer's marks went by the estimate.
    mark_end(p, AV_NOPTS_VALUE);
    const bool near_end = track().move.audio_end_pos > 0 && track().move.end_padding >= 0 && p->pos >= 0 &&
                          p->pos + p->size > track().move.audio_end_pos - kEndFrames * formats::mpeg_audio::kMaxFrameBytes;
    if (!near_end) return put_moved(p);
    AVPacket *copy = av_packet_clone(p);
    if (copy == nullptr) return put_moved(p);
    try {
        track().held_at_end.emplace_back(copy);
    } catch (const std::bad_alloc &) {
        av_packet_free(&copy);
        put_moved(p);
    }
}

void end_moved_range() {
    const std::optional<int64_t> shift =
        shift_by_declared_frames(static_cast<int64_t>(track().moved_range.queue()->nb_packet) + static_cast<int64_t>(track().held_at_end.size()));
    for (auto &p : track().held_at_end) {
        if (shift) mark_end(p.get(), p->pts != AV_NOPTS_VALUE ? p->pts + *shift : AV_NOPTS_VALUE);
        put_moved(p.get());
    }
    track().held_at_end.clear();
}

void drop_held_moved() { track().held_at_end.clear(); }

std::optional<int64_t> moved_range_shift() {
    if (track().move.served == 0) return std::nullopt;
    if (track().move.shift_for == track().move.served) return track().move.shift_samples;
    if (const std::optional<int64_t> shift =
            track().move.side_ended ? shift_by_declared_frames(track().moved_range.queue()->nb_packet) : std::nullopt) {
        track().move.shift_for = track().move.served;
        track().move.shift_samples = *shift;
        track().move.shift_by_count = true;
        return shift;
    }
    const CachedRange &moved = track().moved_range;
    const int64_t met = track().first_range.last_kept_byte();
    if (moved.last_kept_byte() < 0 || met < 0 || met < moved.first_byte() || probe() == nullptr) return std::nullopt;
    for (int k = 0; k < kFirstPacketsTried && k < moved.packets(); k++) {
        const TrackJoin join = find_track_join(probe(), k);
        if (join.index < 0) continue;
        track().move.shift_for = track().move.served;
        track().move.shift_samples = join.shift_samples;
        track().move.shift_by_count = false;
        return join.shift_samples;
    }
    return std::nullopt;
}

void correct_position(PositionClock &clock) {
    // A seek since (its flush pending) brings a clock of its own.
    if (!clock.estimated || !track().move.cursor_in_side || track().move.pending || track().decoder_flush.load(std::memory_order_acquire))
        return;
    if (const std::optional<int64_t> shift = moved_range_shift())
        take_shift(clock, *shift, track().move.shift_by_count ? "by the frames the track's tag counts" : "where the gap's bytes met it");
}

void correct_published_position() {
    if (!track().move.position_estimated || !track().move.cursor_in_side || track().move.pending ||
        track().decoder_flush.load(std::memory_order_acquire))
        return;
    const std::optional<int64_t> shift = moved_range_shift();
    if (!shift) return;
    track().move.position_estimated = false;
    relaxed_store(track().position_s(), relaxed_load(track().position_s()) + seconds_of(*shift));
}

void join_track(PositionClock &clock, int next, bool landing) {
    if (!track().move.cursor_in_side || track().move.pending || landing || probe() == nullptr) return;
    const TrackJoin join = find_track_join(probe(), next);
    if (join.index < 0) return;
    track().move.cursor_in_side = false;
    relaxed_store(store().queue()->current_no_packet, join.index);
    take_shift(clock, join.shift_samples, "at the join");
    LOGI("playback joins the track at packet %d; the moved range's timestamps were off by %lld", join.index,
         static_cast<long long>(join.shift_samples));
}

bool pending_seek_waits_for_track() {
    if (!track().move.side_estimated || relaxed_load(track().over_network) != 0 || store().ended())
        return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (track().move.wait_for != track().move.requested) {
        track().move.wait_for = track().move.requested;
        track().move.wait_since_ns = now;
    }
    return now - track().move.wait_since_ns < std::chrono::nanoseconds(kLocalTrackWait).count();
}

}  // namespace tonedeck
