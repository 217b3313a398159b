// The moved download: a second demuxer of the open input reads from a seek's
// target into the track's moved range (cached_range.h), while the first waits
// at its frontier. A seek
// takes the second one there (a range request over http): a VBR MP3 between
// its table's points (move_vbr.h), a constant bitrate by arithmetic, FLAC by
// its seek table or frame headers, FFmpeg's seek M4A by index, Ogg by bisection.
//
// The download thread reads the moved range while the cursor is in it and
// the range has not reached the end of the input (a local file's only a few
// seconds ahead of playback: its first demuxer reads the rest in no time);
// otherwise it reads on in packetqueue, which therefore goes on from its
// frontier through the bytes the moved range has (the cache file holds
// them, so they cost the network nothing) and becomes the whole track in
// demux order. A moved range's
// timestamps are the demuxer's after its seek: exact where the container
// says (frame headers, sample tables, granules), an estimate for an MP3 with
// only a coarse table; for an MP3 of constant bitrate they are set here from
// the packet's byte position, which tells its frame exactly.
//
// Locks: the track's side_ctx and the constant-bitrate facts are the
// demuxer's side (player.h); the track's move, positions and
// moved range are guarded by the store's lock, and the moved range is
// emptied only holding g_decoder_mutex as well, since a pull
// decodes a packet it read back outside g_queue_mutex (player/track.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "formats/preroll.h"
#include "player/move_cbr.h"
#include "player/move_flac.h"
#include "player/move_vbr.h"
#include "player/moved_frames.h"
#include "player/moved_time.h"
#include "player/player_internal.h"
#include "player/sample_clock.h"
#include "player/trailing_tags.h"
#include "soundmill/soundmill.h"

using namespace tonedeck;

namespace tonedeck {

void note_track_position(int64_t pos) {
    // Only packets past the frontier of the first move can meet a moved
    // range, so only those are kept. One that cannot be kept (no memory)
    // leaves the moved range unjoined: it plays to its end.
    const bool keep = track().move.requested != 0;
    track().first_range.note(pos, keep);
    if (keep) correct_published_position();
}
}  // namespace tonedeck

namespace {


constexpr int64_t kLocalAheadUs = 3000000;  // how far ahead of playback a local file's moved download reads

// Empties the moved range. The demuxer's side; takes the other two locks.
void free_moved_range() {
    pthread_mutex_lock(&g_decoder_mutex);
    {
        auto held = store().hold();
        track().moved_range.clear();
        drop_held_moved();
        // A store file that failed is not tried again for the same track.
        if (auto payloads = queue_payloads_if_any(store().queue()); payloads && payloads->memory_only()) {
            auto side = std::make_shared<payload::Payloads>(payloads->store_dir());
            side->use_memory_only();
            init_queue(track().moved_range.queue());
            queue_use_payloads(track().moved_range.queue(), std::move(side));
        }
    }
    pthread_mutex_unlock(&g_decoder_mutex);
}

AVStream *side_stream() {
    if (track().side_ctx == nullptr || track().stream_index < 0 ||
        static_cast<unsigned>(track().stream_index) >= track().side_ctx->nb_streams)
        return nullptr;
    return track().side_ctx->streams[track().stream_index];
}


// Opens the second demuxer and seeks it before TARGET_US, on the demuxer's
// side. 0 or a negative AVERROR.
int open_side_at(int64_t target_us) {
    if (track().side_ctx != nullptr) sm_close_side_input(&track().side_ctx);
    track().side_ctx = avformat_alloc_context();
    if (track().side_ctx == nullptr) return AVERROR(ENOMEM);
    track().side_ctx->interrupt_callback = mInterruptCB;
    // The MP3 demuxer seeks by its table or by arithmetic only when told
    // to, otherwise it would read its way there from the start; and FLAC's
    // reads its seek table at the open only then.
    track().side_ctx->flags |= AVFMT_FLAG_FAST_SEEK;
    int ret = sm_open_side_input(&track().side_ctx);
    if (ret < 0) return ret;
    const AVStream *main_stream = track().format()->streams[track().stream_index];
    AVStream *st = side_stream();
    if (st == nullptr || st->codecpar->codec_id != main_stream->codecpar->codec_id ||
        av_cmp_q(st->time_base, main_stream->time_base) != 0) {
        sm_close_side_input(&track().side_ctx);
        return AVERROR_INVALIDDATA;
    }
    if (track().cbr.known) read_gapless_end(track().side_ctx->pb);
    if (st->duration <= 0 || st->duration == AV_NOPTS_VALUE) st->duration = main_stream->duration;
    // Far enough back that the seek's walk back from the target finds its
    // packets in the range.
    const int64_t margin_us = formats::preroll::moved_margin_us(*main_stream->codecpar);
    const int64_t start_us = std::max<int64_t>(0, target_us - margin_us);
    LOGD("moved download starts at %lld us for %lld us", static_cast<long long>(start_us), static_cast<long long>(target_us));
    const int64_t origin = main_stream->start_time != AV_NOPTS_VALUE ? main_stream->start_time : 0;
    // At or before the target's sample, never the one after it.
    const int64_t ts = origin + av_rescale_q_rnd(start_us, AV_TIME_BASE_Q, st->time_base, AV_ROUND_DOWN);
    track().moved_frames.stop();
    ret = AVERROR(ENOSYS);
    const int64_t origin_sample = relaxed_load(track().info.origin_sample);
    if (track().cbr.known && origin_sample != AV_NOPTS_VALUE) {
        const int64_t start_sample =
            origin_sample + av_rescale_rnd(start_us, main_stream->codecpar->sample_rate, AV_TIME_BASE, AV_ROUND_DOWN);
        ret = cbr_seek(track().side_ctx, start_sample, &track().moved_frames);
        if (ret < 0) LOGD("the constant bitrate could not place the moved download: %s", av_error_text(ret).c_str());
    }
    if (main_stream->codecpar->codec_id == AV_CODEC_ID_FLAC) {
        ret = flac_place(track().side_ctx, st, main_stream, ts, &track().moved_frames);
        if (ret < 0) LOGD("FLAC's frames could not place the moved download: %s", av_error_text(ret).c_str());
    }
    if (ret < 0 && !track().cbr.known && main_stream->codecpar->codec_id == AV_CODEC_ID_MP3)
        ret = vbr_seek(track().side_ctx, st, main_stream->codecpar, ts);
    if (ret < 0) ret = avformat_seek_file(track().side_ctx, track().stream_index, INT64_MIN, ts, ts, 0);
    if (ret < 0) sm_close_side_input(&track().side_ctx);
    return ret;
}

}  // namespace

namespace tonedeck {

bool move_asked() { return track().move.requested != 0; }

namespace {

// Whether the latest move request can be served now. An MP3 is judged on
// the first packets of the track, which the first demuxer brings before the
// download moves. The packet store's lock held.
bool move_servable(const PacketStore::Held &held) {
    if (!track().move.pending || track().move.requested == track().move.served) return false;
    const AVStream *stream = track().format()->streams[track().stream_index];
    return !(stream->codecpar->codec_id == AV_CODEC_ID_MP3 && held.count() < kCbrProbePackets && !held.finished());
}

}  // namespace

bool move_waits_for_thread(const PacketStore::Held &held) {
    if (track().move.requested == 0 || track().format() == nullptr || track().stream_index < 0) return false;
    const bool servable = move_servable(held) && relaxed_load(track().info.origin_sample) != AV_NOPTS_VALUE;
    return servable || side_reads_now();
}

bool serve_move_request(unsigned generation, int *error) {
    *error = 0;
    bool wanted = false;
    unsigned request = 0;
    int64_t target_us = 0;
    {
        auto held = store().hold();
        if (!held.current(generation)) return false;
        wanted = move_servable(held);
        request = track().move.requested;
        target_us = track().move.target_us;
        const AVStream *stream = track().format()->streams[track().stream_index];
        // The moved packets land by the timeline that packetqueue's first
        // packet gives; a seek made before it came waits for it. A track
        // whose packets give none cannot land by time: the seek is dropped,
        // as a seek by bytes past the frontier is.
        if (wanted && relaxed_load(track().info.origin_sample) == AV_NOPTS_VALUE) {
            wanted = false;
            if (held.count() > 0 || held.finished()) {
                track().move.pending = false;
                track().move.cursor_in_side = false;
                track().move.served = request;
                LOGI("seek to %lld: the track gives no times to land by; ignored", static_cast<long long>(target_us));
            }
        }
        if (wanted) track().cbr = judge_constant_bitrate(stream);
    }
    if (!wanted) return true;

    free_moved_range();
    sm_drop_connection(track().format());
    const int ret = open_side_at(target_us);
    if (ret < 0) {
        // Tried again at the next pass, as a failed read is: the seek has
        // told the caller its position, and the pulls wait there.
        LOGW("the download cannot move to %lld us: %s", static_cast<long long>(target_us), av_error_text(ret).c_str());
        *error = ret;
        return true;
    }
    sample_clock().start_moved(side_stream());
    track().side_tags.start(side_stream()->codecpar->codec_id);
    {
        auto held = store().hold();
        if (held.current(generation)) {
            track().move.served = request;
            track().move.side_ended = false;
            track().move.side_reading = true;
            track().move.side_last_ts = INT64_MIN;
            track().move.side_keeps_ahead = relaxed_load(track().over_network) == 0;
            track().move.side_estimated = side_stream()->codecpar->codec_id == AV_CODEC_ID_MP3 && !track().cbr.known;
        }
    }
    LOGI("download moved to %lld us%s", static_cast<long long>(target_us), track().cbr.known ? " (constant bitrate)" : "");
    return true;
}

bool side_reads_now() {
    if (!track().move.side_reading || track().move.served != track().move.requested || track().move.side_ended) return false;
    if (!track().move.pending && !track().move.cursor_in_side) return false;
    // While a seek waits, the position is its target.
    if (!track().move.side_keeps_ahead) return true;
    // The moved packets are stamped in samples, as packetqueue's are.
    const int rate = relaxed_load(track().info.sample_rate);
    const int64_t origin = relaxed_load(track().info.origin_sample);
    if (rate <= 0) return true;
    const auto ahead_us = static_cast<int64_t>(relaxed_load(track().position_s()) * 1e6) + kLocalAheadUs;
    return track().move.side_last_ts < (origin != AV_NOPTS_VALUE ? origin : 0) + av_rescale(ahead_us, rate, AV_TIME_BASE);
}

namespace {

// The moved range's next packet: from the reader of frames while it serves,
// else from the demuxer, which takes over at the byte where the reader met
// what is no frame of its kind (a tag, another bitrate).
int read_moved_packet(AVPacket *packet) {
    if (track().side_ctx == nullptr) return AVERROR_EOF;
    if (track().moved_frames.active()) {
        const int ret = track().moved_frames.read(track().side_ctx->pb, packet);
        if (ret >= 0) {
            packet->stream_index = track().stream_index;
            return ret;
        }
        if (ret != AVERROR_INVALIDDATA) {
            track().side_ctx->pb->error = 0;
            track().side_ctx->pb->eof_reached = 0;
            return ret;
        }
        const int64_t at = track().moved_frames.position();
        track().moved_frames.stop();
        LOGD("moved download: the demuxer reads on from byte %lld", static_cast<long long>(at));
        const int seek = av_seek_frame(track().side_ctx, -1, at, AVSEEK_FLAG_BYTE);
        if (seek < 0) return seek;
    }
    return sm_read_frame(track().side_ctx, packet);
}

}  // namespace

int side_read_pass(unsigned generation, AVPacket *packet) {
    int ret = read_moved_packet(packet);
    if (ret == AVERROR_EOF) {
        track().moved_frames.stop();
        sm_close_side_input(&track().side_ctx);
        auto held = store().hold();
        if (held.current(generation)) {
            end_moved_range();
            track().move.side_ended = true;
            track().move.side_reading = false;
            LOGI("moved download reached the end: %d packets from %lld us", track().moved_range.queue()->nb_packet,
                 static_cast<long long>(track().move.target_us));
        }
        return ret;
    }
    if (ret < 0) return ret;
    {
        auto held = store().hold();
        if (!held.current(generation)) ret = AVERROR_EXIT;
        if (ret >= 0 && packet->stream_index == track().stream_index && track().side_tags.is_audio(packet)) {
            place_constant_frame(track().format()->streams[track().stream_index], packet);
            if (track().move.side_estimated) place_vbr_frame(packet);
            sample_clock().stamp_moved(packet);
            queue_moved(packet);
            publish_cache_percent();
        }
    }
    av_packet_unref(packet);
    return ret;
}

namespace {

// The moved range is no longer needed; the packet store's lock held.
bool moved_range_held_whole() {
    return !track().move.cursor_in_side && !track().move.pending && !track().move.side_reading && track().moved_range.queue()->nb_packet > 0 &&
           track().first_range.last_kept_byte() >= track().moved_range.last_kept_byte();
}

}  // namespace

void drop_moved_range_when_held() {
    {
        auto held = store().hold();
        if (!moved_range_held_whole()) return;
    }
    // Looked at again and freed under one hold of the lock, so that a seek
    // cannot put the cursor in the range in between.
    pthread_mutex_lock(&g_decoder_mutex);
    {
        auto held = store().hold();
        if (moved_range_held_whole()) track().moved_range.clear();
    }
    pthread_mutex_unlock(&g_decoder_mutex);
}

void close_side_reader() {
    track().moved_frames.stop();
    if (track().side_ctx != nullptr) sm_close_side_input(&track().side_ctx);
    auto held = store().hold();
    track().move.side_reading = false;
}

void reset_moves() {
    track().moved_frames.stop();
    if (track().side_ctx != nullptr) sm_close_side_input(&track().side_ctx);
    free_moved_range();
    {
        auto held = store().hold();
        track().move = Move{};
        track().first_range.forget_positions();
    }
    track().cbr = ConstantBitrate{};
}

}  // namespace tonedeck
