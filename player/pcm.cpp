// PCM delivery: decodes the packets at the read cursor into the caller's
// buffer as signed 16-bit little-endian interleaved PCM.
//
// The decoder and everything below are guarded by g_decoder_mutex, which
// every pull holds; open and close set them up and tear them down holding it
// too. No pull takes g_ffmpeg_mutex: the download thread holds that one
// across its reads. Every read of the packet at the cursor and every move of
// the cursor goes through the packet store; the decoder runs outside its
// lock.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "common/java_exception.h"
#include "player/moved_time.h"
#include "player/pcm_convert.h"
#include "player/player_internal.h"

using namespace tonedeck;

namespace {

constexpr int kRetryBudget = 10;
constexpr int64_t kFirstReadWaitUs = 100000;
// What the first pull of an input waits for: enough packets for a request,
// or fewer when the input ends sooner.
constexpr int kFirstReadPackets = 8;

struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
// Where the decoder stands in FFmpeg's send/receive cycle.
enum class Phase {
    kWantPacket,    // the decoder takes the next packet
    kSent,          // a packet went in and has given no frame yet
    kSentGotFrame,  // a packet went in and gave a frame (or the decoder was full)
    kDraining,      // the flush packet went in: frames until the end
    kEnded,         // the decoder has given its last frame
};

// A frame, or the rest of one, that did not fit into the caller's buffer; it
// goes out first in the next call, in parts when it is larger than the
// caller's buffer.
struct KeptFrame {
    std::vector<uint8_t> bytes;
    size_t offset_bytes = 0;  // what has gone out already
    int samples = 0;
    bool counted = false;     // its progress was reported (with its first part)

    bool empty() const { return bytes.empty(); }
    int left_bytes() const { return static_cast<int>(bytes.size() - offset_bytes); }
    // Whole samples (of every channel) in the first `offset` bytes.
    int samples_in(size_t offset) const {
        return samples > 0 ? static_cast<int>(offset / (bytes.size() / static_cast<size_t>(samples))) : 0;
    }
    void clear() {
        bytes.clear();
        offset_bytes = 0;
        samples = 0;
        counted = false;
    }
};

// After a seek: the frames before the target sample are dropped, and the
// one that holds it is cut there.
struct Landing {
    bool active = false;
    SeekLanding at;
    std::optional<int64_t> next_sample;  // where a frame without a pts begins
};

struct PcmState {
    FrameConverter converter;                        // the current frame, 16-bit interleaved
    std::unique_ptr<AVPacket, PacketDeleter> view;  // borrowed view of a queued packet
    // The payloads at and after the cursor, read back with no queue lock.
    payload::PayloadWindow window;

    Phase phase = Phase::kWantPacket;
    KeptFrame kept;
    PositionClock clock;
    Landing landing;

    bool receiving() const { return phase == Phase::kSent || phase == Phase::kSentGotFrame || phase == Phase::kDraining; }
    void reset_decoding() {
        kept.clear();
        phase = Phase::kWantPacket;
    }
};

PcmState g_pcm;

// The fill percentages of one call, in the order they came, told to Java
// once the decoder's lock is released: a listener may close the player from
// onAudioBufferingUpdate, and close takes that lock. Reused by the calls of
// one thread, so that a pull allocates nothing once it has run.
thread_local std::vector<jint> t_percents;

// One call of get_audio_buf.
struct Call {
    std::vector<jint> *percents;  // what report() has to tell
    int size_bytes;      // the request, clamped to the capacity: never more is written
    uint8_t *dest;
    int written_bytes = 0;
    int frames = 0;
    int budget = kRetryBudget;
    int result = 0;  // set by the step that ends the call
    int last_percent = 0;  // the last progress reported

    int room() const { return size_bytes - written_bytes; }
};

// The fill percentage of the call. The formula divides by the request in
// frames of the current frame's size, so a short frame (the first MP3 frame
// after the encoder delay, a Vorbis short block) would report more than 100,
// or less than a frame before: each value is clamped to 0..100 and never
// below the previous one of the same call.
void report(Call &c, int percent) {
    percent = std::clamp(percent, c.last_percent, 100);
    c.last_percent = percent;
    if (c.percents != nullptr) c.percents->push_back(static_cast<jint>(percent));
}

// Tells Java what one call reported; no engine lock held.
void tell_progress(JNIEnv *env, jobject obj, jmethodID progress, std::span<const jint> percents) {
    for (const jint percent : percents) {
        env->CallVoidMethod(obj, progress, percent);
        clear_java_exception(env, "onAudioBufferingUpdate");
    }
}

// Moves the position by `samples` delivered. A seek that came in meanwhile
// has set a position of its own, which what this call still delivers from
// before it must not move.
void advance_position(int samples) {
    if (samples <= 0) return;
    PositionClock &clock = g_pcm.clock;
    clock.samples += samples;
    const int rate = pCodecCtx->sample_rate;
    if (rate <= 0) return;
    auto held = store().hold();
    correct_position(clock);
    const double position_s = clock.base_s + static_cast<double>(clock.samples) / rate;
    if (!g_decoder_flush.load(std::memory_order_acquire)) relaxed_store(g_cur_pos, position_s);
}

// Position and progress of what went out of one frame of `frame_bytes`
// 16-bit bytes: `samples` of it now, and whether it is the frame's first part.
// The rest of a frame that a call begins with counts as a frame of that call,
// so that every call that delivers reports progress.
void account_frame(Call &c, int frame_bytes, int samples, bool first_part) {
    advance_position(samples);
    if (!first_part && c.frames > 0) return;
    c.frames++;
    report(c, c.frames * 100 / (c.size_bytes / frame_bytes + 1));
}

bool deliver_kept(Call &c);

// Copies `pcm`, the converted `samples` of a frame, as far as the request
// has room; the rest is kept and goes out first in the next call. The
// request is filled to its last byte, so a caller that passes the free room
// of a larger buffer gets exactly that and nothing past it.
void deliver_or_keep(Call &c, std::span<const uint8_t> pcm, int samples) {
    if (pcm.empty()) return;
    const int bytes = static_cast<int>(pcm.size());
    if (bytes <= c.room()) {
        std::memcpy(c.dest + c.written_bytes, pcm.data(), pcm.size());
        c.written_bytes += bytes;
        account_frame(c, bytes, samples, true);
        return;
    }
    KeptFrame &k = g_pcm.kept;
    k.bytes.assign(pcm.begin(), pcm.end());
    k.offset_bytes = 0;
    k.samples = samples;
    k.counted = false;
    deliver_kept(c);
}

// Delivers what of the kept frame the request has room for. false when it
// has none.
bool deliver_kept(Call &c) {
    KeptFrame &k = g_pcm.kept;
    const int part = std::min(k.left_bytes(), c.room());
    if (part <= 0) return false;
    std::memcpy(c.dest + c.written_bytes, k.bytes.data() + k.offset_bytes, static_cast<size_t>(part));
    c.written_bytes += part;
    const size_t to = k.offset_bytes + static_cast<size_t>(part);
    account_frame(c, static_cast<int>(k.bytes.size()), k.samples_in(to) - k.samples_in(k.offset_bytes), !k.counted);
    k.counted = true;
    k.offset_bytes = to;
    if (k.left_bytes() == 0) k.clear();
    return true;
}

// The sample of a decode from the start that a frame at `pts` begins with:
// frames carry the samples their packets start at (sample_clock.h).
int64_t reference_sample(const SeekLanding &at, int64_t pts) { return pts - at.origin_sample; }

// After a seek: how many of the `samples` of a frame at `pts` lie before the
// target sample. The frame that reaches the target ends the landing.
int samples_before_target(int64_t pts, int samples) {
    Landing &l = g_pcm.landing;
    if (!l.active) return 0;
    std::optional<int64_t> first = l.next_sample;
    if (pts != AV_NOPTS_VALUE) first = reference_sample(l.at, pts);
    if (!first) {
        // Nothing tells where this frame lies: it goes out whole.
        l.active = false;
        return 0;
    }
    l.next_sample = *first + samples;
    const int64_t before = l.at.target_sample - *first;
    if (before < samples) l.active = false;
    return static_cast<int>(std::clamp<int64_t>(before, 0, samples));
}

// Delivers a converted frame of `bytes` from its sample `drop` on.
void deliver_from(Call &c, int bytes, int samples, int drop) {
    if (samples <= 0 || drop >= samples) return;
    const size_t from = static_cast<size_t>(drop) * (static_cast<size_t>(bytes) / static_cast<size_t>(samples));
    deliver_or_keep(c, std::span<const uint8_t>(g_pcm.converter.data() + from, static_cast<size_t>(bytes) - from),
                    samples - drop);
}

// Moves the cursor past packet `at`, the one this call fetched. A seek since
// the fetch (its flush request still pending) keeps its target, also when it
// is `at` itself: moving on would skip the packet the seek asked for.
void advance_cursor(Call *c, int at) {
    if (c != nullptr) c->budget--;
    auto held = store().hold();
    PacketQueue *q = cursor_queue();
    if (q->current_no_packet == at && !g_decoder_flush.load(std::memory_order_acquire)) {
        relaxed_store(q->current_no_packet, at + 1);
        // The same bytes decode on in packetqueue once it has them.
        join_track(g_pcm.clock, at + 1, g_pcm.landing.active);
    }
}

// A seek asked for a fresh decoder: flush it, and count and land from where
// the seek says.
void take_flush_request() {
    if (!g_decoder_flush.load(std::memory_order_acquire)) return;
    bool requested = false;
    SeekLanding at;
    {
        auto held = store().hold();
        requested = g_decoder_flush.exchange(false, std::memory_order_acq_rel);
        at = g_seek_landing;
    }
    if (!requested) return;
    avcodec_flush_buffers(pCodecCtx);
    g_pcm.reset_decoding();
    g_pcm.clock = PositionClock{at.position_s, 0, at.estimated, std::nullopt};
    g_pcm.landing = Landing{at.target_sample >= 0, at, std::nullopt};
}

// What a step of the loop tells the loop: go on, or end the call with
// Call::result.
enum class Step { kGoOn, kDone };

Step finish(Call &c, int result) {
    c.result = result;
    return Step::kDone;
}

// A decoder error (of a send or a receive), charged to the budget. When
// the budget is spent, the PCM this call has written still goes out; the
// error is the answer of a call that has none.
Step decode_error(Call &c, int err) {
    if (c.budget < 0) {
        report(c, 100);
        LOGE("decode error, return");
        LOGE("last decode error: %s", av_error_text(err).c_str());
        return finish(c, c.written_bytes > 0 ? c.written_bytes : PCM_ERR_DECODE);
    }
    c.budget--;
    LOGW("decode error, error code: %d , retry times: %d", err, c.budget);
    LOGW("decode error: %s", av_error_text(err).c_str());
    return Step::kGoOn;
}

// Takes one frame from the decoder and delivers or keeps it.
Step receive_frame(Call &c) {
    int r = avcodec_receive_frame(pCodecCtx, decoded_frame);
    if (r == 0) {
        if (g_pcm.phase == Phase::kSent) g_pcm.phase = Phase::kSentGotFrame;
        const int samples = decoded_frame->nb_samples;
        const int64_t pts = decoded_frame->pts != AV_NOPTS_VALUE ? decoded_frame->pts
                                                                 : decoded_frame->best_effort_timestamp;
        const int drop = samples_before_target(pts, samples);
        const int bytes = g_pcm.converter.convert(decoded_frame, pCodecCtx, g_float_samples == 1);
        av_frame_unref(decoded_frame);
        if (bytes >= 0) {
            deliver_from(c, bytes, samples, drop);
            return Step::kGoOn;
        }
        r = bytes;
    }
    const Phase was = g_pcm.phase;
    g_pcm.phase = Phase::kWantPacket;
    if (r == AVERROR(EAGAIN)) {
        // A packet that went in and gave nothing costs budget.
        if (was == Phase::kSent && --c.budget < 0) return finish(c, c.written_bytes);
        if (was == Phase::kDraining) g_pcm.phase = Phase::kEnded;
        return Step::kGoOn;
    }
    if (r == AVERROR_EOF) {
        g_pcm.phase = Phase::kEnded;
        if (c.written_bytes > 0) return finish(c, c.written_bytes);
        LOGD("EOF");
        report(c, 100);
        return finish(c, 0);
    }
    return decode_error(c, r);
}

// The packet at the cursor: its fields in a view (and, in the moved range,
// its payload too).
struct Fetched {
    int at;      // the cursor it was fetched at
    int result;  // get_queue_packet's
    bool at_end; // the cursor is past the last queued packet
    // And nothing more comes after it. Read with the cursor, under the same
    // lock: read later, the end may have come with packets appended since,
    // and the decoder would be drained before them.
    bool all_in = false;
    bool landed = false;   // a seek that waited for a moved download has just landed
    bool in_side = false;  // the packet is the moved range's, its payload read back already
    const payload::Payloads *payloads = nullptr;  // packetqueue's, for the window
    bool held = true;  // its payload was not dropped to bound memory
};

Fetched fetch_packet(AVPacket *view) {
    {
        auto held = store().hold();
        const bool was_pending = g_move.pending;
        // Until the moved download has brought the target there is nothing.
        if (!settle_pending_seek()) return Fetched{-1, -2, false};
        Fetched f{-1, -2, false};
        f.landed = was_pending;
        if (f.landed) return f;
        if (g_move.cursor_in_side) {
            f.in_side = true;
            f.at = g_side_queue.current_no_packet;
            f.result = get_queue_packet(&g_side_queue, view, f.at);
            f.at_end = f.at >= g_side_queue.nb_packet;
            f.all_in = f.at_end && cursor_queue_ended();
            return f;
        }
    }
    const PacketStore::AtCursor a = store().packet_at_cursor(view);
    Fetched f{a.at, a.result, a.at_end};
    f.all_in = a.all_in;
    f.payloads = a.payloads;
    f.held = a.held;
    return f;
}

// No packet to send at the cursor (none yet, the end, an empty one): drain
// the decoder at the end of everything, skip an empty packet, or end the call.
Step no_packet(Call &c, const Fetched &f) {
    // The landing is taken (with its flush) before anything is decoded.
    if (f.landed) return Step::kGoOn;
    if (f.result == -2 && f.all_in && g_pcm.phase != Phase::kEnded) {
        // Everything is in: the decoder gives up what it still holds, once.
        avcodec_send_packet(pCodecCtx, nullptr);
        g_pcm.phase = Phase::kDraining;
        return Step::kGoOn;
    }
    if (f.result == -2 || c.budget < 0) {
        LOGD("get_queue_packet ret:%d", f.result);
        return finish(c, c.written_bytes);
    }
    if (f.result < 0) {
        // An empty queue has no packet to skip: the cursor stays.
        c.budget--;
        return Step::kGoOn;
    }
    advance_cursor(&c, f.at);
    return Step::kGoOn;
}

// Sends the packet at the cursor to the decoder.
Step send_packet(Call &c) {
    AVPacket *pkt = g_pcm.view.get();
    const Fetched f = fetch_packet(pkt);
    if (f.result < 0 || pkt->size <= 0) {
        queue_packet_forget(pkt);
        return no_packet(c, f);
    }
    // The payload, from the window (a read of the files now and then, with
    // no lock held). One that cannot be read back any more ends the call, and
    // the next one says so; the cursor stays on it.
    // Playback has come to payloads dropped to bound memory: it goes on
    // from there as after a seek to the packet's first sample.
    if (!f.in_side && !f.held && resume_at_dropped(f.at)) {
        queue_packet_forget(pkt);
        return finish(c, c.written_bytes);
    }
    if (!f.in_side) {
        std::span<const uint8_t> payload;
        bool queued = true;
        PacketStore::Places places;
        const payload::ReadError read = g_pcm.window.get(f.at, f.payloads, places, &payload, &queued);
        if (read != payload::ReadError::kNone || !queued || payload.size() != static_cast<size_t>(pkt->size)) {
            queue_packet_forget(pkt);
            if (c.written_bytes > 0 || read == payload::ReadError::kNone) return finish(c, c.written_bytes);
            return finish(c, PCM_ERR_PAYLOAD);
        }
        pkt->data = const_cast<uint8_t *>(payload.data());
    }
    const int r = avcodec_send_packet(pCodecCtx, pkt);
    queue_packet_forget(pkt);
    if (r == 0 || r == AVERROR(EAGAIN)) {
        // A full decoder (EAGAIN) has frames waiting; the packet is sent
        // again once they are out, so the cursor stays.
        if (r == 0) advance_cursor(nullptr, f.at);
        g_pcm.phase = r == 0 ? Phase::kSent : Phase::kSentGotFrame;
        return Step::kGoOn;
    }
    // A packet the decoder refuses is skipped, unless the budget is spent.
    if (c.budget >= 0) advance_cursor(nullptr, f.at);
    return decode_error(c, r);
}

// The loop of one call, with the locks of get_audio_buf taken: what was kept
// goes first, then frames the decoder holds, then new packets.
int decode_into(Call &c) {
    while (c.size_bytes - c.written_bytes > 0) {
        take_flush_request();
        Step step = Step::kGoOn;
        if (!g_pcm.kept.empty()) {
            if (!deliver_kept(c)) break;
        } else if (g_pcm.receiving()) {
            step = receive_frame(c);
        } else {
            step = send_packet(c);
        }
        if (step == Step::kDone) return c.result;
    }
    return c.written_bytes;
}

}  // namespace

namespace tonedeck {

int pcm_prepare() {
    pcm_release();
    g_pcm.view.reset(av_packet_alloc());
    if (!g_pcm.view) return AVERROR(ENOMEM);
    // The decoder's output format is known for most codecs once it is open;
    // others announce it with their first frame.
    if (g_float_samples == 0 && pCodecCtx->sample_fmt != AV_SAMPLE_FMT_NONE &&
        pCodecCtx->sample_fmt != AV_SAMPLE_FMT_S16 && pCodecCtx->ch_layout.nb_channels > 0)
        return g_pcm.converter.prepare(pCodecCtx->sample_fmt, pCodecCtx->sample_rate, pCodecCtx->ch_layout);
    return 0;
}

size_t pcm_window_bytes() {
    pthread_mutex_lock(&g_decoder_mutex);
    const size_t bytes = g_pcm.window.capacity_bytes();
    pthread_mutex_unlock(&g_decoder_mutex);
    return bytes;
}

void pcm_release() {
    g_pcm.converter.release();
    g_pcm.view.reset();
    g_pcm.window.reset();
    g_pcm.reset_decoding();
    g_pcm.kept.bytes.shrink_to_fit();
    g_pcm.clock = PositionClock{};
    g_pcm.landing = Landing{};
    g_decoder_flush.store(false, std::memory_order_release);
}

}  // namespace tonedeck

namespace {

// The first pull of an input waits until the queue can serve it (a few
// packets at the cursor) or the download is over, and never longer than
// kFirstReadWaitUs: a local file is there at once, a stalled server gets
// the caller back in time to show that it is buffering.
void wait_for_first_packets() { store().wait_for_packets(kFirstReadPackets, kFirstReadWaitUs); }

}  // namespace

extern "C" int get_audio_buf(JNIEnv *env, jobject obj, jmethodID progress, int size, uint8_t *dest, int capacity) {
    const LockUser uses_the_locks;
    if (relaxed_load(g_first_read) == 1) {
        wait_for_first_packets();
        relaxed_store(g_first_read, 0);
    }
    if (size <= 0 || dest == nullptr || capacity <= 0) return 0;
    // The decoder's own lock, never held across a read: a pull decodes what
    // is queued and returns at the download frontier however the source
    // stalls.
    const bool tells_java = env != nullptr && obj != nullptr && progress != nullptr;
    t_percents.clear();
    pthread_mutex_lock(&g_decoder_mutex);
    int result = 0;
    if (pCodecCtx == nullptr || decoded_frame == nullptr || !g_pcm.view) {
        log_not_initialed();
    } else {
        Call c{tells_java ? &t_percents : nullptr, size < capacity ? size : capacity, dest};
        result = decode_into(c);
    }
    pthread_mutex_unlock(&g_decoder_mutex);
    if (tells_java) tell_progress(env, obj, progress, t_percents);
    return result;
}

