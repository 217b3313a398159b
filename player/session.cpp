// The player session: init, open (with the online test and mix detection),
// close, immediate stop, FFmpeg's log routing and the property getters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/url_text.h"
#include "player/player_internal.h"
#include "player/sample_clock.h"
#include "player/trailing_tags.h"
#include "soundmill/soundmill.h"

using tonedeck::relaxed_load;
using tonedeck::relaxed_store;

namespace tonedeck {

namespace {

std::string setting(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// g_ffmpeg_mutex, or init before any thread runs.
bool g_network_up = false;

bool is_https(const char *path) { return std::strncmp(path, "https://", 8) == 0; }

bool is_http(const char *path) { return std::strncmp(path, "http://", 7) == 0 || is_https(path); }

// Host names compare without case and without the root's trailing dot; an
// IPv6 address may be written with or without its brackets.
std::string normalise_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ip_address(const std::string &host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The host is taken apart as FFmpeg's http protocol takes it apart before it
// connects (userinfo up to the last '@' before the path, brackets around an
// IPv6 address, the port cut off), so that the host judged here is the one
// the connection and the certificate check go to. Nothing past the host (a
// path or query naming the domain) counts.
bool is_service_url(const char *url) {
    if (!is_http(url)) return false;
    // http.c splits into a buffer of this size; a longer host is not one
    // the service has.
    char host[1024] = {0};
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
    if (std::strlen(host) + 1 >= sizeof host) return false;
    const std::string name = normalise_host(host);
    // ".lurok.fm" in the setting means the same as "lurok.fm".
    std::string_view setting_value = service_domain();
    while (!setting_value.empty() && setting_value.front() == '.') setting_value.remove_prefix(1);
    const std::string domain = normalise_host(setting_value);
    if (name.empty() || domain.empty()) return false;
    if (name == domain) return true;
    // An address has no subdomains: "1.127.0.0.1" is some name, not 127.0.0.1.
    if (is_ip_address(domain)) return false;
    return name.size() > domain.size() + 1 && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

// The PEM bundle of the authorities an https server's certificate must chain
// to. Read at every open, so that an app can set it before its first track.
std::string ca_file() { return setting("TONEDECK_CA_FILE", "/etc/ssl/certs/ca-certificates.crt"); }

// FFmpeg's GnuTLS layer only logs a bundle it cannot load and goes on with no
// authority at all; checking first names the path and sends nothing. 0, or
// the AVERROR that fails the open.
int check_ca_bundle(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LOGE("CA bundle %s cannot be read: %s", path.c_str(), std::strerror(err));
        return AVERROR(err);
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        LOGE("CA bundle %s is not a file", path.c_str());
        return AVERROR(EINVAL);
    }
    static constexpr std::string_view kMarker = "-----BEGIN CERTIFICATE-----";
    std::string window;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            LOGE("CA bundle %s cannot be read: %s", path.c_str(), std::strerror(err));
            return AVERROR(err);
        }
        if (n == 0) break;
        window.append(buf, static_cast<size_t>(n));
        if (window.find(kMarker) != std::string::npos) {
            close(fd);
            return 0;
        }
        // Keep what could be the start of a marker cut by the read.
        window.erase(0, window.size() - std::min(window.size(), kMarker.size() - 1));
    }
    close(fd);
    LOGE("CA bundle %s holds no PEM certificate", path.c_str());
    return AVERROR_INVALIDDATA;
}

// Whether a format context exists, for get_duration on any thread; after
// every change of pFormatCtx (g_ffmpeg_mutex, or init).
void note_format_context() { relaxed_store(g_info.has_context, pFormatCtx != nullptr ? 1 : 0); }

AVFormatContext *alloc_format_context() {
    AVFormatContext *ctx = avformat_alloc_context();
    if (ctx != nullptr) ctx->interrupt_callback = mInterruptCB;
    return ctx;
}

}  // namespace

const std::string &service_domain() {
    static const std::string value = setting("TONEDECK_SERVICE_DOMAIN", "lurok.fm");
    return value;
}

const std::string &referer_host() {
    static const std::string value = setting("TONEDECK_REFERER_HOST", "http://www.lurok.fm");
    return value;
}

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

void lock_ffmpeg() {
    g_ffmpeg_waiters.fetch_add(1);
    pthread_mutex_lock(&g_ffmpeg_mutex);
    g_ffmpeg_waiters.fetch_sub(1);
}

}  // namespace tonedeck

using namespace tonedeck;

// Besides stop_immediately, a close gives up the closed input's blocking I/O,
// so that it never waits for a stalled server.
extern "C" int my_interrupt_callback(void *) { return relaxed_load(g_force_exit) || relaxed_load(g_io_abort); }

extern "C" void my_log_callback(void *, int level, const char *fmt, va_list args) {
    if (level != AV_LOG_ERROR) return;
    __android_log_vprint(ANDROID_LOG_ERROR, "FFmpeg", fmt, args);
}

extern "C" int init_audioplayer(void) {
    // An app that starts the next track without closing this one: the open
    // input is closed as closeAudioPlayer would, not leaked.
    if (relaxed_load(g_open_state) != 0) {
        LOGW("init_audioplayer: an input is still open, closing it first");
        close_audioplayer();
    }
    // A session that died holding a lock (the crash handler frees them
    // blindly, but a crash elsewhere may not) must not block this one. The
    // locks are made anew, but only once no download thread of an earlier
    // input is still inside its body, so no thread can own them.
    for (int i = 0; i < 200 && store().threads() > 0; i++) usleep(5000);
    if (store().threads() == 0) {
        pthread_mutex_init(&g_ffmpeg_mutex, nullptr);
        pthread_mutex_init(&g_decoder_mutex, nullptr);
        store().remake_lock();
    } else {
        LOGW("init_audioplayer: a download thread is still running, locks kept");
    }

    relaxed_store(g_force_exit, 0);
    network_up();
    av_log_set_callback(my_log_callback);

    // A context that no input was opened on is replaced, not leaked.
    if (pFormatCtx != nullptr && relaxed_load(g_open_state) == 0) avformat_free_context(pFormatCtx);
    pFormatCtx = alloc_format_context();
    note_format_context();
    if (pFormatCtx == nullptr) {
        LOGE("pFormatCtx alloc failed no more mem");
        return INIT_ERR_NO_MEMORY;
    }

    if (decoded_frame != nullptr) {
        av_frame_unref(decoded_frame);
    } else {
        decoded_frame = av_frame_alloc();
        if (decoded_frame == nullptr) {
            LOGE("decoded_frame alloc failed no more mem");
            return INIT_ERR_NO_MEMORY;
        }
    }
    LOGD("init_audioplayer end");
    return 1;
}

extern "C" int get_audio_type(const char *path) {
    if (is_service_url(path)) {
        LOGI("online audio");
        return 1;
    }
    LOGI("offline audio");
    return 2;
}

extern "C" int pr_mix(const char *path) {
    // A URL is no file to look into, and nothing online is mixed.
    if (g_audio_type == 1 || is_http(path)) {
        LOGI("not mix audio");
        av_codec_set_mix_audio(0);
        return 1;
    }
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        LOGE("Could not open pr_mix mp3");
        // The switch must not keep the previous input's value.
        av_codec_set_mix_audio(0);
        return -3;
    }
    unsigned char tag[4] = {0, 0, 0, 0};
    if (std::fseek(f, -4, SEEK_END) == 0) {
        size_t n = std::fread(tag, 1, sizeof tag, f);
        if (n < sizeof tag) std::memset(tag + n, 0, sizeof tag - n);
    }
    if (std::memcmp(tag, "OOXX", 4) == 0) {
        LOGI("is mix audio");
        av_codec_set_mix_audio(1);
    } else {
        LOGI("not mix audio");
        av_codec_set_mix_audio(0);
    }
    std::fclose(f);
    return 1;
}

// The failure path of open; g_ffmpeg_mutex held, released here.
static void clear_info() {
    relaxed_store(g_info.has_decoder, 0);
    relaxed_store(g_info.sample_rate, 0);
    relaxed_store(g_info.channels, 0);
    relaxed_store(g_info.duration_us, int64_t{0});
    relaxed_store(g_info.codec_id, 0);
    relaxed_store(g_info.origin_sample, int64_t{AV_NOPTS_VALUE});
}

// The decoder and its PCM state; g_ffmpeg_mutex held.
static void free_decoder() {
    clear_info();
    sample_clock().stop();
    pthread_mutex_lock(&g_decoder_mutex);
    pcm_release();
    if (pCodecCtx != nullptr) avcodec_free_context(&pCodecCtx);
    pCodec = nullptr;
    pthread_mutex_unlock(&g_decoder_mutex);
}

static int open_failed(int code) {
    network_down();
    free_decoder();
    if (relaxed_load(g_open_state) != 0 && pFormatCtx != nullptr) sm_close_input(&pFormatCtx);
    note_format_context();
    // A small resource may have been read whole while it was probed, and the
    // media layer then keeps its cache file; but a track that cannot be
    // opened is no download, and leaves nothing at the cache path.
    if (g_auto_download == 1 && sm_saved_file_complete() && unlink(g_cache_path) == 0)
        LOGW("open failed, cache file removed: %s", g_cache_path);
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    relaxed_store(g_open_state, 0);
    return code;
}

namespace {

// The options every request of the input carries: the service's headers and,
// for HTTP, how a cut or a silent server is handled and how TLS is checked.
// 0, or the AVERROR that fails the open.
int input_options(const char *path, AVDictionary **options) {
    // FFmpeg 5's http protocol knows the option only as "user_agent"; under
    // the old name it is ignored and every request goes out as "Lavf/...".
    av_dict_set(options, "user_agent", "lurok mobile", AV_DICT_IGNORE_SUFFIX);
    av_dict_set(options, "referer", (referer_host() + "/mobile").c_str(), AV_DICT_IGNORE_SUFFIX);
    if (!is_http(path)) return 0;
    // Resume a cut with a range request, but never restart a stream
    // without ranges from its start (that loops the track), and never
    // let a silent server hold the download thread for ever.
    av_dict_set(options, "reconnect", "1", 0);
    av_dict_set(options, "reconnect_on_network_error", "1", 0);
    av_dict_set(options, "reconnect_delay_max", "2", 0);
    av_dict_set(options, "rw_timeout", "15000000", 0);
    // The track's own bytes: a compressed body would not match the announced
    // size and offsets that saving and resuming go by.
    av_dict_set(options, "headers", "Accept-Encoding: identity\r\n", 0);
    // FFmpeg's TLS trusts any peer unless told otherwise. The http protocol
    // hands these to every connection it makes for the input (the ranges,
    // the reconnects, and a redirect of a plain URL to https), and checks the
    // certificate's chain, dates and host name before the request goes out.
    const std::string bundle = ca_file();
    av_dict_set(options, "tls_verify", "1", 0);
    av_dict_set(options, "ca_file", bundle.c_str(), 0);
    return is_https(path) ? check_ca_bundle(bundle) : 0;
}

// Opens the input through the media layer and starts saving it when asked.
// g_ffmpeg_mutex held. OPEN_OK or the code for the failure path.
int open_media(const char *path, int auto_download) {
    // A failed open or a close frees the context; the next open gets a new
    // one that still answers stop_immediately.
    if (pFormatCtx == nullptr) pFormatCtx = alloc_format_context();
    note_format_context();
    if (pFormatCtx == nullptr) {
        LOGE("pFormatCtx alloc failed no more mem");
        return OPEN_ERR_INPUT;
    }
    AVDictionary *options = nullptr;
    int ret = input_options(path, &options);
    if (ret == 0) ret = sm_open_input(&pFormatCtx, path, &options);
    av_dict_free(&options);
    note_format_context();
    if (ret < 0) {
        relaxed_store(g_open_state, 0);
        LOGE("open file failed or force exit");
        LOGE("open %s: %s", url_for_log(path).c_str(), av_error_text(ret).c_str());
        return OPEN_ERR_INPUT;
    }
    if (auto_download == 1 && g_audio_type == 1) {
        LOGD("auto download online file");
        g_auto_download = 1;
        ffopen_save_http_file(g_cache_path);
    }
    relaxed_store(g_open_state, 1);
    return OPEN_OK;
}

// Probes the input and selects its first audio stream. g_ffmpeg_mutex held.
AVStream *find_audio_stream(int *code) {
    int ret = avformat_find_stream_info(pFormatCtx, nullptr);
    if (ret < 0) {
        LOGE("stream info error: %d", ret);
        LOGE("stream info: %s", av_error_text(ret).c_str());
        *code = OPEN_ERR_STREAM_INFO;
        return nullptr;
    }
    for (unsigned i = 0; i < pFormatCtx->nb_streams; i++) {
        if (pFormatCtx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            g_audio_stream_index = pFormatCtx->streams[i]->index;
            return pFormatCtx->streams[i];
        }
    }
    LOGE("no audio stream");
    *code = OPEN_ERR_NO_AUDIO;
    return nullptr;
}

// A codec context of our own from the stream's parameters, opened, with the
// PCM state ready. g_ffmpeg_mutex and g_decoder_mutex held.
int open_decoder(const AVStream *stream) {
    pCodecCtx = avcodec_alloc_context3(nullptr);
    if (pCodecCtx == nullptr || avcodec_parameters_to_context(pCodecCtx, stream->codecpar) < 0) {
        LOGE("avcodec open failed");
        return OPEN_ERR_CODEC_OPEN;
    }
    // The queue's packets carry the samples they start at (sample_clock.h),
    // and so do the frames decoded from them.
    const int rate = stream->codecpar->sample_rate;
    pCodecCtx->pkt_timebase = rate > 0 ? AVRational{1, rate} : stream->time_base;
    LOGI("codec_id = %d", pCodecCtx->codec_id);
    g_float_samples = pCodecCtx->codec_id == AV_CODEC_ID_AMR_NB ? 1 : 0;

    pCodec = avcodec_find_decoder(pCodecCtx->codec_id);
    if (pCodec == nullptr) {
        LOGE("error , pCodec is null & codec_id is %d", pCodecCtx->codec_id);
        return OPEN_ERR_NO_DECODER;
    }
    LOGI("pCodec is %s", pCodec->name);

    // One thread: the playback thread decodes a packet at a time, and frame
    // threading would only add latency and memory.
    pCodecCtx->thread_count = 1;
    int ret = avcodec_open2(pCodecCtx, pCodec, nullptr);
    if (ret < 0) {
        LOGE("avcodec open failed");
        LOGE("avcodec open: %s", av_error_text(ret).c_str());
        return OPEN_ERR_CODEC_OPEN;
    }
    if (pcm_prepare() < 0) {
        LOGE("avcodec open failed");
        return OPEN_ERR_CODEC_OPEN;
    }
    return OPEN_OK;
}

// What the getters report of the open input. FFmpeg's "no value" for an
// unknown duration is 0 to the caller ("unknown"), as a seek reads it too.
void publish_info(const AVStream *stream) {
    relaxed_store(g_info.origin_sample, int64_t{AV_NOPTS_VALUE});
    relaxed_store(g_info.codec_id, static_cast<int>(stream->codecpar->codec_id));
    const int64_t duration = pFormatCtx->duration == AV_NOPTS_VALUE ? 0 : pFormatCtx->duration;
    relaxed_store(g_info.duration_us, duration < 0 ? 0 : duration);
    relaxed_store(g_info.sample_rate, pCodecCtx->sample_rate);
    relaxed_store(g_info.channels, pCodecCtx->ch_layout.nb_channels);
    relaxed_store(g_info.has_decoder, 1);
}

void log_stream_facts(const AVStream *stream) {
    LOGI("audio stream %d", stream->index);
    LOGI("Audio channel is %d", pCodecCtx->ch_layout.nb_channels);
    LOGI("Audio sample_rate is %d", pCodecCtx->sample_rate);
    LOGI("Audio sample_fmt is %d", pCodecCtx->sample_fmt);
    LOGI("file whole duration is %lld", static_cast<long long>(pFormatCtx->duration));
}

// An empty queue and the download thread of this open. g_ffmpeg_mutex held.
int start_download(unsigned generation) {
    const int64_t size_bytes = avio_size(pFormatCtx->pb);
    relaxed_store(g_file_size, size_bytes);
    LOGI("file whole size is %lld", static_cast<long long>(size_bytes));

    store().reset();
    store().thread_started();
    int ret = create_task(store().mutex(), download_thread_process,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(generation)), PTHREAD_CREATE_DETACHED);
    if (ret != 0) {
        store().thread_left();
        LOGE("create_task failed!!");
        store().release();
    }
    return ret;
}

// Whatever an earlier input left behind never reaches this one: a stale
// download thread sees a new generation and stops. g_ffmpeg_mutex held.
unsigned next_generation() { return store().begin_input(); }

}  // namespace

extern "C" int open_input(const char *path, int auto_download) {
    LOGD("start openInput");
    // One input at a time: opening over an open one would pull its contexts
    // away from under its download thread. The open track plays on.
    if (relaxed_load(g_open_state) != 0) {
        LOGE("openInput refused: an input is already open, close it first");
        return OPEN_ERR_INPUT;
    }

    relaxed_store(g_cur_pos, 0.0);
    relaxed_store(g_cache_pct, 0);
    relaxed_store(g_open_state, 0);
    store().forget_end();
    g_auto_download = 0;
    if (path == nullptr) return OPEN_ERR_NO_DECODER;

    lock_ffmpeg();
    const unsigned generation = next_generation();
    relaxed_store(g_io_abort, 0);
    relaxed_store(g_input_over_network, is_http(path) || std::strstr(path, "://") != nullptr ? 1 : 0);
    relaxed_store(g_audio_type, get_audio_type(path));
    pr_mix(path);
    network_up();

    int code = open_media(path, auto_download);
    if (code != OPEN_OK) return open_failed(code);
    const AVStream *stream = find_audio_stream(&code);
    if (stream == nullptr) return open_failed(code);
    pthread_mutex_lock(&g_decoder_mutex);
    code = open_decoder(stream);
    pthread_mutex_unlock(&g_decoder_mutex);
    if (code != OPEN_OK) return open_failed(code);
    log_stream_facts(stream);
    publish_info(stream);
    sample_clock().start(pFormatCtx, stream, stream->codecpar->sample_rate);
    trailing_tags().start(stream->codecpar->codec_id);
    code = start_download(generation);
    if (code != 0) return open_failed(code);

    relaxed_store(g_first_read, 1);
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    LOGD("start openInput end");
    relaxed_store(g_open_state, 2);
    return OPEN_OK;
}

namespace {

// Asks the download thread of the open input to stop, and makes its blocking
// read give up. The new generation stops it whatever it has seen, also when
// it has not recorded its id yet.
void stop_download_thread() {
    g_kill_hook(relaxed_load(g_download_tid));
    store().retire_input();
    relaxed_store(g_io_abort, 1);
}

// Waits until no download thread is inside its body, at most as long as a
// close has ever waited for one. Not on the download thread itself (a
// listener that closes the player from its callback), which cannot wait for
// its own end; it touches nothing of the input once the callback returns.
void wait_download_thread_left() {
    if (on_download_thread()) return;
    constexpr int64_t kLimitUs = 100000;
    if (!store().wait_threads_gone(kLimitUs)) LOGW("close: the download thread is still running; its generation keeps it off");
}

}  // namespace

extern "C" int close_audioplayer(void) {
    LOGD("close_audioplayer");
    const bool had_thread = relaxed_load(g_open_state) == 2;
    if (had_thread) {
        stop_download_thread();
        wait_download_thread_left();
    }
    lock_ffmpeg();
    if (g_auto_download == 1) ffclose_save_http_file();
    network_down();
    free_decoder();
    if (relaxed_load(g_open_state) != 0) {
        if (pFormatCtx != nullptr) sm_close_input(&pFormatCtx);
        note_format_context();
        if (had_thread) {
            LOGD("release queue");
            store().release();
        }
    }
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    relaxed_store(g_open_state, 0);
    LOGD("close_audioplayer end");
    return 1;
}

extern "C" void stop_immediately(void) { relaxed_store(g_force_exit, 1); }

// The getters read single words that open sets once the input is open and
// close clears before it frees anything, so a getter on another thread never
// reads a context that is being freed.
extern "C" int64_t get_duration(void) {
    if (!relaxed_load(g_info.has_context)) {
        LOGE("decoder not initialed");
        return -1;
    }
    return relaxed_load(g_info.duration_us);
}

extern "C" double get_current_position(void) { return relaxed_load(g_cur_pos); }

extern "C" int is_download_over(void) { return store().ended() ? 1 : 0; }

extern "C" int get_cache_percent(void) { return relaxed_load(g_audio_type) == 2 ? 100 : relaxed_load(g_cache_pct); }

extern "C" int get_channel(void) { return relaxed_load(g_info.has_decoder) ? relaxed_load(g_info.channels) : -1; }

extern "C" int get_samplerate(void) { return relaxed_load(g_info.has_decoder) ? relaxed_load(g_info.sample_rate) : -1; }

// 8 for unsigned 8-bit, 16 for signed 16-bit (packed or planar), otherwise
// the sample-format number itself.
static int map_sample_format(int fmt) {
    switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return 8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return 16;
    default: return fmt;
    }
}

extern "C" int get_audioformat(void) {
    if (!relaxed_load(g_info.has_decoder)) return -1;
    // What get_audio_buf delivers, not what the decoder produces: every
    // stream reaches the caller as signed 16-bit.
    return map_sample_format(AV_SAMPLE_FMT_S16);
}

extern "C" void set_auto_download_cache_path(const char *path, int length) {
    if (path == nullptr || length < 0 || length >= CACHE_PATH_BYTES) {
        LOGW("auto download cache path of %d bytes refused (at most %d)", length, CACHE_PATH_BYTES - 1);
        return;
    }
    std::memset(g_cache_path, 0, sizeof g_cache_path);
    std::memcpy(g_cache_path, path, static_cast<size_t>(length));
}
