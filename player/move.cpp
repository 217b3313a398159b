// The moved download: a second demuxer of the open input reads from a seek's
// target into g_side_queue, while the first waits at its frontier. FFmpeg's
// own seek takes the second one there (a range request over http): MP3 by
// its table or by its constant bitrate, FLAC by its seek table or a search
// of its frame headers, M4A by its index, Ogg by bisection.
//
// The download thread reads the moved range while the cursor is in it and
// the range has not reached the end of the input; otherwise it reads on in
// packetqueue, which therefore goes on from its frontier through the bytes
// the moved range has (the cache file holds them, so they cost the network
// nothing) and becomes the whole track in demux order. A moved range's
// timestamps are the demuxer's after its seek: exact where the container
// says (frame headers, sample tables, granules), an estimate for an MP3 with
// only a coarse table; for an MP3 of constant bitrate they are set here from
// the packet's byte position, which tells its frame exactly.
//
// Locks: g_side_ctx is the download thread's under g_ffmpeg_mutex; g_move
// and g_side_queue are guarded by g_queue_mutex, and g_side_queue is freed
// only holding g_decoder_mutex as well, since a pull decodes from a
// borrowed view of its payload outside g_queue_mutex.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "player/player_internal.h"
#include "soundmill/soundmill.h"

using namespace tonedeck;

namespace tonedeck {
Move g_move;
PacketQueue g_side_queue = {};
AVFormatContext *g_side_ctx = nullptr;
}  // namespace tonedeck

namespace {

// Where the moved download begins before its target, so that the decoder
// has the packets it settles on (pre-roll) there: Opus's 400 ms, two
// frames and MP3's bit reservoir for the other lossy codecs, none for a
// lossless one.
int64_t preroll_margin_us(AVCodecID codec) {
    if (codec == AV_CODEC_ID_OPUS) return 500000;
    const AVCodecDescriptor *d = avcodec_descriptor_get(codec);
    if (d != nullptr && (d->props & AV_CODEC_PROP_LOSSLESS) != 0) return 0;
    return 200000;
}

// An MP3 whose frames all have one bitrate: frame N begins at byte
// first_pos + N x frame_bytes (the padding bit keeps the average exact), so
// a frame's byte position tells its timestamp. g_ffmpeg_mutex (the download
// thread).
struct ConstantBitrate {
    bool known = false;
    int64_t first_pos = 0;
    int64_t first_pts = 0;
    int64_t frame_ts = 0;     // one frame in the stream's time base
    double frame_bytes = 0;
    uint8_t header[2] = {0, 0};  // header bytes 1 and 2, padding bit cleared
};
ConstantBitrate g_cbr;

// The packets packetqueue needs before an MP3 can be judged constant.
constexpr int kCbrProbePackets = 8;
constexpr int kCbrMaxProbe = 256;

bool mp3_header(const AVPacket &p, uint8_t out[2]) {
    if (p.size < 4 || p.data[0] != 0xFF || (p.data[1] & 0xE0) != 0xE0) return false;
    out[0] = p.data[1];
    out[1] = static_cast<uint8_t>(p.data[2] & ~0x02);
    return true;
}

// g_ffmpeg_mutex and g_queue_mutex held.
ConstantBitrate judge_constant_bitrate(const AVStream *stream) {
    ConstantBitrate c;
    if (stream->codecpar->codec_id != AV_CODEC_ID_MP3 || stream->codecpar->bit_rate <= 0 ||
        stream->codecpar->sample_rate <= 0)
        return c;
    AVPacket *view = av_packet_alloc();
    if (view == nullptr) return c;
    const int n = std::min(packetqueue.nb_packet, kCbrMaxProbe);
    bool constant = n >= kCbrProbePackets;
    for (int i = 0; constant && i < n; i++) {
        uint8_t h[2];
        constant = get_queue_packet(&packetqueue, view, i) == 1 && mp3_header(*view, h) && view->pos >= 0 &&
                   view->pts != AV_NOPTS_VALUE && view->duration > 0;
        if (!constant) break;
        if (i == 0) {
            c.first_pos = view->pos;
            c.first_pts = view->pts;
            c.frame_ts = view->duration;
            std::memcpy(c.header, h, 2);
        } else {
            constant = std::memcmp(c.header, h, 2) == 0 && view->duration == c.frame_ts;
        }
        queue_packet_forget(view);
    }
    queue_packet_forget(view);
    av_packet_free(&view);
    if (!constant) return c;
    const int64_t frame_samples = av_rescale_q(c.frame_ts, stream->time_base, AVRational{1, stream->codecpar->sample_rate});
    c.frame_bytes = static_cast<double>(stream->codecpar->bit_rate) * static_cast<double>(frame_samples) /
                    (8.0 * stream->codecpar->sample_rate);
    c.known = c.frame_bytes > 0;
    return c;
}

// A moved MP3 packet of constant bitrate gets the timestamps of its frame.
void place_constant_frame(AVPacket *p) {
    uint8_t h[2];
    if (!g_cbr.known || p->pos < g_cbr.first_pos || !mp3_header(*p, h) || std::memcmp(h, g_cbr.header, 2) != 0)
        return;
    const auto frame = static_cast<int64_t>((static_cast<double>(p->pos - g_cbr.first_pos) / g_cbr.frame_bytes) + 0.5);
    p->pts = g_cbr.first_pts + frame * g_cbr.frame_ts;
    p->dts = p->pts;
}

bool stale(unsigned generation) { return g_kill_download == 1 || generation != g_open_generation; }

// Empties g_side_queue. g_ffmpeg_mutex held; takes the other two.
void free_side_queue() {
    pthread_mutex_lock(&g_decoder_mutex);
    pthread_mutex_lock(&g_queue_mutex);
    release_queue(&g_side_queue);
    pthread_mutex_unlock(&g_queue_mutex);
    pthread_mutex_unlock(&g_decoder_mutex);
}

AVStream *side_stream() {
    if (g_side_ctx == nullptr || g_audio_stream_index < 0 ||
        static_cast<unsigned>(g_audio_stream_index) >= g_side_ctx->nb_streams)
        return nullptr;
    return g_side_ctx->streams[g_audio_stream_index];
}

// Opens the second demuxer and seeks it before TARGET_US. g_ffmpeg_mutex
// held. 0 or a negative AVERROR.
int open_side_at(int64_t target_us) {
    if (g_side_ctx != nullptr) sm_close_side_input(&g_side_ctx);
    g_side_ctx = avformat_alloc_context();
    if (g_side_ctx == nullptr) return AVERROR(ENOMEM);
    g_side_ctx->interrupt_callback = mInterruptCB;
    int ret = sm_open_side_input(&g_side_ctx);
    if (ret < 0) return ret;
    const AVStream *main_stream = pFormatCtx->streams[g_audio_stream_index];
    AVStream *st = side_stream();
    if (st == nullptr || st->codecpar->codec_id != main_stream->codecpar->codec_id ||
        av_cmp_q(st->time_base, main_stream->time_base) != 0) {
        sm_close_side_input(&g_side_ctx);
        return AVERROR_INVALIDDATA;
    }
    // The MP3 demuxer seeks by its table or by arithmetic only when told
    // to; otherwise it would read its way there from the start.
    g_side_ctx->flags |= AVFMT_FLAG_FAST_SEEK;
    if (st->duration <= 0 || st->duration == AV_NOPTS_VALUE) st->duration = main_stream->duration;
    const int64_t start_us = std::max<int64_t>(0, target_us - preroll_margin_us(st->codecpar->codec_id));
    const int64_t origin = main_stream->start_time != AV_NOPTS_VALUE ? main_stream->start_time : 0;
    const int64_t ts = origin + av_rescale_q(start_us, AV_TIME_BASE_Q, st->time_base);
    ret = avformat_seek_file(g_side_ctx, g_audio_stream_index, INT64_MIN, ts, ts, 0);
    if (ret < 0) sm_close_side_input(&g_side_ctx);
    return ret;
}

}  // namespace

namespace tonedeck {

bool serve_move_request(unsigned generation, int *error) {
    *error = 0;
    pthread_mutex_lock(&g_queue_mutex);
    if (stale(generation)) {
        pthread_mutex_unlock(&g_queue_mutex);
        return false;
    }
    const bool wanted = g_move.pending && g_move.requested != g_move.served;
    const unsigned request = g_move.requested;
    const int64_t target_us = g_move.target_us;
    const AVStream *stream = pFormatCtx->streams[g_audio_stream_index];
    // An MP3 is judged on the first packets of the track.
    const bool early_mp3 = stream->codecpar->codec_id == AV_CODEC_ID_MP3 &&
                           packetqueue.nb_packet < kCbrProbePackets && relaxed_load(g_download_finished) == 0;
    if (wanted && !early_mp3) g_cbr = judge_constant_bitrate(stream);
    pthread_mutex_unlock(&g_queue_mutex);
    if (!wanted || early_mp3) return true;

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
    pthread_mutex_lock(&g_queue_mutex);
    if (!stale(generation)) {
        g_move.served = request;
        g_move.side_ended = false;
        g_move.side_reading = true;
    }
    pthread_mutex_unlock(&g_queue_mutex);
    LOGI("download moved to %lld us%s", static_cast<long long>(target_us), g_cbr.known ? " (constant bitrate)" : "");
    return true;
}

bool side_reads_now() {
    return g_move.side_reading && g_move.served == g_move.requested && !g_move.side_ended &&
           (g_move.cursor_in_side || g_move.pending);
}

int side_read_pass(unsigned generation, AVPacket *packet) {
    int ret = g_side_ctx != nullptr ? sm_read_frame(g_side_ctx, packet) : AVERROR_EOF;
    if (ret == AVERROR_EOF) {
        sm_close_side_input(&g_side_ctx);
        pthread_mutex_lock(&g_queue_mutex);
        if (!stale(generation)) {
            g_move.side_ended = true;
            g_move.side_reading = false;
            LOGI("moved download reached the end: %d packets from %lld us", g_side_queue.nb_packet,
                 static_cast<long long>(g_move.target_us));
        }
        pthread_cond_broadcast(&g_queue_grew);
        pthread_mutex_unlock(&g_queue_mutex);
        return ret;
    }
    if (ret < 0) return ret;
    pthread_mutex_lock(&g_queue_mutex);
    if (stale(generation)) {
        pthread_mutex_unlock(&g_queue_mutex);
        av_packet_unref(packet);
        return AVERROR_EXIT;
    }
    if (packet->stream_index == g_audio_stream_index) {
        place_constant_frame(packet);
        put_queue_packet(&g_side_queue, packet);
        publish_cache_percent();
        pthread_cond_broadcast(&g_queue_grew);
    }
    pthread_mutex_unlock(&g_queue_mutex);
    av_packet_unref(packet);
    return ret;
}

void drop_side_queue_when_held() {
    pthread_mutex_lock(&g_queue_mutex);
    bool drop = false;
    if (!g_move.cursor_in_side && !g_move.pending && !g_move.side_reading && g_side_queue.nb_packet > 0 &&
        packetqueue.last_pkt != nullptr && g_side_queue.last_pkt != nullptr)
        drop = packetqueue.last_pkt->pos >= g_side_queue.last_pkt->pos;
    pthread_mutex_unlock(&g_queue_mutex);
    if (drop) free_side_queue();
}

void close_side_reader() {
    if (g_side_ctx != nullptr) sm_close_side_input(&g_side_ctx);
    pthread_mutex_lock(&g_queue_mutex);
    g_move.side_reading = false;
    pthread_mutex_unlock(&g_queue_mutex);
}

void reset_moves() {
    if (g_side_ctx != nullptr) sm_close_side_input(&g_side_ctx);
    free_side_queue();
    pthread_mutex_lock(&g_queue_mutex);
    g_move = Move{};
    pthread_mutex_unlock(&g_queue_mutex);
    g_cbr = ConstantBitrate{};
}

}  // namespace tonedeck
