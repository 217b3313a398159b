#include "source/network_source.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <atomic>

#include "common/log.h"
#include "common/settings.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"
#include "source/resume.h"

namespace soundmill {

namespace {

long long as_ll(int64_t v) { return static_cast<long long>(v); }


std::atomic<int (*)(void)> g_yield_wanted{nullptr};
std::atomic<void (*)(void)> g_yield_serve{nullptr};

}  // namespace

void set_read_yield(int (*wanted)(void), void (*serve)(void)) {
    g_yield_serve.store(serve);
    g_yield_wanted.store(wanted);
}

int NetworkSource::interrupt_or_yield(void *opaque) {
    const auto *source = static_cast<const NetworkSource *>(opaque);
    if (soundmill::interrupted(source->engine_interrupt_)) return 1;
    int (*wanted)(void) = g_yield_wanted.load();
    return wanted != nullptr && wanted() != 0 ? 1 : 0;
}

bool NetworkSource::give_way(int error) {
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

NetworkSource::NetworkSource(const NetworkSource &primary, bool)
    : url_(primary.url_),
      first_reader_(false),
      ranges_(primary.ranges_),
      resource_bytes_(primary.resource_bytes_),
      interrupt_(primary.engine_interrupt_),
      engine_interrupt_(primary.engine_interrupt_),
      resume_limit_(primary.resume_limit_),
      announced_bytes_(primary.announced_bytes_),
      first_(primary.first_) {
    AVDictionary *copy = nullptr;
    av_dict_copy(&copy, primary.options_.get(), 0);
    options_.reset(copy);
}

int NetworkSource::open(const AVIOInterruptCB &interrupt, AVDictionary **options) {
    engine_interrupt_ = interrupt;
    interrupt_ = may_yield() ? AVIOInterruptCB{&NetworkSource::interrupt_or_yield, this} : engine_interrupt_;
    AVDictionary *copy = nullptr;
    if (options != nullptr) av_dict_copy(&copy, *options, 0);
    options_.reset(copy);
    resume_limit_ = tonedeck::settings::resume_limit();
    HttpReply reply;
    const int ret = open_following_redirects(url_, 0, AVIO_FLAG_READ, options, interrupt_, &inner_, &reply);
    if (ret < 0) return ret;
    announced_bytes_ = avio_size(inner_.get());
    first_ = Validators::of(reply, announced_bytes_);
    ask_for_same_resource();
    ranges_ = (inner_->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    resource_bytes_ = avio_size(inner_.get());
    return 0;
}

// Every later request (FFmpeg's own range requests and reconnects, and the
// resumes) carries If-Range with the first response's validator: a server
// whose resource has changed answers with the whole new one, which FFmpeg
// and the source refuse, instead of a range of it.
void NetworkSource::ask_for_same_resource() {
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
// of another resource (a server that ignores If-Range) leaves the source cut.
int NetworkSource::check_replies(const ReplyWatch &watch) {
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

int64_t NetworkSource::buffered_from() const { return inner_ != nullptr ? buffer_start(inner_.get()) : -1; }

void NetworkSource::drop_connection() {
    if (!random_access()) return;
    keep_unread();
    inner_.reset();
}

void NetworkSource::keep_unread() {
    if (inner_ == nullptr || !random_access() || listener_ == nullptr) return;
    const int64_t unread_bytes = inner_->buf_end - inner_->buf_ptr;
    if (unread_bytes > 0) listener_->unread_bytes(avio_tell(inner_.get()), inner_->buf_ptr, static_cast<int>(unread_bytes));
}

int NetworkSource::read_before(int64_t offset, uint8_t *buf, int size_bytes, int64_t end) {
    if (gave_up_error_ < 0) return gave_up_error_;
    // Past the end through held bytes: nothing to ask the server for (it
    // would refuse).
    if (random_access() && offset >= announced_bytes_) return AVERROR_EOF;
    int n = place(offset, end);
    if (n == 0) n = read_inner(offset, buf, size_bytes);
    if (n <= 0) n = settle_failed_read(offset, n, buf, size_bytes);
    return n;
}

// Brings the protocol context to OFFSET: 0, or the negative AVERROR of a
// seek or an open that failed.
int NetworkSource::place(int64_t offset, int64_t end) {
    // Bytes held further on: the request asks only for those before them,
    // so that the server sends nothing this reader will read from elsewhere.
    if (end > offset) {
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
int NetworkSource::reopen_at(int64_t offset, int64_t end) {
    inner_end_ = -1;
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

int NetworkSource::read_inner(int64_t offset, uint8_t *buf, int size_bytes) {
    AVIOContext *inner = inner_.get();
    // A failed read must not stay sticky: the download thread retries. A
    // failure also marks the context as at its end, and a retry would then
    // report the end of input instead of reading again.
    inner->error = 0;
    inner->eof_reached = 0;
    ReplyWatch watch;
    // A partial read hands on what has come, instead of waiting for all.
    const int n = avio_read_partial(inner, buf, size_bytes);
    // Bytes of another resource are not the track's.
    if (const int changed = check_replies(watch); changed < 0) return changed;
    if (n > 0) note_transform(offset, n);
    return n;
}

// A read that gave no bytes (N): the end of the resource, an error to pass
// on, or a cut to wait out. Returns what the read returns.
int NetworkSource::settle_failed_read(int64_t offset, int n, uint8_t *buf, int size_bytes) {
    if (n == SM_ERROR_RESOURCE_CHANGED) return n;
    // With no size announced and no chunking, the body ends where the server
    // closes the connection (HTTP/1.0 and many stream servers), and FFmpeg
    // reports that close as an I/O error. Without a size it is the end of
    // input (a chunked body cut short reads the same, and ends there too):
    // such an end cannot be told from a cut, so nothing counts it as whole.
    if (n == AVERROR(EIO) && announced_bytes_ < 0) return AVERROR_EOF;
    const bool ended = n == 0 || n == AVERROR_EOF;
    // An encoded body is as long as it inflates to, whatever was announced.
    if (ended && (transformed_ || announced_bytes_ <= 0 || offset >= announced_bytes_)) return AVERROR_EOF;
    // Short of the size the server announced this is a cut that the
    // protocol could not resume (a response on a closing connection that
    // ends early reads like a complete one), and it must not pass for the
    // end of the resource.
    const int error = ended ? AVERROR(EIO) : n;
    if (!resumable(offset) || soundmill::interrupted(interrupt_)) return error;
    return resume(offset, error, buf, size_bytes);
}

bool NetworkSource::resumable(int64_t offset) const {
    return !transformed_ && announced_bytes_ > 0 && offset >= 0 && offset < announced_bytes_ && ranges_;
}

// Waits out a cut at OFFSET: a new protocol context there, again and again,
// until one gives bytes (into BUF; for a seek, with no BUF, it is enough that
// it opened) or the setting's time has passed, which leaves the source cut.
int NetworkSource::resume(int64_t offset, int error, uint8_t *buf, int size_bytes) {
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
            const int n = buf == nullptr ? 0 : read_inner(offset, buf, size_bytes);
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
    // end is no end of the resource.
    if (error == AVERROR_EOF) error = AVERROR(EIO);
    LOGW("input given up at byte %lld after %lld ms: %s", as_ll(offset), as_ll(clock.elapsed().count()),
         av_error_text(error).c_str());
    gave_up_error_ = error;
    return error;
}

int64_t NetworkSource::seek(int64_t target) {
    if (gave_up_error_ < 0) return gave_up_error_;
    // FFmpeg would ask an encoding server for a range of its encoded bytes
    // and inflate them as if they began the body.
    if (transformed_ && !in_inner_buffer(target)) return refuse_seek(target);
    // A reader without a connection opens one where it reads next.
    if (inner_ == nullptr) {
        if (target < 0 || (resource_bytes_ >= 0 && target > resource_bytes_)) return AVERROR(EINVAL);
        return target;
    }
    return seek_inner(target);
}

int64_t NetworkSource::seek_inner(int64_t target) {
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

// A seek back that needs a range the resource does not give: the demuxer
// cannot go on, and retrying does not change that.
int64_t NetworkSource::refuse_seek(int64_t target) {
    if (!refusal_logged_) {
        LOGE("%s: the demuxer needs byte %lld again, and the server gives no ranges", url_.c_str(), as_ll(target));
        refusal_logged_ = true;
    }
    seek_refused_ = true;
    return SM_ERROR_NEEDS_RANGES;
}

// The server announced ranges, but answered a range request with the whole
// resource: from here on it is read as from a server without them, and this
// seek fails as it would there.
int64_t NetworkSource::ranges_not_given(int64_t target) {
    LOGW("%s: the server announces byte ranges but answered byte %lld with the whole resource; read on as from a "
         "server without ranges",
         tonedeck::url_for_log(url_).c_str(), as_ll(target));
    inner_->seekable = 0;
    ranges_ = false;
    seek_refused_ = true;
    return SM_ERROR_NEEDS_RANGES;
}

bool NetworkSource::in_inner_buffer(int64_t target) const {
    return inner_ != nullptr && target >= buffer_start(inner_.get()) && target <= inner_->pos;
}

// A body that FFmpeg inflates: the protocol's count of the bytes it received
// differs from the bytes it delivered, or more came than were announced.
void NetworkSource::note_transform(int64_t offset, int size_bytes) {
    if (transformed_) return;
    int64_t received_bytes = 0;
    const bool counts_differ = av_opt_get_int(inner_.get(), "offset", AV_OPT_SEARCH_CHILDREN, &received_bytes) >= 0 &&
                               received_bytes != inner_->pos;
    const bool past_size = announced_bytes_ > 0 && offset + size_bytes > announced_bytes_;
    if (!counts_differ && !past_size) return;
    LOGW("%s comes encoded although asked for identity: it plays, but is neither resumed nor saved", url_.c_str());
    transformed_ = true;
    if (listener_ != nullptr) listener_->body_encoded();
}

}  // namespace soundmill
