// The player session: init, open, close, immediate stop and FFmpeg's log
// routing. The getters are in getters.cpp, the options of an open in
// input_options.cpp, the service's URLs in service_url.cpp, the online test
// and the mix detection in input_kind.cpp.
#include <unistd.h>

#include <cstring>
#include <utility>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/input_url.h"
#include "common/settings.h"
#include "common/url_text.h"
#include "player/player_internal.h"
#include "player/session_lock.h"
#include "player/declared_end.h"
#include "player/mp3_end_trim.h"
#include "player/next_track.h"
#include "player/sample_clock.h"
#include "player/trailing_tags.h"
#include "soundmill/soundmill.h"

using tonedeck::relaxed_load;
using tonedeck::relaxed_store;

namespace tonedeck {

namespace {

// g_ffmpeg_mutex, or init before any thread runs.
bool g_network_up = false;

// Whether a format context exists, for get_duration on any thread; after
// every change of pFormatCtx (g_ffmpeg_mutex, or init).
void note_format_context() { relaxed_store(track().info.has_context, track().format() != nullptr ? 1 : 0); }

// Each open (and init) gets a track of its own, in place of the closed
// one; a pull or a seek still on that one keeps it until it returns.
void new_track() {
    pthread_mutex_lock(&g_ffmpeg_mutex);
    pthread_mutex_lock(&g_decoder_mutex);
    {
        auto held = player().slot().store.hold();
        player().renew();
    }
    pthread_mutex_unlock(&g_decoder_mutex);
    pthread_mutex_unlock(&g_ffmpeg_mutex);
}

AVFormatContext *alloc_format_context() {
    AVFormatContext *ctx = avformat_alloc_context();
    if (ctx != nullptr) ctx->interrupt_callback = mInterruptCB;
    return ctx;
}

}  // namespace

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

void network_up() {
    if (g_network_up) return;
    avformat_network_init();
    g_network_up = true;
}

void network_down() {
    if (!g_network_up) return;
    avformat_network_deinit();
    g_network_up = false;
}

}  // namespace tonedeck

using namespace tonedeck;

// Besides stop_immediately, a close gives up the closed input's blocking I/O,
// so that it never waits for a stalled server; and a close (or an init) that
// waits for the session ends the network I/O of the open that holds it.
extern "C" int my_interrupt_callback(void *opaque) {
    // A next track's input answers only to its own cancel and to a stop
    // until it is adopted.
    if (const auto *next = static_cast<const NextInputStop *>(opaque); next != nullptr) {
        if (next->cancelled.load()) return 1;
        if (!next->adopted.load()) return relaxed_load(g_force_exit);
    }
    return relaxed_load(g_force_exit) || relaxed_load(track().io_abort) ||
           (relaxed_load(track().over_network) && session_close_waiting());
}

extern "C" void my_log_callback(void *context, int level, const char *fmt, va_list args) {
    (void)context;
    if (level != AV_LOG_ERROR) return;
    __android_log_vprint(ANDROID_LOG_ERROR, "FFmpeg", fmt, args);
}

int tonedeck::init_locked() {
    session_changed();
    // An app that starts the next track without closing this one: the open
    // input is closed as closeAudioPlayer would, not leaked.
    if (open_state() != OPEN_STATE_CLOSED) {
        LOGW("init_audioplayer: an input is still open, closing it first");
        close_locked();
    }
    // Nothing of the closed track (its I/O given up) reaches the next.
    new_track();
    const TrackScope scope(player().current());
    relaxed_store(g_force_exit, 0);
    network_up();
    av_log_set_callback(my_log_callback);
    install_read_yield();
    install_title_listener();

    // A context that no input was opened on is replaced, not leaked.
    if (track().format() != nullptr && open_state() == OPEN_STATE_CLOSED) avformat_free_context(track().format());
    track().format() = alloc_format_context();
    note_format_context();
    if (track().format() == nullptr) {
        LOGE("pFormatCtx alloc failed no more mem");
        return INIT_ERR_NO_MEMORY;
    }

    if (track().frame() != nullptr) {
        av_frame_unref(track().frame());
    } else {
        track().frame() = av_frame_alloc();
        if (track().frame() == nullptr) {
            LOGE("decoded_frame alloc failed no more mem");
            return INIT_ERR_NO_MEMORY;
        }
    }
    LOGD("init_audioplayer end");
    return INIT_OK;
}

// What the getters report, cleared before anything they describe is freed.
// g_ffmpeg_mutex held.
static void clear_info() {
    relaxed_store(track().info.has_decoder, 0);
    relaxed_store(track().info.sample_rate, 0);
    relaxed_store(track().info.channels, 0);
    relaxed_store(track().info.duration_us, int64_t{0});
    relaxed_store(track().info.codec_id, 0);
    relaxed_store(track().info.over_network, 0);
    relaxed_store(track().info.endless, 0);
    relaxed_store(track().info.origin_sample, int64_t{AV_NOPTS_VALUE});
}

// The decoder and its PCM state; g_ffmpeg_mutex held.
static void free_decoder() {
    clear_info();
    sample_clock().stop();
    pthread_mutex_lock(&g_decoder_mutex);
    pcm_release();
    if (track().codec() != nullptr) avcodec_free_context(&track().codec());
    track().decoder() = nullptr;
    pthread_mutex_unlock(&g_decoder_mutex);
}

static int open_failed(int code) {
    network_down();
    free_decoder();
    if (open_state() != OPEN_STATE_CLOSED && track().format() != nullptr) sm_close_input(&track().format());
    note_format_context();
    // A small resource may have been read whole while it was probed, and the
    // media layer then keeps its cache file; but a track that cannot be
    // opened is no download, and leaves nothing at the cache path.
    if (track().auto_download() == 1 && sm_saved_file_complete() && unlink(track().cache_path.c_str()) == 0)
        LOGW("open failed, cache file removed: %s", track().cache_path.c_str());
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    set_open_state(OPEN_STATE_CLOSED);
    return code;
}

namespace {

// The PCM state of the track's opened decoder. g_ffmpeg_mutex and
// g_decoder_mutex held.
int prepare_decoder() {
    track().float_samples() = track().codec()->codec_id == AV_CODEC_ID_AMR_NB ? 1 : 0;
    if (pcm_prepare() < 0) {
        LOGE("avcodec open failed");
        return OPEN_ERR_CODEC_OPEN;
    }
    return OPEN_OK;
}

// Opens the input through the media layer and starts saving it when asked.
// g_ffmpeg_mutex held. OPEN_OK or the code for the failure path.
int open_media(const char *path, int auto_download) {
    // A failed open or a close frees the context; the next open gets a new
    // one that still answers stop_immediately.
    if (track().format() == nullptr) track().format() = alloc_format_context();
    note_format_context();
    if (track().format() == nullptr) {
        LOGE("pFormatCtx alloc failed no more mem");
        return OPEN_ERR_INPUT;
    }
    AVDictionary *options = nullptr;
    int ret = input_options(path, &options);
    if (ret == 0) ret = sm_open_input(&track().format(), path, &options);
    av_dict_free(&options);
    note_format_context();
    if (ret < 0) {
        set_open_state(OPEN_STATE_CLOSED);
        LOGE("open file failed or force exit");
        LOGE("open %s: %s", url_for_log(path).c_str(), av_error_text(ret).c_str());
        return OPEN_ERR_INPUT;
    }
    relaxed_store(track().can_move, sm_input_can_move());
    tune_demuxer(track().format());
    note_endless(path);
    if (auto_download == 1 && audio_type() == AUDIO_TYPE_ONLINE && relaxed_load(track().endless)) {
        // It would grow for as long as it plays, and never be whole.
        LOGI("auto download of %s: the stream has no end, so no cache file is kept", url_for_log(path).c_str());
    } else if (auto_download == 1 && audio_type() == AUDIO_TYPE_ONLINE) {
        LOGD("auto download online file");
        track().auto_download() = 1;
        ffopen_save_http_file(track().cache_path.c_str());
    } else if (audio_type() == AUDIO_TYPE_ONLINE) {
        // Without a cache file the bytes are kept all the same, where a
        // move may need them again.
        sm_keep_input_bytes(payload::store_directory().c_str());
    }
    set_open_state(OPEN_STATE_OPENED);
    return OPEN_OK;
}

// Probes the input and selects its first audio stream. g_ffmpeg_mutex held.
AVStream *find_audio_stream(int *code) {
    int ret = avformat_find_stream_info(track().format(), nullptr);
    if (ret < 0) {
        LOGE("stream info error: %d", ret);
        LOGE("stream info: %s", av_error_text(ret).c_str());
        *code = OPEN_ERR_STREAM_INFO;
        return nullptr;
    }
    for (unsigned i = 0; i < track().format()->nb_streams; i++) {
        if (track().format()->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            track().stream_index = track().format()->streams[i]->index;
            return track().format()->streams[i];
        }
    }
    LOGE("no audio stream");
    *code = OPEN_ERR_NO_AUDIO;
    return nullptr;
}

// The decoder of the track, opened, with the PCM state ready. g_ffmpeg_mutex
// and g_decoder_mutex held.
int open_decoder(const AVStream *stream) {
    const int code = open_codec(stream, &track().codec(), &track().decoder());
    if (code != OPEN_OK) return code;
    return prepare_decoder();
}

// What the getters report of the open input. FFmpeg's "no value" for an
// unknown duration is 0 to the caller ("unknown"), as a seek reads it too.
void publish_info(const AVStream *stream) {
    relaxed_store(track().info.origin_sample, int64_t{AV_NOPTS_VALUE});
    relaxed_store(track().info.codec_id, static_cast<int>(stream->codecpar->codec_id));
    const int64_t duration = track().format()->duration == AV_NOPTS_VALUE ? 0 : track().format()->duration;
    relaxed_store(track().info.duration_us, duration < 0 ? 0 : duration);
    relaxed_store(track().info.sample_rate, track().codec()->sample_rate);
    relaxed_store(track().info.channels, track().codec()->ch_layout.nb_channels);
    relaxed_store(track().info.has_decoder, 1);
}

void log_stream_facts(const AVStream *stream) {
    LOGI("audio stream %d", stream->index);
    LOGI("Audio channel is %d", track().codec()->ch_layout.nb_channels);
    LOGI("Audio sample_rate is %d", track().codec()->sample_rate);
    LOGI("Audio sample_fmt is %d", track().codec()->sample_fmt);
    LOGI("file whole duration is %lld", static_cast<long long>(track().format()->duration));
}

// Where the input's payloads will be: read back from the input's own file
// (a local file, or the cache file of an auto download), else in the store
// file of the directory the setting names. g_ffmpeg_mutex held.
std::shared_ptr<payload::Payloads> input_payloads(const char *path) {
    auto payloads = std::make_shared<payload::Payloads>(payload::store_directory());
    if (relaxed_load(track().over_network) == 0) {
        const char *file = std::strncmp(path, "file:", 5) == 0 ? path + 5 : path;
        payloads->set_origin(payload::OriginFile::open_local(file));
    } else {
        // The cache file of an auto download, or the file the bytes are kept
        // in without one; none, and the payloads go to the store file.
        const int saved_fd = sm_open_saved_file();
        const std::string name = track().auto_download() == 1 ? track().cache_path : payload::store_directory();
        payloads->set_origin(payload::OriginFile::adopt_growing(saved_fd, name));
    }
    return payloads;
}

// An empty queue and the download thread of this open. g_ffmpeg_mutex held.
// OPEN_OK or OPEN_ERR_THREAD.
int start_download(unsigned generation, const char *path) {
    const int64_t size_bytes = avio_size(track().format()->pb);
    relaxed_store(track().file_bytes(), size_bytes);
    LOGI("file whole size is %lld", static_cast<long long>(size_bytes));

    try {
        store().reset(input_payloads(path));
    } catch (const std::bad_alloc &) {
        store().reset();
    }
    auto *start = new (std::nothrow) DownloadStart{generation, player().current()};
    if (start == nullptr) {
        store().release();
        return OPEN_ERR_THREAD;
    }
    store().thread_started();
    int ret = start_task(store().mutex(), download_thread_process, start, PTHREAD_CREATE_JOINABLE,
                         &track().demux_thread);
    if (ret == 0) {
        track().demux_joinable = true;
        return OPEN_OK;
    }
    delete start;
    store().thread_left();
    LOGE("create_task failed!!");
    LOGE("download thread: %s", std::strerror(ret));
    store().release();
    return OPEN_ERR_THREAD;
}

// Whatever an earlier input left behind never reaches this one: a stale
// download thread sees a new generation and stops. g_ffmpeg_mutex held.
unsigned next_generation() { return store().begin_input(); }

}  // namespace

// An open that waits for a next track's open gives up as its own I/O would.
static bool adoption_given_up() { return session_close_waiting() || relaxed_load(g_force_exit) != 0; }

// A close or an init waits for the session, and this open is of the network
// kind that it would wait for (its I/O has given up by now): it stops here.
// g_ffmpeg_mutex held.
static bool given_up_for_a_close() {
    if (!relaxed_load(track().over_network) || !session_close_waiting()) return false;
    LOGW("openInput given up: the player is being closed");
    return true;
}

int tonedeck::open_locked(const char *path, int auto_download) {
    LOGD("start openInput");
    // One input at a time: opening over an open one would pull its contexts
    // away from under its download thread. The open track plays on.
    if (open_state() != OPEN_STATE_CLOSED) {
        LOGE("openInput refused: an input is already open, close it first");
        return OPEN_ERR_INPUT;
    }
    session_changed();
    new_track();
    const TrackScope scope(player().current());

    relaxed_store(track().position_s(), 0.0);
    relaxed_store(track().cache_percent(), 0);
    set_open_state(OPEN_STATE_CLOSED);
    store().forget_end();
    if (path == nullptr) return OPEN_ERR_NO_DECODER;

    pthread_mutex_lock(&g_ffmpeg_mutex);
    track().auto_download() = 0;
    const unsigned generation = next_generation();
    // Before the input is there to seek in: a seek made while this open goes
    // on asks for a move that the download thread serves once it starts.
    reset_moves();
    relaxed_store(track().io_abort, 0);
    relaxed_store(track().over_network, is_network_url(path) ? 1 : 0);
    relaxed_store(track().info.over_network, relaxed_load(track().over_network));
    set_audio_type(static_cast<AudioType>(get_audio_type(path)));
    pr_mix(path);
    network_up();

    {
        std::lock_guard<std::mutex> lock(g_cache_path_mutex);
        track().cache_path = g_cache_path;
    }
    forget_titles();
    forget_tags();
    NextTrackParts next;
    const bool adopted = adopt_next_track(path, auto_download, track().cache_path, adoption_given_up, &next);
    const AVStream *stream = nullptr;
    int code = OPEN_OK;
    if (adopted) {
        code = adopt_next_media(next, auto_download, &stream);
        if (code != OPEN_OK) return open_failed(code);
    } else {
        code = open_media(path, auto_download);
        if (given_up_for_a_close()) return open_failed(OPEN_ERR_INPUT);
        if (code != OPEN_OK) return open_failed(code);
        stream = find_audio_stream(&code);
        if (given_up_for_a_close()) return open_failed(OPEN_ERR_INPUT);
        // A stop during the probe left its last frame cut where the read stopped.
        if (stream != nullptr && sm_read_interrupted(track().format()) != 0) {
            LOGW("openInput given up: its probe was stopped");
            return open_failed(OPEN_ERR_INPUT);
        }
        if (stream == nullptr) return open_failed(code);
    }
    note_station(sm_station_name(track().format()), sm_station_genre(track().format()));
    note_tags(track().format(), stream);
    // A stream with no end tells its first title as it tells the next
    // (a chained Ogg's first link's comments).
    if (relaxed_load(track().endless))
        if (const AVDictionaryEntry *t = av_dict_get(stream->metadata, "title", nullptr, 0); t != nullptr)
            note_title(t->value);
    const auto declared_end = declared_end_sample(track().format(), stream, stream->codecpar->sample_rate);
    pthread_mutex_lock(&g_decoder_mutex);
    if (adopted) {
        track().codec() = std::exchange(next.codec, nullptr);
        track().decoder() = next.decoder;
        code = prepare_decoder();
    } else {
        code = open_decoder(stream);
    }
    track().pcm.end_sample = declared_end.value_or(AV_NOPTS_VALUE);
    pthread_mutex_unlock(&g_decoder_mutex);
    if (code != OPEN_OK) return open_failed(code);
    log_stream_facts(stream);
    publish_info(stream);
    // In the stream's samples, which the rate just published tells.
    if (relaxed_load(track().endless)) start_window();
    sample_clock().start(track().format(), stream, stream->codecpar->sample_rate);
    trailing_tags().start(stream->codecpar->codec_id);
    const Mp3EndTrim trim = find_mp3_end_trim(track().format(), stream, relaxed_load(track().over_network) == 0);
    if (trim.frames > 0) sample_clock().discard_at_end(trim.frames - 1, trim.discard_samples);
    if (declared_end) sample_clock().end_at(*declared_end);
    code = start_download(generation, path);
    if (code != OPEN_OK) return open_failed(code);

    relaxed_store(track().first_read(), 1);
    // Before the lock goes: a close that gets it (from the download thread's
    // completion callback, say) must see a thread to stop.
    set_open_state(OPEN_STATE_THREAD_STARTED);
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    LOGD("start openInput end");
    return OPEN_OK;
}

int tonedeck::close_locked() {
    const TrackScope scope(player().current());
    LOGD("close_audioplayer");
    session_changed();
    // A stop request and a join: the thread's read in progress gives up, and
    // from then on nothing but this close touches the track's demuxers.
    const OpenState state = open_state();
    if (state == OPEN_STATE_THREAD_STARTED) {
        stop_download_thread();
        join_download_thread();
    }
    forget_tags();
    pthread_mutex_lock(&g_ffmpeg_mutex);
    if (track().auto_download() == 1) ffclose_save_http_file();
    network_down();
    free_decoder();
    if (state != OPEN_STATE_CLOSED) {
        // The second demuxer reads through the first one's input.
        reset_moves();
        if (track().format() != nullptr) sm_close_input(&track().format());
        note_format_context();
        if (state == OPEN_STATE_THREAD_STARTED) {
            LOGD("release queue");
            store().release();
        }
    }
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    set_open_state(OPEN_STATE_CLOSED);
    LOGD("close_audioplayer end");
    return CLOSE_OK;
}

extern "C" void stop_immediately(void) {
    relaxed_store(g_force_exit, 1);
    sm_wake_reads();
}
