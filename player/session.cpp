// The player session: init, open (with the online test and mix detection),
// close, immediate stop, FFmpeg's log routing and the property getters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "player/player_internal.h"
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

// Download threads still inside their body; a stale one may outlive close by
// a few milliseconds. Atomic, no lock.
std::atomic<int> g_download_threads{0};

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

void download_thread_enter() { g_download_threads.fetch_add(1); }
void download_thread_leave() { g_download_threads.fetch_sub(1); }

}  // namespace tonedeck

using namespace tonedeck;

extern "C" int my_interrupt_callback(void *) { return relaxed_load(g_force_exit); }

extern "C" void my_log_callback(void *, int level, const char *fmt, va_list args) {
    if (level != AV_LOG_ERROR) return;
    __android_log_vprint(ANDROID_LOG_ERROR, "FFmpeg", fmt, args);
}

extern "C" int init_audioplayer(void) {
    // A session that died holding a lock (the crash handler frees them
    // blindly, but a crash elsewhere may not) must not block this one. The
    // locks are made anew, but only once no download thread of an earlier
    // input is still inside its body, so no thread can own them.
    for (int i = 0; i < 200 && g_download_threads.load() > 0; i++) usleep(5000);
    if (g_download_threads.load() == 0) {
        pthread_mutex_init(&g_ffmpeg_mutex, nullptr);
        pthread_mutex_init(&g_queue_mutex, nullptr);
    } else {
        LOGW("init_audioplayer: a download thread is still running, locks kept");
    }

    relaxed_store(g_force_exit, 0);
    network_up();
    av_log_set_callback(my_log_callback);

    // A context that no input was opened on is replaced, not leaked.
    if (pFormatCtx != nullptr && g_open_state == 0) avformat_free_context(pFormatCtx);
    pFormatCtx = alloc_format_context();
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
static int open_failed(int code) {
    network_down();
    pcm_release();
    if (pCodecCtx != nullptr) avcodec_free_context(&pCodecCtx);
    pCodec = nullptr;
    if (g_open_state != 0 && pFormatCtx != nullptr) sm_close_input(&pFormatCtx);
    // A small resource may have been read whole while it was probed, and the
    // media layer then keeps its cache file; but a track that cannot be
    // opened is no download, and leaves nothing at the cache path.
    if (g_auto_download == 1 && sm_saved_file_complete() && unlink(g_cache_path) == 0)
        LOGW("open failed, cache file removed: %s", g_cache_path);
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    g_open_state = 0;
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
    if (pFormatCtx == nullptr) {
        LOGE("pFormatCtx alloc failed no more mem");
        return OPEN_ERR_INPUT;
    }
    AVDictionary *options = nullptr;
    int ret = input_options(path, &options);
    if (ret == 0) ret = sm_open_input(&pFormatCtx, path, &options);
    av_dict_free(&options);
    if (ret < 0) {
        g_open_state = 0;
        LOGE("open file failed or force exit");
        LOGE("open %s: %s", path, av_error_text(ret).c_str());
        return OPEN_ERR_INPUT;
    }
    if (auto_download == 1 && g_audio_type == 1) {
        LOGD("auto download online file");
        g_auto_download = 1;
        ffopen_save_http_file(g_cache_path);
    }
    g_open_state = 1;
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
// PCM state ready. g_ffmpeg_mutex held.
int open_decoder(const AVStream *stream) {
    pCodecCtx = avcodec_alloc_context3(nullptr);
    if (pCodecCtx == nullptr || avcodec_parameters_to_context(pCodecCtx, stream->codecpar) < 0) {
        LOGE("avcodec open failed");
        return OPEN_ERR_CODEC_OPEN;
    }
    pCodecCtx->pkt_timebase = stream->time_base;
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

void log_stream_facts(const AVStream *stream) {
    LOGI("audio stream %d", stream->index);
    LOGI("Audio channel is %d", pCodecCtx->ch_layout.nb_channels);
    LOGI("Audio sample_rate is %d", pCodecCtx->sample_rate);
    LOGI("Audio sample_fmt is %d", pCodecCtx->sample_fmt);
    LOGI("file whole duration is %lld", static_cast<long long>(pFormatCtx->duration));
}

// An empty queue and the download thread of this open. g_ffmpeg_mutex held.
int start_download(unsigned generation) {
    g_file_size = avio_size(pFormatCtx->pb);
    LOGI("file whole size is %lld", static_cast<long long>(g_file_size));

    pthread_mutex_lock(&g_queue_mutex);
    init_queue(&packetqueue);
    pthread_mutex_unlock(&g_queue_mutex);

    int ret = create_task(&g_queue_mutex, download_thread_process,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(generation)), PTHREAD_CREATE_DETACHED);
    if (ret != 0) {
        LOGE("create_task failed!!");
        pthread_mutex_lock(&g_queue_mutex);
        release_queue(&packetqueue);
        pthread_mutex_unlock(&g_queue_mutex);
    }
    return ret;
}

// Whatever an earlier input left behind never reaches this one: a stale
// download thread sees a new generation and stops. g_ffmpeg_mutex held.
unsigned next_generation() {
    pthread_mutex_lock(&g_queue_mutex);
    g_kill_download = 0;
    unsigned generation = ++g_open_generation;
    pthread_mutex_unlock(&g_queue_mutex);
    return generation;
}

}  // namespace

extern "C" int open_input(const char *path, int auto_download) {
    LOGD("start openInput");
    usleep(10000);

    relaxed_store(g_cur_pos, 0.0);
    relaxed_store(g_cache_pct, 0);
    g_open_state = 0;
    relaxed_store(g_download_finished, 0);
    g_auto_download = 0;
    if (path == nullptr) return OPEN_ERR_NO_DECODER;

    pthread_mutex_lock(&g_ffmpeg_mutex);
    const unsigned generation = next_generation();
    relaxed_store(g_audio_type, get_audio_type(path));
    pr_mix(path);
    network_up();

    int code = open_media(path, auto_download);
    if (code != OPEN_OK) return open_failed(code);
    const AVStream *stream = find_audio_stream(&code);
    if (stream == nullptr) return open_failed(code);
    code = open_decoder(stream);
    if (code != OPEN_OK) return open_failed(code);
    log_stream_facts(stream);
    code = start_download(generation);
    if (code != 0) return open_failed(code);

    relaxed_store(g_first_read, 1);
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    LOGD("start openInput end");
    g_open_state = 2;
    return OPEN_OK;
}

extern "C" int close_audioplayer(void) {
    LOGD("close_audioplayer");
    pthread_mutex_lock(&g_ffmpeg_mutex);
    if (g_auto_download == 1) ffclose_save_http_file();
    if (g_open_state == 2) {
        g_kill_hook(relaxed_load(g_download_tid));
        // The thread may not have recorded its id yet; the new generation
        // stops it whatever it has seen.
        pthread_mutex_lock(&g_queue_mutex);
        ++g_open_generation;
        pthread_mutex_unlock(&g_queue_mutex);
        usleep(100000);
    }
    network_down();
    pcm_release();
    if (pCodecCtx != nullptr) avcodec_free_context(&pCodecCtx);
    pCodec = nullptr;
    if (g_open_state != 0) {
        if (pFormatCtx != nullptr) sm_close_input(&pFormatCtx);
        if (g_open_state == 2) {
            LOGD("release queue");
            pthread_mutex_lock(&g_queue_mutex);
            release_queue(&packetqueue);
            pthread_mutex_unlock(&g_queue_mutex);
        }
    }
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    g_open_state = 0;
    LOGD("close_audioplayer end");
    return 1;
}

extern "C" void stop_immediately(void) { relaxed_store(g_force_exit, 1); }

extern "C" int64_t get_duration(void) {
    if (pFormatCtx == nullptr) {
        LOGE("decoder not initialed");
        return -1;
    }
    return pFormatCtx->duration;
}

extern "C" double get_current_position(void) { return relaxed_load(g_cur_pos); }

extern "C" int is_download_over(void) { return relaxed_load(g_download_finished); }

extern "C" int get_cache_percent(void) { return relaxed_load(g_audio_type) == 2 ? 100 : relaxed_load(g_cache_pct); }

extern "C" int get_channel(void) { return pCodecCtx != nullptr ? pCodecCtx->ch_layout.nb_channels : -1; }

extern "C" int get_samplerate(void) { return pCodecCtx != nullptr ? pCodecCtx->sample_rate : -1; }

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
    if (pCodecCtx == nullptr) return -1;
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
