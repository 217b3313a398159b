#include "soundmill/input.h"

#include <fcntl.h>

#include "soundmill/soundmill.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/input_url.h"
#include "common/log.h"
#include "common/url_text.h"
#include "common/settings.h"

namespace soundmill {

std::mutex g_save_mutex;
std::atomic<int> g_saved_complete{0};
std::atomic<int64_t> g_delivered_bytes{0};
std::atomic<int64_t> g_received_bytes{0};

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

const char *local_path(const char *url) {
    return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
}

long long as_ll(int64_t v) { return static_cast<long long>(v); }

// Position in the resource of the first byte that CONTEXT still buffers.
int64_t buffer_start(const AVIOContext *context) {
    return context->pos - static_cast<int64_t>(context->buf_end - context->buffer);
}

}  // namespace

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

bool is_local(const char *url) { return !tonedeck::is_network_url(url); }

namespace {
std::atomic<int (*)(void)> g_yield_wanted{nullptr};
std::atomic<void (*)(void)> g_yield_serve{nullptr};
}  // namespace

void set_read_yield(int (*wanted)(void), void (*serve)(void)) {
    g_yield_serve.store(serve);
    g_yield_wanted.store(wanted);
}

int Input::interrupt_or_yield(void *opaque) {
    const auto *in = static_cast<const Input *>(opaque);
    if (soundmill::interrupted(in->engine_interrupt_)) return 1;
    int (*wanted)(void) = g_yield_wanted.load();
    return wanted != nullptr && wanted() != 0 ? 1 : 0;
}

bool Input::yield_to_engine(int error) {
    if (!may_yield() || error >= 0 || error == AVERROR_EOF || error == SM_ERROR_RESOURCE_CHANGED) return false;
    if (gave_up_error_ < 0 || soundmill::interrupted(engine_interrupt_)) return false;
    int (*wanted)(void) = g_yield_wanted.load();
    void (*serve)(void) = g_yield_serve.load();
    if (wanted == nullptr || serve == nullptr || wanted() == 0) return false;
    // The wait was cut off mid-response: that connection cannot go on.
    keep_unread();
    inner_.reset();
    inner_end_ = -1;
    serve();
    return true;
}

int Input::open_protocol(const AVIOInterruptCB *interrupt, AVDictionary **options) {
    if (interrupt != nullptr) engine_interrupt_ = *interrupt;
    interrupt_ = may_yield() ? AVIOInterruptCB{&Input::interrupt_or_yield, this} : engine_interrupt_;
    AVDictionary *copy = nullptr;
    if (options != nullptr) av_dict_copy(&copy, *options, 0);
    options_.reset(copy);
    if (online_) resume_limit_ = tonedeck::settings::resume_limit();
    HttpReply reply;
    int ret = open_following_redirects(url_, 0, AVIO_FLAG_READ, options, interrupt_, &inner_, &reply);
    if (ret >= 0 && online_) {
        announced_bytes_ = avio_size(inner_.get());
        first_ = Validators::of(reply, announced_bytes_);
        ask_for_same_resource();
    }
    if (ret >= 0) {
        ranges_ = (inner_->seekable & AVIO_SEEKABLE_NORMAL) != 0;
        resource_bytes_ = avio_size(inner_.get());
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

Input::Input(Input &primary, bool)
    : online_(primary.online_),
      url_(primary.url_),
      primary_(&primary),
      unmix_(primary.unmix_),
      plan_(primary.plan_),
      interrupt_(primary.engine_interrupt_),
      engine_interrupt_(primary.engine_interrupt_),
      resume_limit_(primary.resume_limit_),
      announced_bytes_(primary.announced_bytes_),
      first_(primary.first_),
      presave_closed_(true) {
    AVDictionary *copy = nullptr;
    av_dict_copy(&copy, primary.options_.get(), 0);
    options_.reset(copy);
    ranges_ = primary.ranges_;
    resource_bytes_ = primary.resource_bytes_;
    primary.moved_ = true;
}

void Input::plan_unmix() {
    if (tonedeck::build_unmix_plan(local_path(url_.c_str()), &plan_)) {
        unmix_ = true;
    } else {
        LOGW("cannot walk mixed file %s; served as it is", url_.c_str());
    }
}

AVIOContext *Input::context() {
    if (outer_ != nullptr) return outer_.get();
    auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return nullptr;
    AVIOContext *io = avio_alloc_context(buffer, kIoBufferBytes, 0, &handle_, read_packet, nullptr, seek_packet);
    if (io == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    outer_.reset(io);
    outer_->seekable = inner_ != nullptr ? inner_->seekable : (ranges_ ? AVIO_SEEKABLE_NORMAL : 0);
    return io;
}

bool Input::attach_to(AVFormatContext *s) {
    AVIOContext *io = context();
    if (io == nullptr) return false;
    s->pb = io;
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
    return static_cast<Handle *>(opaque)->input->read(buf, buf_size);
}

int64_t Input::seek_packet(void *opaque, int64_t offset, int whence) {
    return static_cast<Handle *>(opaque)->input->seek(offset, whence);
}

int Input::read(uint8_t *buf, int buf_size) {
    // Past the limit of a resume the input is cut for good: every read says
    // so at once instead of waiting it out again.
    if (gave_up_error_ < 0) return gave_up_error_;
    const int64_t offset = pos_;
    if (unmix_) {
        int64_t left = plan_.content_bytes - offset;
        if (left <= 0) return AVERROR_EOF;
        if (buf_size > left) buf_size = static_cast<int>(left);
    }
    int n = read_once(offset, buf, buf_size);
    // The engine took the thread while the read waited: the same byte again,
    // from what is held now or over a new connection.
    while (n < 0 && yield_to_engine(n)) n = read_once(offset, buf, buf_size);
    if (n < 0) return n;
    pos_ = offset + n;
    return n;
}

int Input::read_once(int64_t offset, uint8_t *buf, int buf_size) {
    int n = read_held(offset, buf, buf_size);
    if (n == 0 && wait_for_piece(offset)) n = read_held(offset, buf, buf_size);
    // A reader that comes to the end through held bytes asks the server
    // for nothing past it (which it would refuse).
    if (n == 0 && movable() && online_ && offset >= announced_bytes_) return AVERROR_EOF;
    if (n == 0) {
        n = place_inner(offset);
        if (n == 0) n = read_inner(offset, buf, buf_size);
        if (n <= 0) n = settle_failed_read(offset, n, buf, buf_size);
        if (n < 0) return n;
        if (unmix_) tonedeck::apply_unmix(plan_, offset, buf, static_cast<size_t>(n));
        record_read(offset, buf, n);
    }
    return n;
}

// Brings the protocol context to OFFSET, where the demuxer reads on: 0, or
// the negative AVERROR of a seek or an open that failed.
int Input::place_inner(int64_t offset) {
    // Bytes held further on: the request asks only for those before them,
    // so that the server sends nothing this reader will read from the file.
    if (const int64_t end = held_ahead(offset); end > offset) {
        if (inner_ != nullptr && inner_end_ == end && avio_tell(inner_.get()) == offset) return 0;
        keep_unread();
        inner_.reset();
        return reopen_at(offset, end);
    }
    if (inner_ == nullptr) return reopen_at(offset);
    if (avio_tell(inner_.get()) == offset) return 0;
    // A bounded request ends where it was asked to, wherever FFmpeg's seek
    // would take it: its end would then read as a cut. A new request.
    if (inner_end_ > 0) {
        keep_unread();
        inner_.reset();
        return reopen_at(offset);
    }
    const int64_t ret = seek_inner(offset);
    return ret < 0 ? static_cast<int>(ret) : 0;
}

// A protocol context that begins at OFFSET, for a reader whose connection
// was closed or never opened; a failure is waited out as a cut is.
int Input::reopen_at(int64_t offset, int64_t end) {
    inner_end_ = -1;
    if (!online_) {
        AVIOContext *io = nullptr;
        int ret = avio_open2(&io, url_.c_str(), AVIO_FLAG_READ, &interrupt_, nullptr);
        inner_.reset(io);
        if (ret < 0) return ret;
        const int64_t at = avio_seek(io, offset, SEEK_SET);
        return at < 0 ? static_cast<int>(at) : 0;
    }
    ProtocolIo reopened;
    Dict bounded;
    if (end > offset) {
        AVDictionary *copy = nullptr;
        av_dict_copy(&copy, options_.get(), 0);
        av_dict_set_int(&copy, "end_offset", end, 0);
        bounded.reset(copy);
    }
    int error = soundmill::open_protocol_at(url_, bounded ? bounded.get() : options_.get(), interrupt_, offset, first_,
                                            &reopened);
    if (error >= 0) {
        inner_ = std::move(reopened);
        if (end > offset) inner_end_ = end;
        return 0;
    }
    if (error == SM_ERROR_RESOURCE_CHANGED || error == SM_ERROR_INSECURE_REDIRECT) {
        gave_up_error_ = error;
        return error;
    }
    if (!resumable(offset) || soundmill::interrupted(interrupt_)) return error;
    error = resume(offset, error, nullptr, 0);
    return error < 0 ? error : 0;
}

int Input::read_inner(int64_t offset, uint8_t *buf, int buf_size) {
    AVIOContext *inner = inner_.get();
    // A failed read must not stay sticky: the download thread retries. A
    // failure also marks the context as at its end, and a retry would then
    // report the end of input instead of reading again.
    inner->error = 0;
    inner->eof_reached = 0;
    ReplyWatch watch;
    // A local file gives all it is asked for at once, and a request larger
    // than the inner buffer goes straight into the demuxer's: a partial read
    // would copy every byte through the inner buffer first. Over the network
    // a partial read hands on what has come, instead of waiting for all.
    const bool whole = !online_ && (inner->seekable & AVIO_SEEKABLE_NORMAL);
    int n = whole ? avio_read(inner, buf, buf_size) : avio_read_partial(inner, buf, buf_size);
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
    return online_ && !transformed_ && announced_bytes_ > 0 && offset >= 0 && offset < announced_bytes_ && ranges_;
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
    const int64_t target = whence == SEEK_CUR ? pos_ + offset : offset;
    // FFmpeg would ask an encoding server for a range of its encoded bytes
    // and inflate them as if they began the body.
    if (transformed_ && !in_inner_buffer(target)) return refuse_seek(target);
    // The protocol follows when a read needs it: a reader without a
    // connection opens one there, and held bytes need none. Before held
    // bytes the read asks for a bounded range (place_inner): a request made
    // here would be replaced unread, a round trip for nothing.
    if (inner_ == nullptr || owner().holds(target) || held_ahead(target) > target) {
        if (target < 0 || (resource_bytes_ >= 0 && target > resource_bytes_)) return AVERROR(EINVAL);
        pos_ = target;
        return target;
    }
    const int64_t ret = seek_inner(target);
    if (ret >= 0) pos_ = target;
    return ret;
}

int64_t Input::seek_inner(int64_t target) {
    // FFmpeg's own seek drops its buffer with the connection.
    if (!in_inner_buffer(target)) keep_unread();
    inner_->error = 0;
    int64_t ret;
    bool whole_instead_of_range = false;
    {
        ReplyWatch watch;
        ret = avio_seek(inner_.get(), target, SEEK_SET);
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
    return inner_ != nullptr ? avio_size(inner_.get()) : resource_bytes_;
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
    ranges_ = false;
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

}  // namespace soundmill
