// The download thread: demuxes the whole input into packetqueue, keeps the
// cache percentage, and at the end of an auto-downloaded input tells Java.
//
// Every thread belongs to the open that started it (its generation). Open and
// close move the generation on in the packet store, and the thread asks the
// store before it reads and appends only through it, so a thread of an
// earlier input never touches a later input's state.
//
// Pace: the thread reads as fast as the demuxer delivers. While it runs it
// alone touches the track's demuxers (the demuxer's side, player.h): open
// builds them before it starts it, close tears them down after it has
// stopped and joined it, so its reads take no lock but the store's around
// each append.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/player_internal.h"
#include "player/sample_clock.h"
#include "player/trailing_tags.h"
#include "soundmill/soundmill.h"

using namespace tonedeck;

namespace {

constexpr int kReadRetries = 300;
// A network source gets time to recover between failed reads; a local file
// does not get better by waiting.
constexpr useconds_t kNetworkRetryPauseUs = 10000;

thread_local bool t_on_download_thread = false;
thread_local unsigned t_generation = 0;
// A move that failed while the thread served it from within a read: the
// read goes on, and the loop's passes try the move again with their budget.
thread_local bool t_yield_refused = false;
// The payloads of this thread's input: each packet's payload is placed there
// before the packet is appended, with no lock held (a placement may read the
// input's file or write the store file). Set at the
// start of the body, dropped at its end.
thread_local std::shared_ptr<payload::Payloads> t_payloads;
// Packets this thread appended; every kWindowLookPackets of them, an input
// with no end lets go of what lies behind its window.
thread_local unsigned t_appended = 0;
constexpr unsigned kWindowLookPackets = 256;

bool still_current(unsigned generation) { return store().current(generation); }

// The bytes the input has delivered against its announced size: it climbs
// as the cache file grows and is 100 exactly when the whole resource came.
int cache_percent(int64_t delivered_bytes, int64_t file_bytes) {
    if (file_bytes <= 0) return 0;  // unknown size: no meaningful fraction
    int pct = static_cast<int>(static_cast<double>(delivered_bytes) / static_cast<double>(file_bytes) * 100.0);
    return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

// The download gave up before the end of input; every such end comes here.
// The cache file cannot become the whole resource any more, so it goes now
// rather than at close, and the application never finds a partial file at
// the cache path. The end is recorded all the same: nothing more will come,
// and an app that plays until the download is over must not wait for ever;
// a cache percentage below 100 and no completion notice tell it that the
// track is short.
void end_saving_short(unsigned generation) {
    if (still_current(generation) && track().auto_download() == 1) ffclose_save_http_file();
    const PacketStore::Finished end = store().finish(generation);
    if (end.recorded)
        LOGW("download over short of the end: packetqueue.nb_packet is %d, packetqueue.size is %lld", end.packets,
             static_cast<long long>(end.payload_bytes));
}

// Appends a packet of the selected stream: its audio,
// stamped with the samples it starts at (sample_clock.h). Cover art and other
// streams come as packets of their own, and the tags after the audio as
// packets of its stream (trailing_tags.h); none of them is queued. false
// when the thread is stale and must stop; the packet is dropped then.
bool append(unsigned generation, AVPacket *packet) {
    AVPacket *audio = nullptr;
    if (packet->stream_index == track().stream_index) note_metadata_update(packet);
    if (packet->stream_index == track().stream_index && trailing_tags().is_audio(packet)) {
        sample_clock().stamp(packet);
        audio = packet;
    }
    payload::Place place;
    // A payload that even memory cannot take is lost; the thread goes on.
    if (audio != nullptr &&
        !(t_payloads && t_payloads->place(std::span<const uint8_t>(audio->data, static_cast<size_t>(audio->size)),
                                          audio->pos, &place)))
        audio = nullptr;
    const int64_t pos = audio != nullptr ? audio->pos : -1;
    const int64_t origin = sample_clock().origin();
    const int64_t duration = audio != nullptr ? audio->duration : 0;
    const bool current = store().append_placed_if_current(generation, audio, place, [pos, origin, duration] {
        if (relaxed_load(track().endless)) note_window_append(store().queue()->nb_packet - 1, duration);
        publish_cache_percent();
        note_track_position(pos);
        relaxed_store(track().info.origin_sample, origin);
    });
    if (!current) LOGW("download_loop is interrupt, stop!");
    return current;
}

// The whole track is in: its duration is the audio's own length, from its
// packets, rather than the demuxer's estimate (from the bit rate and the
// file's size, which a tag after the audio makes far too long). Only for an
// input of a known size: the end of a body without one may be a cut.
// Published before the end of input is, so that whoever sees the download
// over reads it. No close can clear the input between the check and the
// store: close joins this thread before it clears anything.
void publish_audio_length(unsigned generation) {
    const int64_t length_us = sample_clock().length_us();
    if (length_us <= 0 || relaxed_load(track().file_bytes()) <= 0 || !still_current(generation)) return;
    LOGI("audio length %lld us (the demuxer estimated %lld)", static_cast<long long>(length_us),
         static_cast<long long>(relaxed_load(track().info.duration_us)));
    relaxed_store(track().info.duration_us, length_us);
}

enum class Pass { kAppended, kFailed, kEnd, kStop, kNoInput, kWaited };

// How long a download whose payloads in memory are at their bound waits
// for playback before it looks again.
constexpr useconds_t kMemoryWaitUs = 5000;

// Payloads that no file takes (a store directory that is full or read-only)
// are held in memory only up to their bound: at it, those behind playback
// are dropped (the index stays), and while none can be, the queue's reader
// reads no further: it waits for the cursor, and the socket's back-pressure
// holds the server. A queue the cursor is not in holds nothing that playback
// needs ahead (a seek back into it moves the download), so all of it can go.
// false while Q has no room. No lock held.
bool room_in_memory(PacketQueue *q) {
    const payload::Payloads *payloads = nullptr;
    std::shared_ptr<payload::Payloads> side;
    if (q == store().queue()) {
        payloads = t_payloads.get();
    } else {
        auto held = store().hold();
        side = queue_payloads_if_any(q);
        payloads = side.get();
    }
    if (payloads == nullptr || !payloads->memory_full()) return true;
    // No pull reads a payload while the decoder's lock is held.
    pthread_mutex_lock(&g_decoder_mutex);
    bool full = true;
    {
        auto held = store().hold();
        const bool cursor_here = cursor_queue() == q && !track().move.pending;
        full = queue_drop_memory_before(q, cursor_here ? q->current_no_packet : q->nb_packet);
        // The bound is for both queues together: the one the cursor is not
        // in gives up what it holds.
        PacketQueue *other = q == store().queue() ? track().moved_range.queue() : store().queue();
        if (cursor_queue() != other || track().move.pending) queue_drop_memory_before(other, other->nb_packet, false);
    }
    pthread_mutex_unlock(&g_decoder_mutex);
    return !full;
}

// A pass that found no room: nothing read.
Pass wait_for_room() {
    usleep(kMemoryWaitUs);
    return Pass::kWaited;
}

// A read of the moved download. Its end is not the end of the input:
// packetqueue goes on from its frontier.
Pass side_pass(unsigned generation, AVPacket *packet, int *error) {
    sm_drop_connection(track().format());
    *error = side_read_pass(generation, packet);
    av_packet_unref(packet);
    if (*error == AVERROR_EXIT && !still_current(generation)) return Pass::kStop;
    return *error >= 0 || *error == AVERROR_EOF ? Pass::kAppended : Pass::kFailed;
}

// The first reader's wait asks whether the thread has other work: a seek
// that moved the download must not wait for the old position's connection
// (a stalled server would hold it for the whole silence limit). Cheap: it
// runs within every wait of the read.
int yield_wanted() {
    if (!t_on_download_thread || t_yield_refused) return 0;
    auto held = store().hold();
    return held.current(t_generation) && move_waits_for_thread(held) ? 1 : 0;
}

// Serves the moves from within the first reader's read, which waits
// (suspended, its connection given up) until this returns: the second
// demuxer opens at the target and reads while the moved download is wanted,
// exactly as the loop's passes do. A close stops the thread's I/O before it
// joins the thread, so it ends this as it ends any read.
void yield_serve() {
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr) {
        t_yield_refused = true;
        return;
    }
    int failures = 0;
    for (;;) {
        int error = 0;
        if (!serve_move_request(t_generation, &error)) break;
        if (error < 0) {
            t_yield_refused = true;
            break;
        }
        bool side = false;
        {
            auto held = store().hold();
            if (!held.current(t_generation)) break;
            side = side_reads_now();
        }
        if (!side) {
            if (track().side_ctx != nullptr) sm_drop_connection(track().side_ctx);
            break;
        }
        if (!room_in_memory(track().moved_range.queue())) {
            usleep(kMemoryWaitUs);
            continue;
        }
        error = side_read_pass(t_generation, packet);
        av_packet_unref(packet);
        if (error >= 0 || error == AVERROR_EOF) {
            failures = 0;
            continue;
        }
        if (!still_current(t_generation) || ++failures >= kReadRetries) {
            t_yield_refused = true;
            break;
        }
        usleep(kNetworkRetryPauseUs);
    }
    av_packet_free(&packet);
}

// The next packet of the first demuxer: those a next track read ahead come
// first (next_track.h).
int read_first(AVPacket *packet) {
    auto &ahead = track().read_ahead;
    if (ahead.empty()) return sm_read_frame(track().format(), packet);
    av_packet_move_ref(packet, ahead.front().get());
    ahead.pop_front();
    return 0;
}

// One read and its append.
Pass read_pass(unsigned generation, AVPacket *packet, int *error) {
    // A close may have asked the thread to stop since the last pass. One
    // look at the store for both questions: this runs for every packet.
    bool current = false, moves = false;
    {
        auto held = store().hold();
        current = held.current(generation);
        moves = current && move_asked();
    }
    if (!current) {
        LOGW("download_thread_process end by kill_task");
        return Pass::kStop;
    }
    if (track().format() == nullptr) {
        LOGE("pFormatCtx is null, return");
        return Pass::kNoInput;
    }
    if (moves) {
        if (!serve_move_request(generation, error)) return Pass::kStop;
        if (*error < 0) return Pass::kFailed;
        bool side = false;
        {
            auto held = store().hold();
            side = side_reads_now();
        }
        if (side) return room_in_memory(track().moved_range.queue()) ? side_pass(generation, packet, error) : wait_for_room();
        // The moved download waits (the cursor left it) without a connection.
        if (track().side_ctx != nullptr) sm_drop_connection(track().side_ctx);
    }
    if (!room_in_memory(store().queue())) return wait_for_room();
    // An input with no end reads ahead no further than its bound; the
    // socket holds the server meanwhile.
    if (ahead_bound_reached()) return wait_for_room();
    t_yield_refused = false;
    *error = read_first(packet);
    if (*error == AVERROR_EOF) return Pass::kEnd;
    Pass pass = Pass::kFailed;
    if (*error >= 0) pass = append(generation, packet) ? Pass::kAppended : Pass::kStop;
    // A move asked for during the read has queued nothing yet.
    if (pass == Pass::kAppended && moves) drop_moved_range_when_held();
    if (pass == Pass::kAppended && relaxed_load(track().endless) && ++t_appended % kWindowLookPackets == 0) keep_window();
    av_packet_unref(packet);
    return pass;
}

// End of input. Java hears of a whole auto download with no engine lock
// held, so that its listener may call back into the player (even close it,
// which then lets this thread go instead of joining it).
void finish_input(unsigned generation) {
    publish_audio_length(generation);
    // Everything is in packetqueue now: a moved download that waits ends.
    close_side_reader();
    bool notify = false;
    std::string url;
    if (track().auto_download() == 1) {
        ffclose_save_http_file();
        // Only a cache file that holds the whole resource is reported.
        notify = sm_saved_file_complete() != 0;
        if (!notify) LOGW("auto download ended short, not reported");
        if (track().format() != nullptr && track().format()->url != nullptr) url = track().format()->url;
    }
    // What the input delivered after the last packet (a trailing tag, an
    // index) counts too: a whole download is 100.
    const bool current = still_current(generation);
    if (current && relaxed_load(track().endless)) {
        // Everything the stream will ever give is held.
        update_ui_cache(100);
    } else if (current) {
        update_ui_cache(cache_percent(sm_bytes_delivered(), relaxed_load(track().file_bytes())));
    }

    if (notify && current) {
        if (auto *hook = relaxed_load(g_download_complete_hook); hook != nullptr)
            hook(url.c_str());
        else
            LOGW("no Java listener for the finished auto download");
    }

    const PacketStore::Finished end = store().finish(generation);
    if (end.recorded) {
        LOGD("file download over!!!");
        LOGI("packetqueue.nb_packet is %d", end.packets);
        LOGI("packetqueue.size is %lld", static_cast<long long>(end.payload_bytes));
    }
}

// The loop of the thread's body: reads until the end, a kill, a read that
// needs ranges the server does not give, or the budget of failed reads in a
// row is spent. Every end but a kill (a close, which moves on to another
// input) is recorded as the end of this input's download.
void download_loop(unsigned generation, AVPacket *packet) {
    const bool network = relaxed_load(track().over_network) != 0;
    int retry_time = kReadRetries;
    for (;;) {
        // What the last read (or the open) learned of the stream's title.
        tell_titles();
        // Each pass looks whether the thread is still current.
        int error = 0;
        switch (read_pass(generation, packet, &error)) {
        case Pass::kAppended: retry_time = kReadRetries; continue;
        case Pass::kWaited: continue;
        case Pass::kStop: return;
        case Pass::kNoInput: end_saving_short(generation); return;
        case Pass::kEnd: finish_input(generation); return;
        case Pass::kFailed: break;
        }
        if (error == SM_ERROR_NEEDS_RANGES) {
            // The demuxer must go back where the server cannot take it:
            // every retry would fail the same way.
            LOGW("download ends: the track needs byte ranges that the server does not give");
            end_saving_short(generation);
            return;
        }
        if (error == SM_ERROR_RESOURCE_CHANGED) {
            // Another file is at the URL now; nothing of it may follow.
            LOGW("download ends: the track has changed on the server");
            end_saving_short(generation);
            return;
        }
        if (error == SM_ERROR_INSECURE_REDIRECT) {
            LOGW("download ends: the server sends the rest of the track over an insecure scheme");
            end_saving_short(generation);
            return;
        }
        retry_time--;
        if (network) usleep(kNetworkRetryPauseUs);
        if (retry_time > 0) continue;
        LOGW("download error & no retry_time ");
        LOGW("last read error: %s", av_error_text(error).c_str());
        end_saving_short(generation);
        return;
    }
}

}  // namespace

namespace tonedeck {

void install_read_yield() { sm_set_read_yield(yield_wanted, yield_serve); }

void publish_cache_percent() {
    if (relaxed_load(track().endless)) {
        update_ui_cache(endless_cache_percent());
        return;
    }
    update_ui_cache(cache_percent(sm_bytes_delivered(), relaxed_load(track().file_bytes())));
}

// kill_task stops a thread that has recorded its id; one that has not yet is
// stopped through the store directly. Either way it is the store's one stop
// request, and the closed input's blocking I/O gives up.
void stop_download_thread() {
    const pthread_t tid = relaxed_load(track().download_tid());
    if (tid > 0)
        g_kill_hook(tid);
    else
        store().request_stop();
    relaxed_store(track().io_abort, 1);
    sm_wake_reads();
}

}  // namespace tonedeck

namespace tonedeck {

void join_download_thread() {
    Track &t = track();
    if (!t.demux_joinable) return;
    t.demux_joinable = false;
    // A listener that closes the player from its callback closes it on this
    // very thread, which cannot wait for its own end: it lets the thread go,
    // and the thread touches nothing of the input once the callback returns.
    const int ret = pthread_equal(t.demux_thread, pthread_self()) ? pthread_detach(t.demux_thread)
                                                                   : pthread_join(t.demux_thread, nullptr);
    if (ret != 0) LOGE("download thread: %s", std::strerror(ret));
}

int start_task(pthread_mutex_t *lock, void *(*start_routine)(void *), void *arg, int detach_state, pthread_t *tid) {
    pthread_mutex_lock(lock);
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        LOGE("pthread_attr_init failed, errno: %d", ret);
    } else {
        ret = pthread_attr_setdetachstate(&attr, detach_state);
        if (ret != 0) {
            LOGE("pthread_attr_setdetachstate failed, errno: %d", ret);
        } else {
            ret = pthread_create(tid, &attr, start_routine, arg);
            if (ret != 0) LOGE("pthread_create failed, errno: %d", ret);
        }
        pthread_attr_destroy(&attr);
    }
    pthread_mutex_unlock(lock);
    return ret;
}

}  // namespace tonedeck

extern "C" int create_task(pthread_mutex_t *lock, void *(*start_routine)(void *), void *arg, int detach_state) {
    pthread_t tid;
    return start_task(lock, start_routine, arg, detach_state, &tid);
}

extern "C" void update_ui_cache(int percent) { relaxed_store(track().cache_percent(), percent); }

extern "C" void kill_task(pthread_t tid) {
    LOGD("kill_task!!!");
    if (tid > 0) store().request_stop();
}

extern "C" void *download_thread_process(void *arg) {
    const std::unique_ptr<DownloadStart> start(static_cast<DownloadStart *>(arg));
    const TrackScope scope(start->track);
    const unsigned generation = start->generation;
    t_on_download_thread = true;
    t_generation = generation;
    LOGD("download_thread_process start");
    // The kill flag was cleared by open before this thread started; clearing
    // it here would lose a close that came in between.
    if (auto held = store().hold(); held.generation_is(generation)) relaxed_store(track().download_tid(), pthread_self());

    t_payloads = store().payloads_of(generation);
    AVPacket *packet = av_packet_alloc();
    if (packet != nullptr) download_loop(generation, packet);
    av_packet_free(&packet);
    t_payloads.reset();
    LOGD("download_thread_process end");
    store().thread_left();
    return nullptr;
}
