// The desktop media layer: one input at a time, read through an AVIOContext
// of our own that sits between the demuxer and FFmpeg's protocol, so that the
// bytes can be teed into the auto-download cache file and a mixed MP3 can be
// served as its original.
#include "soundmill/soundmill.h"

#ifdef TONEDECK_TEST_HOOKS
#include "soundmill/test_hooks.h"
#endif

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/url_text.h"
#include "common/log.h"
#include "mix/unmix_plan.h"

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

// Byte ranges [begin, end), merged, with the number of bytes they cover.
class RangeSet {
public:
    void add(int64_t begin, int64_t end) {
        if (end <= begin) return;
        auto it = ranges_.upper_bound(begin);
        if (it != ranges_.begin() && std::prev(it)->second >= begin) --it;
        // Every range that touches [begin, end) merges into it.
        while (it != ranges_.end() && it->first <= end) {
            begin = std::min(begin, it->first);
            end = std::max(end, it->second);
            covered_bytes_ -= it->second - it->first;
            it = ranges_.erase(it);
        }
        ranges_[begin] = end;
        covered_bytes_ += end - begin;
    }
    bool covers(int64_t begin, int64_t end) const {
        auto it = ranges_.upper_bound(begin);
        if (it == ranges_.begin()) return false;
        --it;
        return it->first <= begin && it->second >= end;
    }
    int64_t covered_bytes() const { return covered_bytes_; }
    void clear() {
        ranges_.clear();
        covered_bytes_ = 0;
    }

private:
    std::map<int64_t, int64_t> ranges_;
    int64_t covered_bytes_ = 0;
};

// A protocol context from avio_open2() is closed with its connection.
struct ProtocolIoCloser {
    void operator()(AVIOContext *io) const { avio_closep(&io); }
};
// A context from avio_alloc_context() owns nothing but its buffer, which
// FFmpeg may have replaced by a larger one meanwhile.
struct CustomIoFreer {
    void operator()(AVIOContext *io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// Guards the saving state of g_input and the cache file, and g_input itself
// against anyone but the format context's owner: the engine serialises open,
// reads and close under its own lock, but the crash handler calls
// ffclose_save_http_file() holding nothing.
std::mutex g_save_mutex;
std::atomic<int> g_saved_complete{0};  // atomic, no lock
std::atomic<int64_t> g_delivered_bytes{0};  // atomic, no lock: of the current input

// One input: FFmpeg's protocol, our context over it for the demuxer, the
// unmix plan and the auto-download state. Whatever becomes of the open
// (never tried, failed, opened and closed), the destructor ends it: the cache
// file is finished as ffclose_save_http_file() would, and both I/O contexts
// are freed; the format context that used ours must be gone by then.
//
// Locking: the saving state (cache file, saved ranges, kept probe bytes) is
// guarded by g_save_mutex once the input is published as g_input, and so is
// its destructor; the rest is the format context owner's.
class Input {
public:
    explicit Input(const char *url) : online_(!is_local(url)) {}
    ~Input() { finish_saving(); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    bool online() const { return online_; }
    bool feeds(const AVFormatContext *s) const { return outer_ != nullptr && s->pb == outer_.get(); }

    int open_protocol(const char *url, const AVIOInterruptCB *interrupt, AVDictionary **options);
    void plan_unmix(const char *url);
    // Hands our context to `s` as custom I/O; false when out of memory.
    bool attach_to(AVFormatContext *s);

    // Caller holds g_save_mutex.
    void start_saving(const char *cache_path);
    void finish_saving();
    // ffopen_save_http_file() comes right after the open or not at all;
    // without it an online track would be kept a second time in memory.
    void stop_keeping_probe() { presave_closed_ = true; }

private:
    static int read_packet(void *opaque, uint8_t *buf, int buf_size);
    static int64_t seek_packet(void *opaque, int64_t offset, int whence);
    int read(uint8_t *buf, int buf_size);
    int64_t seek(int64_t offset, int whence);
    void record_read(int64_t offset, const uint8_t *data, int size_bytes);
    void keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes);
    void drop_probe_bytes();
    void write_at(int64_t offset, const uint8_t *data, size_t size_bytes);

    // Declared inner first: ours reads through it, so it goes last.
    std::unique_ptr<AVIOContext, ProtocolIoCloser> inner_;
    std::unique_ptr<AVIOContext, CustomIoFreer> outer_;  // handed to the demuxer
    const bool online_;
    bool unmix_ = false;
    tonedeck::UnmixPlan plan_;

    // Auto download.
    int cache_fd_ = -1;
    std::string cache_path_;
    RangeSet saved_;
    // What the protocol has delivered of the resource, wherever the demuxer
    // read it; its size is published for the cache percentage.
    RangeSet delivered_;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> presave_;
    size_t presave_bytes_ = 0;
    bool presave_overflow_ = false;
    // The open is past: saving starts now or never, so nothing more is kept.
    bool presave_closed_ = false;
};

// Written by the owner of the format context, always under g_save_mutex (its
// destructor needs the lock); read by that owner without the lock and by
// everyone else under it.
std::unique_ptr<Input> g_input;
std::atomic<int> g_mix_audio{0};  // atomic, no lock

int Input::open_protocol(const char *url, const AVIOInterruptCB *interrupt, AVDictionary **options) {
    AVIOContext *io = nullptr;
    int ret = avio_open2(&io, url, AVIO_FLAG_READ, interrupt, options);
    inner_.reset(io);
    return ret;
}

void Input::plan_unmix(const char *url) {
    if (tonedeck::build_unmix_plan(local_path(url), &plan_)) {
        unmix_ = true;
    } else {
        LOGW("cannot walk mixed file %s; served as it is", url);
    }
}

bool Input::attach_to(AVFormatContext *s) {
    auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return false;
    AVIOContext *io = avio_alloc_context(buffer, kIoBufferBytes, 0, this, read_packet, nullptr, seek_packet);
    if (io == nullptr) {
        av_free(buffer);
        return false;
    }
    outer_.reset(io);
    outer_->seekable = inner_->seekable;
    s->pb = outer_.get();
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

int Input::read_packet(void *opaque, uint8_t *buf, int buf_size) {
    return static_cast<Input *>(opaque)->read(buf, buf_size);
}

int64_t Input::seek_packet(void *opaque, int64_t offset, int whence) {
    return static_cast<Input *>(opaque)->seek(offset, whence);
}

int Input::read(uint8_t *buf, int buf_size) {
    AVIOContext *inner = inner_.get();
    int64_t offset = avio_tell(inner);
    if (unmix_) {
        int64_t left = plan_.content_bytes - offset;
        if (left <= 0) return AVERROR_EOF;
        if (buf_size > left) buf_size = static_cast<int>(left);
    }
    // A failed read must not stay sticky: the download thread retries. A
    // failure also marks the context as at its end, and a retry would then
    // report the end of input instead of reading again.
    inner->error = 0;
    inner->eof_reached = 0;
    int n = avio_read_partial(inner, buf, buf_size);
    // With no size announced and no chunking, the body ends where the server
    // closes the connection (HTTP/1.0 and many stream servers), and FFmpeg
    // reports that close as an I/O error. Without a size it is the end of
    // input (a chunked body cut short reads the same, and ends there too):
    // such an end cannot be told from a cut, so nothing counts it as whole.
    if (n == AVERROR(EIO) && online_ && avio_size(inner) < 0) return AVERROR_EOF;
    if (n == 0 || n == AVERROR_EOF) {
        // Short of the size the server announced this is a cut that the
        // protocol could not resume (a response on a closing connection that
        // ends early reads like a complete one), and it must not pass for
        // the end of the resource.
        int64_t size = online_ ? avio_size(inner) : -1;
        if (size > 0 && offset < size) return AVERROR(EIO);
        return AVERROR_EOF;
    }
    if (n < 0) return n;
    if (unmix_) tonedeck::apply_unmix(plan_, offset, buf, static_cast<size_t>(n));
    record_read(offset, buf, n);
    return n;
}

int64_t Input::seek(int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) return unmix_ ? plan_.content_bytes : avio_size(inner_.get());
    whence &= ~AVSEEK_FORCE;
    if (unmix_ && whence == SEEK_END) {
        offset += plan_.content_bytes;
        whence = SEEK_SET;
    }
    inner_->error = 0;
    return avio_seek(inner_.get(), offset, whence);
}

void Input::record_read(int64_t offset, const uint8_t *data, int size_bytes) {
    if (size_bytes <= 0) return;
    delivered_.add(offset, offset + size_bytes);
    g_delivered_bytes.store(delivered_.covered_bytes());
    if (!online_) return;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    if (cache_fd_ >= 0) {
        write_at(offset, data, static_cast<size_t>(size_bytes));
    } else if (cache_path_.empty() && !presave_overflow_ && !presave_closed_) {
        keep_probe_bytes(offset, data, size_bytes);
    }
}

// Caller holds g_save_mutex.
void Input::keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes) {
    if (presave_bytes_ + static_cast<size_t>(size_bytes) > kMaxPresaveBytes) {
        presave_overflow_ = true;
        presave_.clear();
        return;
    }
    presave_.emplace_back(offset, std::vector<uint8_t>(data, data + size_bytes));
    presave_bytes_ += static_cast<size_t>(size_bytes);
}

// Caller holds g_save_mutex.
void Input::drop_probe_bytes() {
    presave_.clear();
    presave_.shrink_to_fit();
}

// Caller holds g_save_mutex.
void Input::write_at(int64_t offset, const uint8_t *data, size_t size_bytes) {
    size_t done = 0;
    while (done < size_bytes) {
        ssize_t n = pwrite(cache_fd_, data + done, size_bytes - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOGW("cache file write failed: %s", std::strerror(errno));
            return;
        }
        done += static_cast<size_t>(n);
    }
    saved_.add(offset, offset + static_cast<int64_t>(size_bytes));
}

void Input::start_saving(const char *cache_path) {
    if (!online_) return;
    if (cache_fd_ >= 0) finish_saving();
    cache_path_ = cache_path;
    saved_.clear();
    cache_fd_ = open(cache_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (cache_fd_ < 0) {
        LOGE("cannot open cache file %s: %s", cache_path, std::strerror(errno));
        drop_probe_bytes();
        return;
    }
    if (presave_overflow_) LOGW("probe too large to keep; cache file will be incomplete");
    for (const auto &[offset, bytes] : presave_) write_at(offset, bytes.data(), bytes.size());
    drop_probe_bytes();
}

// Closes the cache file; keeps it only when it holds the whole resource.
void Input::finish_saving() {
    if (cache_fd_ < 0) return;
    int64_t size = avio_size(inner_.get());
    bool complete = size > 0 && saved_.covers(0, size);
    if (complete && ftruncate(cache_fd_, size) != 0) complete = false;
    close(cache_fd_);
    cache_fd_ = -1;
    if (!complete) {
        unlink(cache_path_.c_str());
        LOGW("auto download incomplete, cache file removed: %s", cache_path_.c_str());
    }
    g_saved_complete.store(complete ? 1 : 0);
}

// Makes `next` the layer's input; the previous one, if any, ends here.
void publish_input(std::unique_ptr<Input> next) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    g_input = std::move(next);
    g_delivered_bytes.store(0);
}

// A failed open frees the format context, as avformat_open_input() does.
int fail_open(AVFormatContext **ps, int err) {
    avformat_free_context(*ps);
    *ps = nullptr;
    return err;
}

}  // namespace

extern "C" void av_codec_set_mix_audio(int mixed) { g_mix_audio.store(mixed ? 1 : 0); }

extern "C" void ffopen_save_http_file(const char *cache_path) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    g_saved_complete.store(0);
    if (g_input == nullptr || cache_path == nullptr || *cache_path == '\0') return;
    g_input->start_saving(cache_path);
}

extern "C" void ffclose_save_http_file(void) {
    // The crash handler calls this holding no lock, perhaps on the thread that
    // faulted inside a read: never wait long for the layer's lock.
    std::unique_lock<std::mutex> lock(g_save_mutex, std::defer_lock);
    for (int i = 0; i < 50 && !lock.try_lock(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock.owns_lock() || g_input == nullptr) return;
    g_input->finish_saving();
}

extern "C" int sm_saved_file_complete(void) { return g_saved_complete.load(); }

extern "C" int64_t sm_bytes_delivered(void) { return g_delivered_bytes.load(); }

extern "C" int sm_open_input(AVFormatContext **ps, const char *url, AVDictionary **options) {
    AVFormatContext *s = *ps;
    if (s == nullptr || url == nullptr) return AVERROR(EINVAL);
    // One input at a time: an input left open by the caller goes first.
    if (g_input != nullptr) publish_input(nullptr);

    auto in = std::make_unique<Input>(url);
    int ret = in->open_protocol(url, &s->interrupt_callback, options);
    if (ret < 0) {
        LOGE("cannot open %s: %s", tonedeck::url_for_log(url).c_str(), av_error_text(ret).c_str());
        return fail_open(ps, ret);
    }
    if (g_mix_audio.load() && !in->online()) in->plan_unmix(url);
    if (!in->attach_to(s)) return fail_open(ps, AVERROR(ENOMEM));

    Input *opening = in.get();
    publish_input(std::move(in));
    ret = avformat_open_input(ps, url, nullptr, options);
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        opening->stop_keeping_probe();
    }
    // avformat_open_input() has freed the context but, with custom I/O, left
    // ours to us.
    if (ret < 0) publish_input(nullptr);
    return ret;
}

#ifdef TONEDECK_TEST_HOOKS
namespace {
std::atomic<int> g_inject_count{0};  // atomic, no lock
std::atomic<int> g_inject_error{0};  // atomic, no lock

bool take_injected_error(int *error) {
    int pending = g_inject_count.load();
    while (pending > 0) {
        if (g_inject_count.compare_exchange_weak(pending, pending - 1)) {
            *error = g_inject_error.load();
            return true;
        }
    }
    return false;
}
}  // namespace

extern "C" void sm_test_inject_read_errors(int count, int error) {
    g_inject_error.store(error);
    g_inject_count.store(count);
}
#endif

extern "C" int sm_read_frame(AVFormatContext *s, AVPacket *pkt) {
#ifdef TONEDECK_TEST_HOOKS
    if (int injected = 0; take_injected_error(&injected)) return injected;
#endif
    int ret = av_read_frame(s, pkt);
    if (ret < 0 && ret != AVERROR_EOF && s->pb != nullptr) {
        s->pb->error = 0;
        s->pb->eof_reached = 0;
    }
    return ret;
}

extern "C" void sm_close_input(AVFormatContext **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    bool ours = g_input != nullptr && g_input->feeds(*ps);
    avformat_close_input(ps);
    if (ours) publish_input(nullptr);
}
