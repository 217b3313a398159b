#include "player/next_track.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "common/input_url.h"
#include "common/url_text.h"
#include "player/player_internal.h"
#include "queue/payload/store_file.h"
#include "soundmill/soundmill.h"

namespace tonedeck {

namespace {

// The packets read ahead: the first seconds, bounded in bytes too (a
// high-rate FLAC) and in number where packets tell no duration.
constexpr int64_t kAheadUs = 5 * 1000000;
constexpr int64_t kAheadBytes = 4 * 1024 * 1024;
constexpr size_t kAheadPackets = 2000;
// What the thread is called (the tests look for it).
constexpr const char *kThreadName = "tonedeck-next";
// How often a waiting next track looks whether the playing track's
// download is over.
constexpr auto kPlayingLook = std::chrono::milliseconds(20);

// Whether the playing track still downloads over the network: then a next
// track asks for no more than its open and first seconds. Any thread.
// Read from the slot's cells, which outlive every track.
bool playing_track_downloads() {
    TrackSlot &slot = player().slot();
    return relaxed_load(*slot.cells.open_state) == OPEN_STATE_THREAD_STARTED &&
           relaxed_load(slot.info.over_network) != 0 && !slot.store.ended();
}

// A failure of the connection rather than an answer of the server's (a
// status, a refused redirect or certificate): a kept connection the server
// had closed, a network away for a moment. The open of the input tries
// again rather than repeat it.
bool connection_failed(int error) {
    for (const int e : {ECONNRESET, ECONNREFUSED, ECONNABORTED, ETIMEDOUT, EPIPE, ENETUNREACH, EHOSTUNREACH, ENETDOWN, EIO})
        if (error == AVERROR(e)) return true;
    return false;
}

class NextTrack {
public:
    NextTrack(std::string path, int auto_download, std::string cache_path)
        : path_(std::move(path)), auto_download_(auto_download), cache_path_(std::move(cache_path)),
          online_(is_service_url(path_.c_str())) {
        parts_.stop = std::make_shared<NextInputStop>();
    }
    ~NextTrack() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        // Taken, the input is the adopting track's, and its thread is over.
        if (!thread_.joinable()) return;
        parts_.stop->cancelled.store(true);
        sm_wake_reads();
        thread_.join();
    }
    NextTrack(const NextTrack &) = delete;
    NextTrack &operator=(const NextTrack &) = delete;

    bool start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            LOGE("next track thread: %s", e.what());
            return false;
        }
        return true;
    }

    // The same input, the same choice, and where it is saved the same path.
    bool is(const char *path, int auto_download, const std::string &cache_path) const {
        return path_ == path && auto_download_ == auto_download && (!saves() || cache_path_ == cache_path);
    }

    // Waits for the open to be over (asking GIVE_UP meanwhile), ends the
    // thread at its next packet and hands over what it holds.
    NextTrackParts take(bool (*give_up)()) {
        std::unique_lock<std::mutex> lock(mutex_);
        ending_ = true;
        changed_.notify_all();
        bool gave_up = false;
        while (!opened_) {
            if (!gave_up && give_up()) {
                gave_up = true;
                parts_.stop->cancelled.store(true);
                sm_wake_reads();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        lock.unlock();
        thread_.join();
        if (gave_up) {
            LOGW("openInput given up: the player is being closed");
            release_media();
            parts_.code = OPEN_ERR_INPUT;
            parts_.open_anew = false;
        }
        return std::move(parts_);
    }

private:
    bool saves() const { return online_ && auto_download_ == 1; }
    bool ending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ending_;
    }
    bool interrupted() const { return parts_.stop->cancelled.load() || relaxed_load(g_force_exit) != 0; }

    void run() {
        pthread_setname_np(pthread_self(), kThreadName);
        parts_.code = open();
        if (parts_.code != OPEN_OK) {
            parts_.open_anew = interrupted() || connection_failed(open_error_);
            release_media();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opened_ = true;
        }
        changed_.notify_all();
        if (parts_.code != OPEN_OK) return;
        read_ahead();
        // What the server would go on sending meanwhile takes the playing
        // track's bandwidth: the connection goes, and the next read opens
        // one at its byte.
        if (playing_track_downloads() && sm_can_move(parts_.format) != 0) sm_drop_connection(parts_.format);
        wait_then_fetch_rest();
    }

    // The open's steps up to its decoder, on this thread's own format
    // context. OPEN_OK or the open's code.
    int open() {
        AVFormatContext *fmt = avformat_alloc_context();
        if (fmt == nullptr) return OPEN_ERR_INPUT;
        fmt->interrupt_callback = AVIOInterruptCB{my_interrupt_callback, parts_.stop.get()};
        const bool local = !is_network_url(path_.c_str());
        const bool mixed = local && mix_trailer_of(path_.c_str()) == 1;
        const std::string keep_dir = online_ && !saves() ? payload::store_directory() : std::string();
        AVDictionary *options = nullptr;
        int ret = input_options(path_.c_str(), &options);
        if (ret == 0)
            ret = sm_open_next_input(&fmt, path_.c_str(), &options, mixed ? 1 : 0,
                                     saves() ? cache_path_.c_str() : nullptr, keep_dir.c_str());
        else
            avformat_free_context(fmt);
        av_dict_free(&options);
        if (ret < 0) {
            open_error_ = ret;
            if (interrupted())
                LOGI("next track %s given up", url_for_log(path_).c_str());
            else
                LOGE("next track %s: %s", url_for_log(path_).c_str(), av_error_text(ret).c_str());
            return OPEN_ERR_INPUT;
        }
        parts_.format = fmt;
        tune_demuxer(fmt);
        ret = avformat_find_stream_info(fmt, nullptr);
        if (ret < 0) {
            LOGE("next track stream info: %s", av_error_text(ret).c_str());
            return OPEN_ERR_STREAM_INFO;
        }
        if (sm_read_interrupted(fmt) != 0) return OPEN_ERR_INPUT;
        for (unsigned i = 0; i < fmt->nb_streams && parts_.stream_index < 0; i++)
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) parts_.stream_index = static_cast<int>(i);
        if (parts_.stream_index < 0) {
            LOGE("next track: no audio stream");
            return OPEN_ERR_NO_AUDIO;
        }
        return open_codec(fmt->streams[parts_.stream_index], &parts_.codec, &parts_.decoder);
    }

    void release_media() {
        avcodec_free_context(&parts_.codec);
        parts_.packets.clear();
        sm_close_next_input(&parts_.format);
    }

    // The first seconds of packets, until an adopting open or a cancel
    // wants the thread to end. An error or the end stops it: the download
    // thread meets it again.
    void read_ahead() {
        const AVStream *stream = parts_.format->streams[parts_.stream_index];
        int64_t ahead_us = 0, ahead_bytes = 0;
        while (ahead_us < kAheadUs && ahead_bytes < kAheadBytes && parts_.packets.size() < kAheadPackets &&
               !ending()) {
            PacketPtr packet(av_packet_alloc());
            if (packet == nullptr || sm_read_frame(parts_.format, packet.get()) < 0) return;
            if (packet->stream_index == parts_.stream_index && packet->duration > 0)
                ahead_us += av_rescale_q(packet->duration, stream->time_base, AVRational{1, 1000000});
            ahead_bytes += packet->size;
            parts_.packets.push_back(std::move(packet));
        }
    }

    // Once the playing track's download is over, the rest of the bytes is
    // asked for (where the input can be read anywhere and has a file for
    // them); then it waits to be adopted or dropped.
    void wait_then_fetch_rest() {
        bool asked = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (!asked && !playing_track_downloads()) {
                asked = true;
                lock.unlock();
                const int pieces = sm_fetch_rest(parts_.format);
                if (pieces > 0) LOGI("next track: the rest asked for in %d requests", pieces);
                lock.lock();
                continue;
            }
            changed_.wait_for(lock, kPlayingLook);
        }
    }

    const std::string path_;
    const int auto_download_;
    const std::string cache_path_;
    const bool online_;  // the service's, saved or kept as an open's would be
    int open_error_ = 0;  // the thread's: what the media layer's open failed with
    std::mutex mutex_;
    std::condition_variable changed_;
    bool opened_ = false;  // mutex_: the open's steps are over, parts_.code tells how
    bool ending_ = false;  // mutex_: the thread is to end at its next look
    // The thread's until it has ended; then the taker's.
    NextTrackParts parts_;
    std::thread thread_;
};

std::mutex g_slot_mutex;
// g_slot_mutex. Never destroyed: a track still prepared when the process
// exits goes with it, rather than be stopped and joined by a static
// destructor after the parts of the library its thread uses have gone.
std::unique_ptr<NextTrack> &g_slot = *new std::unique_ptr<NextTrack>;

std::unique_ptr<NextTrack> take_slot() {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    return std::move(g_slot);
}

}  // namespace

NextTrackParts::~NextTrackParts() {
    avcodec_free_context(&codec);
    packets.clear();
    sm_close_next_input(&format);
}

NextTrackParts::NextTrackParts(NextTrackParts &&other) noexcept
    : code(other.code), open_anew(other.open_anew), format(std::exchange(other.format, nullptr)),
      codec(std::exchange(other.codec, nullptr)), decoder(other.decoder), stream_index(other.stream_index),
      packets(std::move(other.packets)), stop(std::move(other.stop)) {}

NextTrackParts &NextTrackParts::operator=(NextTrackParts &&other) noexcept {
    if (this == &other) return *this;
    avcodec_free_context(&codec);
    sm_close_next_input(&format);
    code = other.code;
    open_anew = other.open_anew;
    format = std::exchange(other.format, nullptr);
    codec = std::exchange(other.codec, nullptr);
    decoder = other.decoder;
    stream_index = other.stream_index;
    packets = std::move(other.packets);
    stop = std::move(other.stop);
    return *this;
}

int prepare_next_track(const char *path, int auto_download, const char *cache_path) {
    if (path == nullptr) return OPEN_ERR_NO_DECODER;
    if (!is_network_url(path)) {
        const char *file = std::strncmp(path, "file:", 5) == 0 ? path + 5 : path;
        if (access(file, R_OK) != 0) {
            LOGE("prepareNext: cannot read %s: %s", file, std::strerror(errno));
            return OPEN_ERR_INPUT;
        }
    }
    auto next = std::make_unique<NextTrack>(path, auto_download, cache_path != nullptr ? cache_path : "");
    if (!next->start()) return OPEN_ERR_THREAD;
    LOGI("prepareNext %s", url_for_log(path).c_str());
    std::unique_ptr<NextTrack> replaced;
    {
        std::lock_guard<std::mutex> lock(g_slot_mutex);
        replaced = std::exchange(g_slot, std::move(next));
    }
    return OPEN_OK;  // the replaced one ends here, outside the lock
}

void cancel_next_track() { take_slot().reset(); }

bool adopt_next_track(const char *path, int auto_download, const std::string &cache_path, bool (*give_up)(),
                      NextTrackParts *parts) {
    std::unique_ptr<NextTrack> next = take_slot();
    if (next == nullptr) return false;
    if (!next->is(path, auto_download, cache_path)) {
        LOGI("openInput of another input: the prepared track is dropped");
        return false;
    }
    NextTrackParts taken = next->take(give_up);
    if (taken.open_anew) {
        LOGI("the prepared track's open was stopped or its connection failed: openInput opens anew");
        return false;
    }
    *parts = std::move(taken);
    return true;
}

bool next_track_prepared() {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    return g_slot != nullptr;
}

}  // namespace tonedeck

extern "C" int prepare_next(const char *path, int auto_download, const char *cache_path) {
    return tonedeck::prepare_next_track(path, auto_download, cache_path);
}

extern "C" void cancel_next(void) { tonedeck::cancel_next_track(); }
