// PCM delivery: decodes the packets at the read cursor into the caller's
// buffer as signed 16-bit little-endian interleaved PCM.
//
// The decoder and everything below are guarded by g_decoder_mutex, which
// every pull holds; open and close set them up and tear them down holding it
// too. No pull touches the demuxers (the download thread's while it runs).
// Every read of the packet at the cursor and every move of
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

#include "player/moved_time.h"
#include "player/pcm_call.h"
#include "player/pcm_convert.h"
#include "player/player_internal.h"

using namespace tonedeck;

namespace {

constexpr int64_t kFirstReadWaitUs = 100000;
// What the first pull of an input waits for: enough packets for a request,
// or fewer when the input ends sooner.
constexpr int kFirstReadPackets = 8;


// The sample of a decode from the start that a frame at `pts` begins with:
// frames carry the samples their packets start at (sample_clock.h).
int64_t reference_sample(const SeekLanding &at, int64_t pts) { return pts - at.origin_sample; }

// After a seek: how many of the `samples` of a frame at `pts` lie before the
// target sample. The frame that reaches the target ends the landing.
int samples_before_target(int64_t pts, int samples) {
    Landing &l = track().pcm.landing;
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

// The samples of a frame of `samples` at `pts` before the track's declared
// end. The frame is converted whole and cut after: libswresample converts
// the last samples of a buffer that its SIMD code leaves with its C code,
// which rounds otherwise on ARM, and the ffmpeg command converts the whole
// frame.
int samples_before_end(int64_t pts, int samples) {
    const int64_t end = track().pcm.end_sample;
    if (end == AV_NOPTS_VALUE || pts == AV_NOPTS_VALUE) return samples;
    return static_cast<int>(std::clamp<int64_t>(end - pts, 0, samples));
}

// Delivers a converted frame of `bytes` from its sample `drop` on.
void deliver_from(Call &c, int bytes, int samples, int drop) {
    if (samples <= 0 || drop >= samples) return;
    const size_t from = static_cast<size_t>(drop) * (static_cast<size_t>(bytes) / static_cast<size_t>(samples));
    deliver_or_keep(c, std::span<const uint8_t>(track().pcm.converter.data() + from, static_cast<size_t>(bytes) - from),
                    samples - drop);
}

// The cursor is to move past packet `at`, the one this call fetched, at the
// call's next hold of the store's lock (settle()).
void advance_cursor(Call &c, int at) { c.advance_past = at; }

// What the call has done since it last held the store's lock, done now
// (held): the cursor moves past the packet sent, and the position is
// published. A seek since the fetch (its flush request still pending) keeps
// its target, also when it is that packet itself: moving on would skip the
// packet the seek asked for.
void settle(Call &c) {
    if (const int at = c.advance_past; at >= 0) {
        c.advance_past = -1;
        PacketQueue *q = cursor_queue();
        if (q->current_no_packet == at && !track().decoder_flush.load(std::memory_order_acquire)) {
            relaxed_store(q->current_no_packet, at + 1);
            // The same bytes decode on in packetqueue once it has them.
            join_track(track().pcm.clock, at + 1, track().pcm.landing.active);
        }
    }
    publish_position(c);
}

// A seek asked for a fresh decoder: flush it, and count and land from where
// the seek says. What the call had still to settle belongs to before the
// seek, which has set the cursor and the position of its own.
void take_flush_request(Call &c) {
    if (!track().decoder_flush.load(std::memory_order_acquire)) return;
    bool requested = false;
    SeekLanding at;
    {
        auto held = store().hold();
        requested = track().decoder_flush.exchange(false, std::memory_order_acq_rel);
        at = track().landing;
    }
    if (!requested) return;
    c.advance_past = -1;
    c.position_moved = false;
    avcodec_flush_buffers(track().codec());
    track().pcm.reset_decoding();
    track().pcm.clock = PositionClock{at.position_s, 0, at.estimated, std::nullopt};
    track().pcm.landing = Landing{at.target_sample >= 0, at, std::nullopt};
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
    int r = avcodec_receive_frame(track().codec(), track().frame());
    if (r == 0) {
        if (track().pcm.phase == Phase::kSent) track().pcm.phase = Phase::kSentGotFrame;
        const int samples = track().frame()->nb_samples;
        const int64_t pts = track().frame()->pts != AV_NOPTS_VALUE ? track().frame()->pts
                                                                 : track().frame()->best_effort_timestamp;
        const int drop = samples_before_target(pts, samples);
        const int keep = samples_before_end(pts, samples);
        const int bytes = track().pcm.converter.convert(track().frame(), track().codec(), track().float_samples() == 1);
        av_frame_unref(track().frame());
        if (bytes >= 0) {
            const int kept_bytes = samples > 0 ? static_cast<int>(int64_t{bytes} * keep / samples) : bytes;
            deliver_from(c, kept_bytes, keep, drop);
            return Step::kGoOn;
        }
        r = bytes;
    }
    const Phase was = track().pcm.phase;
    track().pcm.phase = Phase::kWantPacket;
    if (r == AVERROR(EAGAIN)) {
        // A packet that went in and gave nothing costs budget.
        if (was == Phase::kSent && --c.budget < 0) return finish(c, c.written_bytes);
        if (was == Phase::kDraining) track().pcm.phase = Phase::kEnded;
        return Step::kGoOn;
    }
    if (r == AVERROR_EOF) {
        track().pcm.phase = Phase::kEnded;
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

// In the call's one hold of the store's lock for the packet, which first
// settles what the call did with the one before.
Fetched fetch_packet(Call &c, AVPacket *view) {
    auto held = store().hold();
    settle(c);
    {
        const bool was_pending = track().move.pending;
        // Until the moved download has brought the target there is nothing.
        if (!settle_pending_seek()) return Fetched{-1, -2, false};
        Fetched f{-1, -2, false};
        f.landed = was_pending;
        if (f.landed) return f;
        if (track().move.cursor_in_side) {
            f.in_side = true;
            f.at = track().moved_range.queue()->current_no_packet;
            f.result = get_queue_packet(track().moved_range.queue(), view, f.at);
            f.at_end = f.at >= track().moved_range.queue()->nb_packet;
            f.all_in = f.at_end && cursor_queue_ended();
            return f;
        }
    }
    const PacketStore::AtCursor a = store().packet_at_cursor(held, view);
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
    if (f.result == -2 && f.all_in && track().pcm.phase != Phase::kEnded) {
        // Everything is in: the decoder gives up what it still holds, once.
        avcodec_send_packet(track().codec(), nullptr);
        track().pcm.phase = Phase::kDraining;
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
    c.budget--;
    advance_cursor(c, f.at);
    return Step::kGoOn;
}

// Sends the packet at the cursor to the decoder.
Step send_packet(Call &c) {
    AVPacket *pkt = track().pcm.view.get();
    const Fetched f = fetch_packet(c, pkt);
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
        PacketStore::Places places(store());
        const payload::ReadError read = track().pcm.window.get(f.at, f.payloads, places, &payload, &queued);
        if (read != payload::ReadError::kNone || !queued || payload.size() != static_cast<size_t>(pkt->size)) {
            queue_packet_forget(pkt);
            if (c.written_bytes > 0 || read == payload::ReadError::kNone) return finish(c, c.written_bytes);
            return finish(c, PCM_ERR_PAYLOAD);
        }
        pkt->data = const_cast<uint8_t *>(payload.data());
    }
    const int r = avcodec_send_packet(track().codec(), pkt);
    queue_packet_forget(pkt);
    if (r == 0 || r == AVERROR(EAGAIN)) {
        // A full decoder (EAGAIN) has frames waiting; the packet is sent
        // again once they are out, so the cursor stays.
        if (r == 0) advance_cursor(c, f.at);
        track().pcm.phase = r == 0 ? Phase::kSent : Phase::kSentGotFrame;
        return Step::kGoOn;
    }
    // A packet the decoder refuses is skipped, unless the budget is spent.
    if (c.budget >= 0) advance_cursor(c, f.at);
    return decode_error(c, r);
}

// The loop of one call, with the locks of get_audio_buf taken: what was kept
// goes first, then frames the decoder holds, then new packets.
int decode_into(Call &c) {
    while (c.size_bytes - c.written_bytes > 0) {
        take_flush_request(c);
        Step step = Step::kGoOn;
        if (!track().pcm.kept.empty()) {
            if (!deliver_kept(c)) break;
        } else if (track().pcm.receiving()) {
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
    track().pcm.view.reset(av_packet_alloc());
    if (!track().pcm.view) return AVERROR(ENOMEM);
    // The decoder's output format is known for most codecs once it is open;
    // others announce it with their first frame.
    if (track().float_samples() == 0 && track().codec()->sample_fmt != AV_SAMPLE_FMT_NONE &&
        track().codec()->sample_fmt != AV_SAMPLE_FMT_S16 && track().codec()->ch_layout.nb_channels > 0)
        return track().pcm.converter.prepare(track().codec()->sample_fmt, track().codec()->sample_rate, track().codec()->ch_layout);
    return 0;
}

size_t pcm_window_bytes() {
    pthread_mutex_lock(&g_decoder_mutex);
    const size_t bytes = track().pcm.window.capacity_bytes();
    pthread_mutex_unlock(&g_decoder_mutex);
    return bytes;
}

void pcm_release() {
    track().pcm.converter.release();
    track().pcm.view.reset();
    track().pcm.window.reset();
    track().pcm.reset_decoding();
    track().pcm.kept.bytes.shrink_to_fit();
    track().pcm.clock = PositionClock{};
    track().pcm.landing = Landing{};
    track().decoder_flush.store(false, std::memory_order_release);
}

}  // namespace tonedeck

int tonedeck::pull_pcm(int size, uint8_t *dest, int capacity, PullReport *report) {
    // The first pull of an input waits until the queue can serve it (a few
    // packets at the cursor) or the download is over, and never longer than
    // kFirstReadWaitUs: a local file is there at once, a stalled server gets
    // the caller back in time to show that it is buffering. The slot's
    // words and store: no track is needed for them.
    const TrackCells cells = player().slot().cells;
    if (relaxed_load(*cells.first_read) == 1) {
        player().slot().store.wait_for_packets(kFirstReadPackets, kFirstReadWaitUs);
        relaxed_store(*cells.first_read, 0);
    }
    if (size <= 0 || dest == nullptr || capacity <= 0) return 0;
    // The decoder's own lock, never held across a read: a pull decodes what
    // is queued and returns at the download frontier however the source
    // stalls. Under it the current track cannot change.
    pthread_mutex_lock(&g_decoder_mutex);
    const TrackScope scope(player().current());
    int result = 0;
    if (track().codec() == nullptr || track().frame() == nullptr || !track().pcm.view) {
        log_not_initialed();
    } else {
        Call c{report != nullptr ? &report->percents : nullptr, size < capacity ? size : capacity, dest, &track().pcm.kept,
               &track().pcm.clock};
        result = decode_into(c);
        if (c.advance_past >= 0 || c.position_moved) {
            auto held = store().hold();
            settle(c);
        }
    }
    pthread_mutex_unlock(&g_decoder_mutex);
    return result;
}

