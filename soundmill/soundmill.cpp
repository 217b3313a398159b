// The desktop media layer: one input at a time, read through an AVIOContext
// of our own that sits between the demuxer and FFmpeg's protocol, so that the
// bytes can be teed into the auto-download cache file and a mixed MP3 can be
// served as its original.
#include "soundmill/soundmill.h"

#include <android/log.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mix/unmix_plan.h"

#define SM_TAG "NativeDecoder"

namespace {

constexpr int kIoBufferBytes = 64 * 1024;
// What is read before saving starts (the probe) is kept so that the cache
// file can begin with it; a probe never needs more than this.
constexpr size_t kMaxPresaveBytes = 32 * 1024 * 1024;

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

bool is_local(const char *url) {
    return std::strncmp(url, "file:", 5) == 0 || std::strstr(url, "://") == nullptr;
}

const char *local_path(const char *url) {
    return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
}

// Byte ranges [begin, end) held by the cache file, merged.
class RangeSet {
public:
    void add(int64_t begin, int64_t end) {
        if (end <= begin) return;
        auto it = ranges_.upper_bound(begin);
        if (it != ranges_.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= begin) {
                begin = prev->first;
                end = std::max(end, prev->second);
                it = ranges_.erase(prev);
            }
        }
        while (it != ranges_.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges_.erase(it);
        }
        ranges_[begin] = end;
    }
    bool covers(int64_t begin, int64_t end) const {
        auto it = ranges_.upper_bound(begin);
        if (it == ranges_.begin()) return false;
        --it;
        return it->first <= begin && it->second >= end;
    }
    void clear() { ranges_.clear(); }

private:
    std::map<int64_t, int64_t> ranges_;
};

struct Input {
    AVIOContext *inner = nullptr;   // FFmpeg's protocol
    AVIOContext *outer = nullptr;   // ours, handed to the demuxer
    bool online = false;
    bool unmix = false;
    tonedeck::UnmixPlan plan;

    // Auto download.
    int cache_fd = -1;
    std::string cache_path;
    RangeSet saved;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> presave;
    size_t presave_bytes = 0;
    bool presave_overflow = false;
    // The open is past: saving starts now or never, so nothing more is kept.
    bool presave_closed = false;
};

// Guards g_input's saving state and the cache file: the engine serialises
// open, reads and close under its own lock, but the crash handler calls
// ffclose_save_http_file() holding nothing.
std::mutex g_save_mutex;
Input *g_input = nullptr;                  // owner of the format context only
std::atomic<int> g_mix_audio{0};
std::atomic<int> g_saved_complete{0};
std::atomic<int> g_inject_count{0};
std::atomic<int> g_inject_error{0};

void write_at(Input *in, int64_t offset, const uint8_t *data, size_t size_bytes) {
    size_t done = 0;
    while (done < size_bytes) {
        ssize_t n = pwrite(in->cache_fd, data + done, size_bytes - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            __android_log_print(ANDROID_LOG_WARN, SM_TAG, "cache file write failed: %s", std::strerror(errno));
            return;
        }
        done += static_cast<size_t>(n);
    }
    in->saved.add(offset, offset + static_cast<int64_t>(size_bytes));
}

void record_read(Input *in, int64_t offset, const uint8_t *data, int size_bytes) {
    if (!in->online || size_bytes <= 0) return;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    if (in->cache_fd >= 0) {
        write_at(in, offset, data, static_cast<size_t>(size_bytes));
    } else if (in->cache_path.empty() && !in->presave_overflow && !in->presave_closed) {
        if (in->presave_bytes + static_cast<size_t>(size_bytes) > kMaxPresaveBytes) {
            in->presave_overflow = true;
            in->presave.clear();
            return;
        }
        in->presave.emplace_back(offset, std::vector<uint8_t>(data, data + size_bytes));
        in->presave_bytes += static_cast<size_t>(size_bytes);
    }
}

int read_packet(void *opaque, uint8_t *buf, int buf_size) {
    Input *in = static_cast<Input *>(opaque);
    int64_t offset = avio_tell(in->inner);
    if (in->unmix) {
        int64_t left = in->plan.content_bytes - offset;
        if (left <= 0) return AVERROR_EOF;
        if (buf_size > left) buf_size = static_cast<int>(left);
    }
    // A failed read must not stay sticky: the download thread retries. A
    // failure also marks the context as at its end, and a retry would then
    // report the end of input instead of reading again.
    in->inner->error = 0;
    in->inner->eof_reached = 0;
    int n = avio_read_partial(in->inner, buf, buf_size);
    if (n == 0 || n == AVERROR_EOF) {
        // Short of the size the server announced this is a cut that the
        // protocol could not resume (a response on a closing connection that
        // ends early reads like a complete one), and it must not pass for
        // the end of the resource.
        int64_t size = in->online ? avio_size(in->inner) : -1;
        if (size > 0 && offset < size) return AVERROR(EIO);
        return AVERROR_EOF;
    }
    if (n < 0) return n;
    if (in->unmix) tonedeck::apply_unmix(in->plan, offset, buf, static_cast<size_t>(n));
    record_read(in, offset, buf, n);
    return n;
}

int64_t seek_packet(void *opaque, int64_t offset, int whence) {
    Input *in = static_cast<Input *>(opaque);
    if (whence & AVSEEK_SIZE) return in->unmix ? in->plan.content_bytes : avio_size(in->inner);
    whence &= ~AVSEEK_FORCE;
    if (in->unmix && whence == SEEK_END) {
        offset += in->plan.content_bytes;
        whence = SEEK_SET;
    }
    in->inner->error = 0;
    return avio_seek(in->inner, offset, whence);
}

void free_input(Input *in) {
    if (in == nullptr) return;
    if (in->outer != nullptr) {
        av_freep(&in->outer->buffer);
        avio_context_free(&in->outer);
    }
    avio_closep(&in->inner);
    delete in;
}

// Closes the cache file; keeps it only when it holds the whole resource.
// Caller holds g_save_mutex.
void finish_saving(Input *in) {
    if (in->cache_fd < 0) return;
    int64_t size = avio_size(in->inner);
    bool complete = size > 0 && in->saved.covers(0, size);
    if (complete && ftruncate(in->cache_fd, size) != 0) complete = false;
    close(in->cache_fd);
    in->cache_fd = -1;
    if (!complete) {
        unlink(in->cache_path.c_str());
        __android_log_print(ANDROID_LOG_WARN, SM_TAG, "auto download incomplete, cache file removed: %s",
                            in->cache_path.c_str());
    }
    g_saved_complete.store(complete ? 1 : 0);
}

}  // namespace

extern "C" void av_codec_set_mix_audio(int mixed) { g_mix_audio.store(mixed ? 1 : 0); }

extern "C" void ffopen_save_http_file(const char *cache_path) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    Input *in = g_input;
    g_saved_complete.store(0);
    if (in == nullptr || !in->online || cache_path == nullptr || *cache_path == '\0') return;
    if (in->cache_fd >= 0) finish_saving(in);
    in->cache_path = cache_path;
    in->saved.clear();
    in->cache_fd = open(cache_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in->cache_fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, SM_TAG, "cannot open cache file %s: %s", cache_path,
                            std::strerror(errno));
        in->presave.clear();
        return;
    }
    if (in->presave_overflow)
        __android_log_print(ANDROID_LOG_WARN, SM_TAG, "probe too large to keep; cache file will be incomplete");
    for (const auto &[offset, bytes] : in->presave) write_at(in, offset, bytes.data(), bytes.size());
    in->presave.clear();
    in->presave.shrink_to_fit();
}

extern "C" void ffclose_save_http_file(void) {
    // The crash handler calls this holding no lock, perhaps on the thread that
    // faulted inside a read: never wait long for the layer's lock.
    std::unique_lock<std::mutex> lock(g_save_mutex, std::defer_lock);
    for (int i = 0; i < 50 && !lock.try_lock(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock.owns_lock() || g_input == nullptr) return;
    finish_saving(g_input);
}

extern "C" int sm_saved_file_complete(void) { return g_saved_complete.load(); }

extern "C" int sm_open_input(AVFormatContext **ps, const char *url, AVDictionary **options) {
    AVFormatContext *s = *ps;
    if (s == nullptr || url == nullptr) return AVERROR(EINVAL);
    if (g_input != nullptr) {
        // One input at a time: an input left open by the caller goes first.
        std::lock_guard<std::mutex> lock(g_save_mutex);
        free_input(g_input);
        g_input = nullptr;
    }

    auto *in = new Input();
    in->online = !is_local(url);
    int ret = avio_open2(&in->inner, url, AVIO_FLAG_READ, &s->interrupt_callback, options);
    if (ret < 0) {
        __android_log_print(ANDROID_LOG_ERROR, SM_TAG, "cannot open %s: %s", url, av_error_text(ret).c_str());
        free_input(in);
        avformat_free_context(s);
        *ps = nullptr;
        return ret;
    }
    if (g_mix_audio.load() && !in->online) {
        if (tonedeck::build_unmix_plan(local_path(url), &in->plan)) {
            in->unmix = true;
        } else {
            __android_log_print(ANDROID_LOG_WARN, SM_TAG, "cannot walk mixed file %s; served as it is", url);
        }
    }
    auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferBytes));
    in->outer = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 0, in, read_packet, nullptr, seek_packet)
                       : nullptr;
    if (in->outer == nullptr) {
        av_free(buffer);
        free_input(in);
        avformat_free_context(s);
        *ps = nullptr;
        return AVERROR(ENOMEM);
    }
    in->outer->seekable = in->inner->seekable;
    s->pb = in->outer;
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        g_input = in;
    }
    ret = avformat_open_input(ps, url, nullptr, options);
    {
        // ffopen_save_http_file() comes right after the open or not at all;
        // without it an online track would be kept a second time in memory.
        std::lock_guard<std::mutex> lock(g_save_mutex);
        in->presave_closed = true;
    }
    if (ret < 0) {
        // avformat_open_input() has freed the context but, with custom I/O,
        // left our I/O to us.
        std::lock_guard<std::mutex> lock(g_save_mutex);
        free_input(g_input);
        g_input = nullptr;
    }
    return ret;
}

extern "C" int sm_read_frame(AVFormatContext *s, AVPacket *pkt) {
    int pending = g_inject_count.load();
    while (pending > 0) {
        if (g_inject_count.compare_exchange_weak(pending, pending - 1)) return g_inject_error.load();
    }
    int ret = av_read_frame(s, pkt);
    if (ret < 0 && ret != AVERROR_EOF && s->pb != nullptr) {
        s->pb->error = 0;
        s->pb->eof_reached = 0;
    }
    return ret;
}

extern "C" void sm_close_input(AVFormatContext **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    bool ours = g_input != nullptr && (*ps)->pb == g_input->outer;
    avformat_close_input(ps);
    if (ours) {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        finish_saving(g_input);
        free_input(g_input);
        g_input = nullptr;
    }
}

extern "C" void sm_inject_read_errors(int count, int error) {
    g_inject_error.store(error);
    g_inject_count.store(count);
}
