// The moved download: a second demuxer of the open input reads from a seek's
// target into g_side_queue, while the first waits at its frontier. A seek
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
// Locks: g_side_ctx and the constant-bitrate facts are the download
// thread's under g_ffmpeg_mutex; g_move, g_positions and g_side_queue are
// guarded by g_queue_mutex (the packet store's lock), and g_side_queue is
// freed only holding g_decoder_mutex as well, since a pull decodes a packet
// it read back outside g_queue_mutex.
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

#include "player/move_cbr.h"
#include "player/move_vbr.h"
#include "player/moved_frames.h"
#include "player/moved_time.h"
#include "player/player_internal.h"
#include "player/sample_clock.h"
#include "player/trailing_tags.h"
#include "soundmill/soundmill.h"

using namespace tonedeck;

namespace tonedeck {
Move g_move;
PacketQueue g_side_queue = {};
AVFormatContext *g_side_ctx = nullptr;
Positions g_positions;

void note_track_position(int64_t pos) {
    if (packetqueue.nb_packet == 1) g_positions.track_first = pos;
    // Only packets past the frontier of the first move can meet a moved
    // range, so only those are kept.
    if (g_move.requested == 0) return;
    if (g_positions.track_base < 0) g_positions.track_base = packetqueue.nb_packet - 1;
    try {
        g_positions.track.push_back(pos);
    } catch (const std::bad_alloc &) {
        // Without it the moved range is not joined; it plays to its end.
    }
    correct_published_position();
}

int track_index_at(int64_t pos, int nth) {
    const auto &t = g_positions.track;
    const auto lb = std::lower_bound(t.begin(), t.end(), pos);
    const auto at = static_cast<size_t>(lb - t.begin()) + static_cast<size_t>(nth);
    if (at >= t.size() || t[at] != pos) return -1;
    return g_positions.track_base + static_cast<int>(at);
}
}  // namespace tonedeck

namespace {

// Where the moved download begins before its target, so that the decoder
// has the packets it settles on (pre-roll, seek.cpp) there: Opus's 400 ms,
// two frames for the other lossy codecs, and for MP3 the frames that its
// bit reservoir may reach back into (many, at a low bitrate); none for a
// lossless one.
int64_t preroll_margin_us(const AVCodecParameters *par) {
    // Three frames of AAC or Vorbis, and what a frame of theirs may start
    // before its timestamp.
    constexpr int64_t kFramesUs = 100000;
    if (par->codec_id == AV_CODEC_ID_OPUS) return 500000;
    const AVCodecDescriptor *d = avcodec_descriptor_get(par->codec_id);
    if (d != nullptr && (d->props & AV_CODEC_PROP_LOSSLESS) != 0) return 0;
    if (par->codec_id != AV_CODEC_ID_MP3 || par->bit_rate <= 0 || par->sample_rate <= 0) return kFramesUs;
    constexpr int kReservoirBytes = 511, kOverheadBytes = 38, kMaxFrames = 64;
    const int64_t frame_samples = par->frame_size > 0 ? par->frame_size : 1152;
    const int64_t frame_bytes = par->bit_rate * frame_samples / (8 * par->sample_rate);
    const int64_t frames = std::min<int64_t>(kMaxFrames, kReservoirBytes / std::max<int64_t>(1, frame_bytes - kOverheadBytes) + 3);
    return frames * frame_samples * 1000000 / par->sample_rate;
}

// The moved range's own filter of tags after the audio: it reads another
// stretch of the stream than packetqueue's. g_ffmpeg_mutex.
TrailingTags g_side_tags;

// The FLAC guesses: how many, how many frames before the target the frame
// found may lie, and how far a guess reads for a frame header at most.
constexpr int kFlacAttempts = 8;
constexpr int64_t kFlacNearFrames = 3;
constexpr int64_t kFlacSearchBytes = 1 << 20;
// A guess from points this close to the target (in frames) is a few frames
// off at most: the frames on either side of it are fetched at once, in
// pieces over connections of their own, so that being off costs no further
// round trip. How many frames on either side, in how many pieces.
constexpr int64_t kFlacCloseFrames = 128;
constexpr int64_t kFlacPieceFrames = 3;
constexpr int kFlacPieces = 8;

constexpr int64_t kLocalAheadUs = 3000000;  // how far ahead of playback a local file's moved download reads

// The packet store's lock held.
bool stale(unsigned generation) { return g_kill_download == 1 || generation != g_open_generation; }

int64_t last_of(const std::vector<int64_t> &positions) { return positions.empty() ? -1 : positions.back(); }

// Empties g_side_queue. g_ffmpeg_mutex held; takes the other two.
void free_side_queue() {
    pthread_mutex_lock(&g_decoder_mutex);
    {
        PacketStore::Held held;
        release_queue(&g_side_queue);
        drop_held_moved();
        g_positions.side.clear();
        g_positions.side.shrink_to_fit();
        // A store file that failed is not tried again for the same track.
        if (auto track = queue_payloads_if_any(&packetqueue); track && track->memory_only()) {
            auto side = std::make_shared<payload::Payloads>(track->store_dir());
            side->use_memory_only();
            init_queue(&g_side_queue);
            queue_use_payloads(&g_side_queue, std::move(side));
        }
    }
    pthread_mutex_unlock(&g_decoder_mutex);
}

AVStream *side_stream() {
    if (g_side_ctx == nullptr || g_audio_stream_index < 0 ||
        static_cast<unsigned>(g_audio_stream_index) >= g_side_ctx->nb_streams)
        return nullptr;
    return g_side_ctx->streams[g_audio_stream_index];
}

// The moved range's own reader of frames, where it serves (moved_frames.h).
// g_ffmpeg_mutex.
MovedFrames g_moved_frames;

// Where a guess lies beyond the bytes that have come, a new request there
// (a round trip) rather than reading on to it at the server's pace, as
// FFmpeg's buffered I/O does for a seek within its buffer's reach and its
// http protocol within the connection's receive window: a guess a few tens
// of KB on cost a quarter of a second at twice real time. Bytes still in
// the buffer are taken from it. g_ffmpeg_mutex held.
int64_t seek_for_guess(AVFormatContext *side, int64_t pos) {
    AVIOContext *pb = side->pb;
    const int64_t buffer_start = pb->pos - (pb->buf_end - pb->buffer);
    if (pos >= buffer_start && pos <= pb->pos) return avio_seek(pb, pos, SEEK_SET);
    sm_drop_connection(side);
    // A direct context hands every seek to the input, which opens its next
    // connection at the byte asked for.
    const int direct = pb->direct;
    pb->direct = 1;
    const int64_t at = avio_seek(pb, pos, SEEK_SET);
    pb->direct = direct;
    return at;
}

struct FlacPoint {
    int64_t pos, sample;
};

// The first frame header of FS at or after POS, reading at most LIMIT
// bytes: its place, its header, and in BYTES what was read from it on. 0,
// AVERROR_INVALIDDATA where none turned up, or another negative AVERROR.
int next_flac_frame(AVFormatContext *side, const formats::flac::Stream &fs, int64_t pos, int64_t limit, FlacPoint *at_frame,
                    formats::flac::FrameHeader *found, std::vector<uint8_t> *bytes) {
    if (seek_for_guess(side, pos) != pos) return AVERROR(EIO);
    bytes->clear();
    size_t at = 0;
    bool seen = false;
    while (!seen && static_cast<int64_t>(bytes->size()) < limit) {
        uint8_t buf[16384];
        const int n = avio_read_partial(side->pb, buf, sizeof buf);
        if (n < 0) return n;
        if (n == 0 && avio_feof(side->pb)) return AVERROR_EOF;
        bytes->insert(bytes->end(), buf, buf + n);
        for (; at + 1 < bytes->size(); at++) {
            const std::span<const uint8_t> rest(bytes->data() + at, bytes->size() - at);
            if (formats::flac::header_at(rest, fs, found)) {
                seen = true;
                break;
            }
            // A header cut by the end of what has come is looked at again
            // with more.
            if (rest.size() < 16 && rest[0] == 0xFF) break;
        }
    }
    if (!seen) return AVERROR_INVALIDDATA;
    bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
    *at_frame = FlacPoint{pos + static_cast<int64_t>(at), found->first_sample};
    return 0;
}

// Where the frames bracketing the target are still far apart (no seek
// table near it), the first guess from their bytes per sample lands tens
// of frames off, since the music's density changes along the track, and
// each correction would cost a round trip. Instead, frame headers are
// looked for at once at several distances on either side of the guess (in
// frames of the average size), each over a connection of its own with a
// bounded request of a frame's bytes at most: one round trip brackets the
// target by the nearest of them.
constexpr int64_t kFlacProbeFrames[] = {0, 4, -4, 12, -12, 36, -36, 108, -108, 324, -324};

// Narrows [LO, HI] around TARGET by the frames found near GUESS_POS.
// Online only where its pieces can be fetched; a local file reads them in no
// time. g_ffmpeg_mutex held.
int flac_probe(AVFormatContext *side, const formats::flac::Stream &fs, int64_t target, int64_t guess_pos, double bytes_per_sample,
               FlacPoint *lo, FlacPoint *hi) {
    const double frame_bytes = bytes_per_sample * fs.max_blocksize;
    // A header begins within a frame's bytes of any byte of the audio.
    const int64_t probe_bytes = (fs.max_frame_bytes > 0 ? fs.max_frame_bytes : static_cast<int64_t>(2 * frame_bytes)) + 16;
    std::vector<int64_t> places;
    for (const int64_t frames : kFlacProbeFrames) {
        const int64_t pos = guess_pos + static_cast<int64_t>(static_cast<double>(frames) * frame_bytes);
        if (pos > lo->pos && pos < hi->pos) places.push_back(pos);
    }
    if (relaxed_load(g_input_over_network) != 0) {
        int requests = 0;
        for (const int64_t pos : places) requests += sm_fetch_pieces(side, pos, std::min(pos + probe_bytes, hi->pos), 1);
        // Without pieces each probe would be a round trip of its own.
        if (requests == 0) return 0;
    }
    std::vector<uint8_t> bytes;
    for (const int64_t pos : places) {
        if (pos <= lo->pos || pos >= hi->pos) continue;
        FlacPoint frame{};
        formats::flac::FrameHeader found;
        const int ret = next_flac_frame(side, fs, pos, probe_bytes, &frame, &found, &bytes);
        if (ret == AVERROR_INVALIDDATA || ret == AVERROR_EOF) continue;
        if (ret < 0) return ret;
        LOGD("FLAC probe at byte %lld: a frame at sample %lld for %lld", static_cast<long long>(pos),
             static_cast<long long>(frame.sample), static_cast<long long>(target));
        if (frame.sample > target && frame.pos < hi->pos) *hi = frame;
        if (frame.sample <= target && frame.pos > lo->pos) *lo = frame;
    }
    return 0;
}

// FLAC's own seek without a seek table searches its frame headers, a range
// request and a read for every step, and its parser gives a packet only
// after ten frames in a row. Its frame headers tell their first sample: a
// guess from the bytes per sample, corrected through the frames found
// (between the nearest known on either side of the target), lands in a
// request or two, each with a read of less than a frame. The frame taken
// starts at or before TS (in the stream's time base), not more than a few
// frames before it, since reading them costs less than another request;
// the reader goes on from there. 0, or a negative AVERROR.
int flac_place(AVFormatContext *side, AVStream *side_st, const AVStream *main_stream, int64_t ts) {
    const AVCodecParameters *par = main_stream->codecpar;
    formats::flac::Stream fs;
    if (par->extradata == nullptr ||
        !formats::flac::stream_info(std::span<const uint8_t>(par->extradata, static_cast<size_t>(par->extradata_size)), &fs))
        return AVERROR(ENOSYS);
    int64_t first_pos = -1;
    {
        PacketStore::Held held;
        first_pos = g_positions.track_first;
    }
    const int64_t size = avio_size(side->pb);
    const AVRational samples{1, fs.rate};
    const int64_t total = fs.total_samples > 0 ? fs.total_samples : av_rescale_q(main_stream->duration, main_stream->time_base, samples);
    if (first_pos < 0 || size <= first_pos || total <= 0) return AVERROR(ENOSYS);
    const int64_t target = av_rescale_q_rnd(ts, main_stream->time_base, samples, AV_ROUND_DOWN);
    FlacPoint lo{first_pos, 0}, hi{size, total};
    // A seek table's points, which the demuxer reads into its index when
    // told to seek fast (at the open), are frames' first bytes and samples:
    // the nearest on either side of the target bracket the first guess to
    // a few seconds instead of the whole track.
    for (int i = 0, n = avformat_index_get_entries_count(side_st); i < n; i++) {
        const AVIndexEntry *e = avformat_index_get_entry(side_st, i);
        if (e == nullptr || e->timestamp < 0 || e->pos < first_pos || e->pos >= size) continue;
        const FlacPoint p{e->pos, av_rescale_q(e->timestamp, side_st->time_base, samples)};
        if (p.sample <= target && p.pos >= lo.pos && p.sample >= lo.sample) lo = p;
        if (p.sample > target && p.pos <= hi.pos && p.sample <= hi.sample) hi = p;
    }
    // Both sides of the bracket are frames found (or a seek table's) once
    // the track's own ends are no longer among them.
    const auto bracketed = [&] { return lo.pos != first_pos && hi.pos != size; };
    // The last frame found; with the one found before it, the bytes per
    // sample near the target, which the music's own changes of density keep
    // far from the track's average.
    std::optional<FlacPoint> last, before_last;
    const int64_t near = kFlacNearFrames * static_cast<int64_t>(fs.max_blocksize);
    const int64_t close_samples = kFlacCloseFrames * static_cast<int64_t>(fs.max_blocksize);
    const int64_t limit = std::max<int64_t>(kFlacSearchBytes, 2 * fs.max_frame_bytes);
    // A frame before the target: where the guess is right, the first header
    // after it is the target frame's own, and no frame before it is read.
    const int64_t want = std::max<int64_t>(0, target - fs.max_blocksize);
    // Far apart, the bracket is first narrowed around the guess from its
    // average in one round of probes.
    if (hi.sample - lo.sample > close_samples && hi.pos > lo.pos) {
        const double bytes_per_sample = static_cast<double>(hi.pos - lo.pos) / static_cast<double>(hi.sample - lo.sample);
        const int64_t guess = std::clamp<int64_t>(
            lo.pos + static_cast<int64_t>(static_cast<double>(want - lo.sample) * bytes_per_sample), lo.pos, hi.pos - 1);
        if (const int ret = flac_probe(side, fs, target, guess, bytes_per_sample, &lo, &hi); ret < 0) return ret;
    }
    std::vector<uint8_t> bytes;
    for (int attempt = 0; attempt < kFlacAttempts && hi.sample > lo.sample && hi.pos > lo.pos; attempt++) {
        double bytes_per_sample = static_cast<double>(hi.pos - lo.pos) / static_cast<double>(hi.sample - lo.sample);
        FlacPoint from = lo;
        // On one side of the target only, the last two frames found tell
        // the density there better than the bracket reaching to a track end.
        if (!bracketed() && last && before_last && last->sample != before_last->sample && last->pos != before_last->pos) {
            bytes_per_sample = static_cast<double>(last->pos - before_last->pos) /
                               static_cast<double>(last->sample - before_last->sample);
            from = *last;
        }
        // Within what the frames found so far bracket.
        const int64_t last_pos = std::min(hi.pos, size) - 1;
        const auto place_of = [&](int64_t sample) {
            return std::clamp<int64_t>(
                from.pos + static_cast<int64_t>(static_cast<double>(sample - from.sample) * bytes_per_sample), lo.pos,
                last_pos);
        };
        int64_t pos = place_of(want);
        int64_t near_samples = near;
        if (hi.sample - lo.sample <= close_samples || (last && std::abs(last->sample - target) <= close_samples / 8)) {
            const int64_t side_samples = kFlacPieceFrames * static_cast<int64_t>(fs.max_blocksize);
            const int64_t begin = place_of(target - side_samples);
            const int64_t end = std::min(size, place_of(target + side_samples + fs.max_blocksize) + 1);
            if (sm_fetch_pieces(side, begin, end, kFlacPieces) > 0) {
                pos = begin;
                near_samples = 2 * side_samples + fs.max_blocksize;
            }
        }
        FlacPoint frame{};
        formats::flac::FrameHeader found;
        if (const int ret = next_flac_frame(side, fs, pos, limit, &frame, &found, &bytes); ret < 0) return ret;
        LOGD("FLAC guess %d at byte %lld: a frame at sample %lld for %lld", attempt, static_cast<long long>(pos),
             static_cast<long long>(frame.sample), static_cast<long long>(target));
        if (frame.sample <= target && target - frame.sample <= near_samples) {
            g_moved_frames.start_flac(fs, main_stream->time_base, frame.pos, std::move(bytes));
            return 0;
        }
        if (frame.sample > target)
            hi = frame;
        else
            lo = frame;
        before_last = last;
        last = frame;
    }
    return AVERROR(ERANGE);
}

// Opens the second demuxer and seeks it before TARGET_US. g_ffmpeg_mutex
// held. 0 or a negative AVERROR.
int open_side_at(int64_t target_us) {
    if (g_side_ctx != nullptr) sm_close_side_input(&g_side_ctx);
    g_side_ctx = avformat_alloc_context();
    if (g_side_ctx == nullptr) return AVERROR(ENOMEM);
    g_side_ctx->interrupt_callback = mInterruptCB;
    // The MP3 demuxer seeks by its table or by arithmetic only when told
    // to, otherwise it would read its way there from the start; and FLAC's
    // reads its seek table at the open only then.
    g_side_ctx->flags |= AVFMT_FLAG_FAST_SEEK;
    int ret = sm_open_side_input(&g_side_ctx);
    if (ret < 0) return ret;
    const AVStream *main_stream = pFormatCtx->streams[g_audio_stream_index];
    AVStream *st = side_stream();
    if (st == nullptr || st->codecpar->codec_id != main_stream->codecpar->codec_id ||
        av_cmp_q(st->time_base, main_stream->time_base) != 0) {
        sm_close_side_input(&g_side_ctx);
        return AVERROR_INVALIDDATA;
    }
    if (g_cbr.known) read_gapless_end(g_side_ctx->pb);
    if (st->duration <= 0 || st->duration == AV_NOPTS_VALUE) st->duration = main_stream->duration;
    const int64_t start_us = std::max<int64_t>(0, target_us - preroll_margin_us(main_stream->codecpar));
    LOGD("moved download starts at %lld us for %lld us", static_cast<long long>(start_us), static_cast<long long>(target_us));
    const int64_t origin = main_stream->start_time != AV_NOPTS_VALUE ? main_stream->start_time : 0;
    // At or before the target's sample, never the one after it.
    const int64_t ts = origin + av_rescale_q_rnd(start_us, AV_TIME_BASE_Q, st->time_base, AV_ROUND_DOWN);
    g_moved_frames.stop();
    ret = AVERROR(ENOSYS);
    const int64_t origin_sample = relaxed_load(g_info.origin_sample);
    if (g_cbr.known && origin_sample != AV_NOPTS_VALUE) {
        const int64_t start_sample =
            origin_sample + av_rescale_rnd(start_us, main_stream->codecpar->sample_rate, AV_TIME_BASE, AV_ROUND_DOWN);
        ret = cbr_seek(g_side_ctx, start_sample, &g_moved_frames);
        if (ret < 0) LOGD("the constant bitrate could not place the moved download: %s", av_error_text(ret).c_str());
    }
    if (main_stream->codecpar->codec_id == AV_CODEC_ID_FLAC) {
        ret = flac_place(g_side_ctx, st, main_stream, ts);
        if (ret < 0) LOGD("FLAC's frames could not place the moved download: %s", av_error_text(ret).c_str());
    }
    if (ret < 0 && !g_cbr.known && main_stream->codecpar->codec_id == AV_CODEC_ID_MP3)
        ret = vbr_seek(g_side_ctx, st, main_stream->codecpar, ts);
    if (ret < 0) ret = avformat_seek_file(g_side_ctx, g_audio_stream_index, INT64_MIN, ts, ts, 0);
    if (ret < 0) sm_close_side_input(&g_side_ctx);
    return ret;
}

}  // namespace

namespace tonedeck {

bool move_asked() { return g_move.requested != 0; }

namespace {

// Whether the latest move request can be served now. An MP3 is judged on
// the first packets of the track, which the first demuxer brings before the
// download moves. The packet store's lock held.
bool move_servable(const PacketStore::Held &held) {
    if (!g_move.pending || g_move.requested == g_move.served) return false;
    const AVStream *stream = pFormatCtx->streams[g_audio_stream_index];
    return !(stream->codecpar->codec_id == AV_CODEC_ID_MP3 && held.count() < kCbrProbePackets && !held.finished());
}

}  // namespace

bool move_waits_for_thread(const PacketStore::Held &held) {
    if (g_move.requested == 0 || pFormatCtx == nullptr || g_audio_stream_index < 0) return false;
    const bool servable = move_servable(held) && relaxed_load(g_info.origin_sample) != AV_NOPTS_VALUE;
    return servable || side_reads_now();
}

bool serve_move_request(unsigned generation, int *error) {
    *error = 0;
    bool wanted = false;
    unsigned request = 0;
    int64_t target_us = 0;
    {
        PacketStore::Held held;
        if (stale(generation)) return false;
        wanted = move_servable(held);
        request = g_move.requested;
        target_us = g_move.target_us;
        const AVStream *stream = pFormatCtx->streams[g_audio_stream_index];
        // The moved packets land by the timeline that packetqueue's first
        // packet gives; a seek made before it came waits for it. A track
        // whose packets give none cannot land by time: the seek is dropped,
        // as a seek by bytes past the frontier is.
        if (wanted && relaxed_load(g_info.origin_sample) == AV_NOPTS_VALUE) {
            wanted = false;
            if (held.count() > 0 || held.finished()) {
                g_move.pending = false;
                g_move.cursor_in_side = false;
                g_move.served = request;
                LOGI("seek to %lld: the track gives no times to land by; ignored", static_cast<long long>(target_us));
            }
        }
        if (wanted) g_cbr = judge_constant_bitrate(stream);
    }
    if (!wanted) return true;

    free_side_queue();
    sm_drop_connection(pFormatCtx);
    const int ret = open_side_at(target_us);
    if (ret < 0) {
        // Tried again at the next pass, as a failed read is: the seek has
        // told the caller its position, and the pulls wait there.
        LOGW("the download cannot move to %lld us: %s", static_cast<long long>(target_us), av_error_text(ret).c_str());
        *error = ret;
        return true;
    }
    sample_clock().start_moved(side_stream());
    g_side_tags.start(side_stream()->codecpar->codec_id);
    {
        PacketStore::Held held;
        if (!stale(generation)) {
            g_move.served = request;
            g_move.side_ended = false;
            g_move.side_reading = true;
            g_move.side_last_ts = INT64_MIN;
            g_move.side_keeps_ahead = relaxed_load(g_input_over_network) == 0;
            g_move.side_estimated = side_stream()->codecpar->codec_id == AV_CODEC_ID_MP3 && !g_cbr.known;
        }
    }
    LOGI("download moved to %lld us%s", static_cast<long long>(target_us), g_cbr.known ? " (constant bitrate)" : "");
    return true;
}

bool side_reads_now() {
    if (!g_move.side_reading || g_move.served != g_move.requested || g_move.side_ended) return false;
    if (!g_move.pending && !g_move.cursor_in_side) return false;
    // While a seek waits, the position is its target.
    if (!g_move.side_keeps_ahead) return true;
    // The moved packets are stamped in samples, as packetqueue's are.
    const int rate = relaxed_load(g_info.sample_rate);
    const int64_t origin = relaxed_load(g_info.origin_sample);
    if (rate <= 0) return true;
    const auto ahead_us = static_cast<int64_t>(relaxed_load(g_cur_pos) * 1e6) + kLocalAheadUs;
    return g_move.side_last_ts < (origin != AV_NOPTS_VALUE ? origin : 0) + av_rescale(ahead_us, rate, AV_TIME_BASE);
}

namespace {

// The moved range's next packet: from the reader of frames while it serves,
// else from the demuxer, which takes over at the byte where the reader met
// what is no frame of its kind (a tag, another bitrate).
int read_moved_packet(AVPacket *packet) {
    if (g_side_ctx == nullptr) return AVERROR_EOF;
    if (g_moved_frames.active()) {
        const int ret = g_moved_frames.read(g_side_ctx->pb, packet);
        if (ret >= 0) {
            packet->stream_index = g_audio_stream_index;
            return ret;
        }
        if (ret != AVERROR_INVALIDDATA) {
            g_side_ctx->pb->error = 0;
            g_side_ctx->pb->eof_reached = 0;
            return ret;
        }
        const int64_t at = g_moved_frames.position();
        g_moved_frames.stop();
        LOGD("moved download: the demuxer reads on from byte %lld", static_cast<long long>(at));
        const int seek = av_seek_frame(g_side_ctx, -1, at, AVSEEK_FLAG_BYTE);
        if (seek < 0) return seek;
    }
    return sm_read_frame(g_side_ctx, packet);
}

}  // namespace

int side_read_pass(unsigned generation, AVPacket *packet) {
    int ret = read_moved_packet(packet);
    if (ret == AVERROR_EOF) {
        g_moved_frames.stop();
        sm_close_side_input(&g_side_ctx);
        PacketStore::Held held;
        if (!stale(generation)) {
            end_moved_range();
            g_move.side_ended = true;
            g_move.side_reading = false;
            LOGI("moved download reached the end: %d packets from %lld us", g_side_queue.nb_packet,
                 static_cast<long long>(g_move.target_us));
        }
        return ret;
    }
    if (ret < 0) return ret;
    {
        PacketStore::Held held;
        if (stale(generation)) ret = AVERROR_EXIT;
        if (ret >= 0 && packet->stream_index == g_audio_stream_index && g_side_tags.is_audio(packet)) {
            place_constant_frame(pFormatCtx->streams[g_audio_stream_index], packet);
            if (g_move.side_estimated) place_vbr_frame(packet);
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
bool side_queue_held_whole() {
    return !g_move.cursor_in_side && !g_move.pending && !g_move.side_reading && g_side_queue.nb_packet > 0 &&
           last_of(g_positions.track) >= last_of(g_positions.side);
}

}  // namespace

void drop_side_queue_when_held() {
    {
        PacketStore::Held held;
        if (!side_queue_held_whole()) return;
    }
    // Looked at again and freed under one hold of the lock, so that a seek
    // cannot put the cursor in the range in between.
    pthread_mutex_lock(&g_decoder_mutex);
    {
        PacketStore::Held held;
        if (side_queue_held_whole()) {
            release_queue(&g_side_queue);
            g_positions.side.clear();
            g_positions.side.shrink_to_fit();
        }
    }
    pthread_mutex_unlock(&g_decoder_mutex);
}

void close_side_reader() {
    g_moved_frames.stop();
    if (g_side_ctx != nullptr) sm_close_side_input(&g_side_ctx);
    PacketStore::Held held;
    g_move.side_reading = false;
}

void reset_moves() {
    g_moved_frames.stop();
    if (g_side_ctx != nullptr) sm_close_side_input(&g_side_ctx);
    free_side_queue();
    {
        PacketStore::Held held;
        g_move = Move{};
        g_positions = Positions{};
    }
    g_cbr = ConstantBitrate{};
}

}  // namespace tonedeck
