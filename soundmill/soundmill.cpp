// The desktop media layer: one input at a time, read through an AVIOContext
// of our own that sits between the demuxer and FFmpeg's protocol, so that the
// bytes can be teed into the auto-download cache file, a mixed MP3 can be
// served as its original, and a connection that fails in the middle of the
// resource can be taken up again at the next byte without the demuxer
// noticing.
#include "soundmill/soundmill.h"

#ifdef TONEDECK_TEST_HOOKS
#include "soundmill/test_hooks.h"
#endif

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/url_text.h"
#include "common/log.h"
#include "mix/unmix_plan.h"
#include "soundmill/cache_file.h"
#include "soundmill/http_open.h"
#include "soundmill/http_replies.h"
#include "soundmill/owners.h"
#include "soundmill/range_set.h"
#include "soundmill/resume.h"

namespace {

using soundmill::CacheFile;
using soundmill::CustomIo;
using soundmill::Dict;
using soundmill::HttpReply;
using soundmill::ProtocolIo;
using soundmill::ReplyWatch;
using soundmill::RangeSet;
using soundmill::RetryClock;
using soundmill::Validators;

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

long long as_ll(int64_t v) { return static_cast<long long>(v); }

// Position in the resource of the first byte that CONTEXT still buffers.
int64_t buffer_start(const AVIOContext *context) {
    return context->pos - static_cast<int64_t>(context->buf_end - context->buffer);
}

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
// An online input whose server announced its size and gives ranges is
// resumed where it failed: the protocol context is replaced by a new one at
// that byte, so the demuxer reads on as if nothing happened. A body that the
// server encoded all the same (FFmpeg inflates it, and its bytes no longer
// match the announced size or offsets) is read straight through as it
// comes: no resume, no seek to where it was not read, no cache file.
//
// Locking: the saving state (cache file, saved ranges, kept probe bytes) is
// guarded by g_save_mutex once the input is published as g_input, and so is
// its destructor; the rest is the format context owner's.
class Input {
public:
    explicit Input(const char *url) : online_(!is_local(url)), url_(url) {}
    ~Input() { finish_saving(); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    bool online() const { return online_; }
    bool feeds(const AVFormatContext *s) const { return outer_ != nullptr && s->pb == outer_.get(); }

    // OPTIONS loses the entries the protocol used, as with avio_open2(); a
    // copy of them all is kept for the reopens.
    int open_protocol(const AVIOInterruptCB *interrupt, AVDictionary **options);
    void plan_unmix();
    // Hands our context to `s` as custom I/O; false when out of memory.
    bool attach_to(AVFormatContext *s);
    // After the demuxer's open: its index puts data behind what an input
    // without ranges can still go back to.
    bool data_out_of_reach(const AVFormatContext *s) const;

    // Whether a seek was refused for want of ranges since begin_frame().
    void begin_frame() { seek_refused_ = false; }
    bool seek_was_refused() const { return seek_refused_; }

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
    int read_inner(int64_t offset, uint8_t *buf, int buf_size);
    int settle_failed_read(int64_t offset, int n, uint8_t *buf, int buf_size);
    bool resumable(int64_t offset) const;
    int resume(int64_t offset, int error, uint8_t *buf, int buf_size);
    int64_t seek(int64_t offset, int whence);
    int64_t size_for_demuxer();
    int64_t refuse_seek(int64_t target);
    int64_t ranges_not_given(int64_t target);
    void ask_for_same_resource();
    int check_replies(const ReplyWatch &watch);
    bool in_inner_buffer(int64_t target) const;
    void note_transform(int64_t offset, int size_bytes);
    void record_read(int64_t offset, const uint8_t *data, int size_bytes);
    void keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes);
    void drop_probe_bytes();
    void write_at(int64_t offset, const uint8_t *data, size_t size_bytes);

    // Declared inner first: ours reads through it, so it goes last.
    ProtocolIo inner_;
    CustomIo outer_;  // handed to the demuxer
    const bool online_;
    const std::string url_;
    bool unmix_ = false;
    tonedeck::UnmixPlan plan_;

    // Resuming.
    AVIOInterruptCB interrupt_{};  // the format context's
    Dict options_;
    std::chrono::milliseconds resume_limit_{0};
    int64_t announced_bytes_ = -1;  // the size the first response announced, or < 0
    Validators first_;  // what the first response said of the resource
    // The body comes encoded (see above). Written under g_save_mutex, which
    // finish_saving() holds on any thread.
    bool transformed_ = false;
    // The error a resume gave up with; from then on every read fails with it.
    int gave_up_error_ = 0;
    bool seek_refused_ = false;
    bool refusal_logged_ = false;

    // Auto download.
    CacheFile cache_;
    bool saving_asked_ = false;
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

int Input::open_protocol(const AVIOInterruptCB *interrupt, AVDictionary **options) {
    if (interrupt != nullptr) interrupt_ = *interrupt;
    AVDictionary *copy = nullptr;
    if (options != nullptr) av_dict_copy(&copy, *options, 0);
    options_.reset(copy);
    if (online_) resume_limit_ = soundmill::resume_limit();
    HttpReply reply;
    int ret = soundmill::open_following_redirects(url_, 0, AVIO_FLAG_READ, options, interrupt_, &inner_, &reply);
    if (ret >= 0 && online_) {
        announced_bytes_ = avio_size(inner_.get());
        first_ = Validators::of(reply, announced_bytes_);
        ask_for_same_resource();
    }
    return ret;
}

// Every later request of the input (FFmpeg's own range requests and
// reconnects, and the layer's resumes) carries If-Range with the first
// response's validator: a server whose resource has changed answers with the
// whole new one, which FFmpeg and the layer refuse, instead of a range of it.
void Input::ask_for_same_resource() {
    const std::string validator = first_.if_range();
    if (validator.empty()) return;
    const AVDictionaryEntry *given = av_dict_get(options_.get(), "headers", nullptr, AV_DICT_MATCH_CASE);
    std::string headers = given != nullptr ? given->value : "";
    if (!headers.empty() && headers.back() != '\n') headers += "\r\n";
    headers += "If-Range: " + validator + "\r\n";
    AVDictionary *options = options_.release();
    av_dict_set(&options, "headers", headers.c_str(), 0);
    options_.reset(options);
    if (av_opt_set(inner_.get(), "headers", headers.c_str(), AV_OPT_SEARCH_CHILDREN) < 0)
        LOGD("%s: the protocol takes no headers; its own requests go without If-Range", url_.c_str());
}

// What FFmpeg's protocol was answered during one call into it: a response
// of another resource (a server that ignores If-Range) leaves the input cut.
int Input::check_replies(const ReplyWatch &watch) {
    for (const HttpReply &reply : watch.replies()) {
        if ((reply.status == 200 || reply.status == 206) && first_.changed_in(reply)) {
            LOGW("%s has changed since the download began: %s", tonedeck::url_for_log(url_).c_str(),
                 first_.describe_change(reply).c_str());
            gave_up_error_ = SM_ERROR_RESOURCE_CHANGED;
            return gave_up_error_;
        }
    }
    return 0;
}

void Input::plan_unmix() {
    if (tonedeck::build_unmix_plan(local_path(url_.c_str()), &plan_)) {
        unmix_ = true;
    } else {
        LOGW("cannot walk mixed file %s; served as it is", url_.c_str());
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

bool Input::data_out_of_reach(const AVFormatContext *s) const {
    if (outer_->seekable & AVIO_SEEKABLE_NORMAL) return false;
    // A seek back is served from either buffer, or not at all.
    const int64_t reachable = std::min(buffer_start(outer_.get()), buffer_start(inner_.get()));
    for (unsigned i = 0; i < s->nb_streams; i++) {
        if (avformat_index_get_entries_count(s->streams[i]) == 0) continue;
        const AVIndexEntry *first = avformat_index_get_entry(s->streams[i], 0);
        if (first != nullptr && first->pos >= 0 && first->pos < reachable) return true;
    }
    return false;
}

int Input::read_packet(void *opaque, uint8_t *buf, int buf_size) {
    return static_cast<Input *>(opaque)->read(buf, buf_size);
}

int64_t Input::seek_packet(void *opaque, int64_t offset, int whence) {
    return static_cast<Input *>(opaque)->seek(offset, whence);
}

int Input::read(uint8_t *buf, int buf_size) {
    // Past the limit of a resume the input is cut for good: every read says
    // so at once instead of waiting it out again.
    if (gave_up_error_ < 0) return gave_up_error_;
    const int64_t offset = avio_tell(inner_.get());
    if (unmix_) {
        int64_t left = plan_.content_bytes - offset;
        if (left <= 0) return AVERROR_EOF;
        if (buf_size > left) buf_size = static_cast<int>(left);
    }
    int n = read_inner(offset, buf, buf_size);
    if (n <= 0) n = settle_failed_read(offset, n, buf, buf_size);
    if (n < 0) return n;
    if (unmix_) tonedeck::apply_unmix(plan_, offset, buf, static_cast<size_t>(n));
    record_read(offset, buf, n);
    return n;
}

int Input::read_inner(int64_t offset, uint8_t *buf, int buf_size) {
    AVIOContext *inner = inner_.get();
    // A failed read must not stay sticky: the download thread retries. A
    // failure also marks the context as at its end, and a retry would then
    // report the end of input instead of reading again.
    inner->error = 0;
    inner->eof_reached = 0;
    ReplyWatch watch;
    int n = avio_read_partial(inner, buf, buf_size);
    // Bytes of another resource are not the track's.
    if (const int changed = check_replies(watch); changed < 0) return changed;
    if (n > 0 && online_) note_transform(offset, n);
    return n;
}

// A read that gave no bytes (N): the end of the input, an error to pass on,
// or a cut to wait out. Returns what the read returns.
int Input::settle_failed_read(int64_t offset, int n, uint8_t *buf, int buf_size) {
    if (n == SM_ERROR_RESOURCE_CHANGED) return n;
    // With no size announced and no chunking, the body ends where the server
    // closes the connection (HTTP/1.0 and many stream servers), and FFmpeg
    // reports that close as an I/O error. Without a size it is the end of
    // input (a chunked body cut short reads the same, and ends there too):
    // such an end cannot be told from a cut, so nothing counts it as whole.
    if (n == AVERROR(EIO) && online_ && announced_bytes_ < 0) return AVERROR_EOF;
    const bool ended = n == 0 || n == AVERROR_EOF;
    // An encoded body is as long as it inflates to, whatever was announced.
    if (ended && (!online_ || transformed_ || announced_bytes_ <= 0 || offset >= announced_bytes_))
        return AVERROR_EOF;
    // Short of the size the server announced this is a cut that the
    // protocol could not resume (a response on a closing connection that
    // ends early reads like a complete one), and it must not pass for the
    // end of the resource.
    const int error = ended ? AVERROR(EIO) : n;
    if (!resumable(offset) || soundmill::interrupted(interrupt_)) return error;
    return resume(offset, error, buf, buf_size);
}

bool Input::resumable(int64_t offset) const {
    return online_ && !transformed_ && announced_bytes_ > 0 && offset >= 0 && offset < announced_bytes_ &&
           (inner_->seekable & AVIO_SEEKABLE_NORMAL);
}

// Waits out a cut at OFFSET: a new protocol context there, again and again,
// until one gives bytes (into BUF; for a seek, with no BUF, it is enough that
// it opened) or the setting's time has passed, which leaves the input cut.
int Input::resume(int64_t offset, int error, uint8_t *buf, int buf_size) {
    LOGW("input failed at byte %lld of %lld (%s); taking it up there", as_ll(offset), as_ll(announced_bytes_),
         av_error_text(error).c_str());
    RetryClock clock(interrupt_, resume_limit_);
    for (int attempt = 1;; attempt++) {
        const RetryClock::Next next = clock.pause();
        if (next == RetryClock::Next::kStop) return AVERROR_EXIT;
        if (next == RetryClock::Next::kSpent) break;
        ProtocolIo reopened;
        error = soundmill::open_protocol_at(url_, options_.get(), interrupt_, offset, first_, &reopened);
        // Another resource, or one that may not be fetched: waiting mends
        // neither.
        if (error == SM_ERROR_RESOURCE_CHANGED || error == SM_ERROR_INSECURE_REDIRECT) {
            gave_up_error_ = error;
            return error;
        }
        if (error >= 0) {
            inner_ = std::move(reopened);
            const int n = buf == nullptr ? 0 : read_inner(offset, buf, buf_size);
            if (n == SM_ERROR_RESOURCE_CHANGED) return n;
            if (n > 0 || buf == nullptr) {
                LOGI("input taken up at byte %lld after %lld ms", as_ll(offset), as_ll(clock.elapsed().count()));
                return n;
            }
            error = (n == 0 || n == AVERROR_EOF) ? AVERROR(EIO) : n;
        }
        LOGD("attempt %d at byte %lld: %s", attempt, as_ll(offset), av_error_text(error).c_str());
    }
    // A refused connection ends the reopen's response before it began: that
    // end is no end of the input.
    if (error == AVERROR_EOF) error = AVERROR(EIO);
    LOGW("input given up at byte %lld after %lld ms: %s", as_ll(offset), as_ll(clock.elapsed().count()),
         av_error_text(error).c_str());
    gave_up_error_ = error;
    return error;
}

int64_t Input::seek(int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) return size_for_demuxer();
    whence &= ~AVSEEK_FORCE;
    if (unmix_ && whence == SEEK_END) {
        offset += plan_.content_bytes;
        whence = SEEK_SET;
    }
    if (gave_up_error_ < 0) return gave_up_error_;
    // avio_size() asks for the end this way when the size is unknown; no
    // protocol seeks from the end.
    if (whence != SEEK_SET && whence != SEEK_CUR) return AVERROR(ENOSYS);
    const int64_t target = whence == SEEK_CUR ? avio_tell(inner_.get()) + offset : offset;
    // FFmpeg would ask an encoding server for a range of its encoded bytes
    // and inflate them as if they began the body.
    if (transformed_ && !in_inner_buffer(target)) return refuse_seek(target);
    inner_->error = 0;
    int64_t ret;
    bool whole_instead_of_range = false;
    {
        ReplyWatch watch;
        ret = avio_seek(inner_.get(), offset, whence);
        if (const int changed = check_replies(watch); changed < 0) return changed;
        // FFmpeg fails a range request answered with the whole resource.
        whole_instead_of_range = ret < 0 && watch.last() != nullptr && watch.last()->status == 200;
    }
    if (ret >= 0) return ret;
    if (whole_instead_of_range) return ranges_not_given(target);
    if (!(inner_->seekable & AVIO_SEEKABLE_NORMAL) && target < avio_tell(inner_.get())) return refuse_seek(target);
    if (!resumable(target) || soundmill::interrupted(interrupt_)) return ret;
    const int err = resume(target, static_cast<int>(ret), nullptr, 0);
    return err < 0 ? err : target;
}

int64_t Input::size_for_demuxer() {
    if (unmix_) return plan_.content_bytes;
    return avio_size(inner_.get());
}

// A seek back that needs a range the input does not give: the demuxer
// cannot go on, and retrying does not change that.
int64_t Input::refuse_seek(int64_t target) {
    if (!refusal_logged_) {
        LOGE("%s: the demuxer needs byte %lld again, and the server gives no ranges", url_.c_str(), as_ll(target));
        refusal_logged_ = true;
    }
    seek_refused_ = true;
    return SM_ERROR_NEEDS_RANGES;
}

// The server announced ranges, but answered a range request with the whole
// resource: from here on the input is read as from a server without them,
// and this seek fails as it would there.
int64_t Input::ranges_not_given(int64_t target) {
    LOGW("%s: the server announces byte ranges but answered byte %lld with the whole resource; read on as from a "
         "server without ranges",
         tonedeck::url_for_log(url_).c_str(), as_ll(target));
    inner_->seekable = 0;
    if (outer_ != nullptr) outer_->seekable = 0;
    seek_refused_ = true;
    return SM_ERROR_NEEDS_RANGES;
}

bool Input::in_inner_buffer(int64_t target) const {
    return target >= buffer_start(inner_.get()) && target <= inner_->pos;
}

// A body that FFmpeg inflates: the protocol's count of the bytes it received
// differs from the bytes it delivered, or more came than were announced.
void Input::note_transform(int64_t offset, int size_bytes) {
    if (transformed_) return;
    int64_t received_bytes = 0;
    const bool counts_differ = av_opt_get_int(inner_.get(), "offset", AV_OPT_SEARCH_CHILDREN, &received_bytes) >= 0 &&
                               received_bytes != inner_->pos;
    const bool past_size = announced_bytes_ > 0 && offset + size_bytes > announced_bytes_;
    if (!counts_differ && !past_size) return;
    if (outer_ != nullptr) outer_->seekable = 0;
    LOGW("%s comes encoded although asked for identity: it plays, but is neither resumed nor saved", url_.c_str());
    std::lock_guard<std::mutex> lock(g_save_mutex);
    transformed_ = true;
    cache_.discard();
}

void Input::record_read(int64_t offset, const uint8_t *data, int size_bytes) {
    if (size_bytes <= 0) return;
    delivered_.add(offset, offset + size_bytes);
    g_delivered_bytes.store(delivered_.covered_bytes());
    if (!online_) return;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    if (cache_.is_open()) {
        write_at(offset, data, static_cast<size_t>(size_bytes));
    } else if (!saving_asked_ && !presave_overflow_ && !presave_closed_) {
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
    if (cache_.write_at(offset, data, size_bytes)) saved_.add(offset, offset + static_cast<int64_t>(size_bytes));
}

void Input::start_saving(const char *cache_path) {
    if (!online_) return;
    if (cache_.is_open()) finish_saving();
    saving_asked_ = true;
    saved_.clear();
    if (transformed_) {
        LOGW("not saving to %s: the server encodes the track", cache_path);
    } else if (cache_.open(cache_path)) {
        if (presave_overflow_) LOGW("probe too large to keep; cache file will be incomplete");
        for (const auto &[offset, bytes] : presave_) write_at(offset, bytes.data(), bytes.size());
    }
    drop_probe_bytes();
}

// Keeps the cache file only when it holds the whole resource: then it is
// renamed onto its path; otherwise its temporary file goes.
void Input::finish_saving() {
    if (!cache_.is_open()) return;
    const int64_t size = announced_bytes_;
    const bool complete = !transformed_ && size > 0 && saved_.covers(0, size) && cache_.commit(size);
    if (!complete) {
        cache_.discard();
        LOGW("auto download incomplete, cache file removed: %s", cache_.path().c_str());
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

extern "C" void sm_log_message(void *context, int level, const char *fmt, va_list args) {
    soundmill::note_ffmpeg_message(context, level, fmt, args);
}

extern "C" int64_t sm_bytes_delivered(void) { return g_delivered_bytes.load(); }

extern "C" int sm_open_input(AVFormatContext **ps, const char *url, AVDictionary **options) {
    AVFormatContext *s = *ps;
    if (s == nullptr || url == nullptr) return AVERROR(EINVAL);
    // One input at a time: an input left open by the caller goes first.
    if (g_input != nullptr) publish_input(nullptr);

    auto in = std::make_unique<Input>(url);
    int ret = in->open_protocol(&s->interrupt_callback, options);
    if (ret < 0) {
        LOGE("cannot open %s: %s", tonedeck::url_for_log(url).c_str(), av_error_text(ret).c_str());
        return fail_open(ps, ret);
    }
    if (g_mix_audio.load() && !in->online()) in->plan_unmix();
    if (!in->attach_to(s)) return fail_open(ps, AVERROR(ENOMEM));

    Input *opening = in.get();
    publish_input(std::move(in));
    opening->begin_frame();
    ret = avformat_open_input(ps, url, nullptr, options);
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        opening->stop_keeping_probe();
    }
    // avformat_open_input() has freed the context but, with custom I/O, left
    // ours to us. Whatever the demuxer made of a refused seek, ranges would
    // have mended it.
    if (ret < 0) {
        const bool refused = opening->seek_was_refused();
        publish_input(nullptr);
        return refused && ret != AVERROR_EXIT ? SM_ERROR_NEEDS_RANGES : ret;
    }
    // Found now, the open fails at once; found at the first packet, it would
    // be a read error that no retry can mend.
    if (opening->data_out_of_reach(*ps)) {
        LOGE("%s: the track's data lies behind its index, and the server gives no ranges to go back", url);
        avformat_close_input(ps);
        publish_input(nullptr);
        return SM_ERROR_NEEDS_RANGES;
    }
    return 0;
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

extern "C" void sm_test_allow_unnamed_cache_files(int allowed) { soundmill::set_unnamed_files_allowed(allowed != 0); }
#endif

extern "C" int sm_read_frame(AVFormatContext *s, AVPacket *pkt) {
#ifdef TONEDECK_TEST_HOOKS
    if (int injected = 0; take_injected_error(&injected)) return injected;
#endif
    Input *in = g_input != nullptr && g_input->feeds(s) ? g_input.get() : nullptr;
    if (in != nullptr) in->begin_frame();
    int ret = av_read_frame(s, pkt);
    if (ret < 0 && ret != AVERROR_EOF && s->pb != nullptr) {
        s->pb->error = 0;
        s->pb->eof_reached = 0;
    }
    // Whatever the demuxer made of the refused seek, it will refuse again.
    if (ret < 0 && ret != AVERROR_EOF && in != nullptr && in->seek_was_refused()) return SM_ERROR_NEEDS_RANGES;
    return ret;
}

extern "C" void sm_close_input(AVFormatContext **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    bool ours = g_input != nullptr && g_input->feeds(*ps);
    avformat_close_input(ps);
    if (ours) publish_input(nullptr);
}
