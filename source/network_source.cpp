#include "source/network_source.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"
#include "source/end_reads.h"

namespace soundmill {

namespace {
// The least a first reader waits for the reply of the end asked for beside
// its first request.
constexpr std::chrono::milliseconds kTailWaitAtLeast{1000};
// What a skip over buffered bytes copies at a time.
constexpr size_t kSkipChunkBytes = 64 * 1024;
// What a frugal source asks for at a time: a few seconds of most tracks.
constexpr int64_t kFrugalRequestBytes = 256 * 1024;

long long as_ll(int64_t v) { return static_cast<long long>(v); }

bool is_encoded(const HttpRequest::Reply &reply) {
    return !reply.content_encoding.empty() && strcasecmp(reply.content_encoding.c_str(), "identity") != 0;
}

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
    if (wanted == nullptr || serve == nullptr || wanted() == 0) {
        // A wait that the engine's wish cut off, a wish withdrawn since: the
        // read is made again. The demuxer must never see that cut: a read
        // error ends its frame where the read stopped.
        return error == AVERROR_EXIT && wanted != nullptr;
    }
    // The wait was cut off mid-response: that request cannot go on.
    keep_unread(current_);
    end_request(current_);
    serve();
    return true;
}

NetworkSource::NetworkSource(const NetworkSource &primary, bool)
    : url_(primary.url_),
      first_reader_(false),
      base_(primary.base_),
      ranges_(primary.ranges_),
      interrupt_(primary.engine_interrupt_),
      engine_interrupt_(primary.engine_interrupt_),
      resume_limit_(primary.resume_limit_),
      announced_bytes_(primary.announced_bytes_),
      http_version_(primary.http_version_),
      first_(primary.first_),
      encoded_(primary.encoded_) {}

int NetworkSource::open(const AVIOInterruptCB &interrupt, const AVDictionary *options) {
    engine_interrupt_ = interrupt;
    interrupt_ = may_yield() ? AVIOInterruptCB{&NetworkSource::interrupt_or_yield, this} : engine_interrupt_;
    resume_limit_ = tonedeck::settings::resume_limit();
    base_ = request_options_of(url_, options);
    kind_ = resource_kind(url_);
    // A range from the start: a server that gives ranges answers 206.
    HttpRequestOptions whole = base_;
    whole.range_start = 0;
    if (frugal_) whole.range_end = kFrugalRequestBytes - 1;
    // A radio server sends its titles only when asked; any other ignores it.
    if (first_reader_) whole.headers.push_back(kIcyMetadata);
    auto request = std::make_unique<HttpRequest>(std::move(whole));
    // Beside it, the end that the opens of tracks of its kind read.
    if (const int64_t tail_bytes = first_reader_ ? end_read_bytes(kind_) : 0; tail_bytes > 0) {
        HttpRequestOptions tail = base_;
        tail.suffix_bytes = tail_bytes;
        tail_ = Flight{std::make_unique<HttpRequest>(std::move(tail)), -1, -1};
    }
    HttpRequest::Reply reply;
    const auto sent = std::chrono::steady_clock::now();
    const int ret = request->wait_reply(&reply, base_.silence_limit + kReplyMargin, &interrupt_);
    first_reply_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    if (ret < 0) return ret;
    if (reply.status >= 400) return error_of_status(reply.status);
    if (reply.status != 200 && (reply.status != 206 || reply.range_first != 0)) {
        LOGE("%s: answered with status %d", tonedeck::url_for_log(url_).c_str(), reply.status);
        return AVERROR(EIO);
    }
    encoded_ = is_encoded(reply);
    ranges_ = reply.status == 206 || reply.accepts_ranges;
    announced_bytes_ = reply.status == 206 ? reply.range_total : reply.content_length;
    first_ = Validators::of(reply, announced_bytes_);
    http_version_ = reply.http_version;
    live_ = announced_bytes_ < 0 && (reply.icy_metaint > 0 || !reply.icy_name.empty() || !reply.icy_genre.empty());
    station_name_ = tonedeck::formats::icy::utf8_or_latin1(reply.icy_name);
    station_genre_ = tonedeck::formats::icy::utf8_or_latin1(reply.icy_genre);
    follow_icy(reply);
    // Later requests go where the redirects led, as the first one did.
    if (!reply.effective_url.empty()) base_.url = reply.effective_url;
    // A bounded first request that the server answered as asked.
    const bool bounded = reply.status == 206 && reply.range_last >= 0 && reply.range_last + 1 < announced_bytes_;
    current_ = Flight{std::move(request), 0, bounded ? reply.range_last + 1 : -1};
    if (!random_access()) end_request(tail_);
    // HTTP/2 carries the next requests beside the download on one
    // connection; HTTP/1.1 needs one of its own for each, which a server
    // that closes its connections after each response does not keep.
    warm_wanted_ = first_reader_ && random_access() && reply.http_version == 11 && !reply.connection_close;
    return 0;
}

void NetworkSource::opened() {
    if (opened_) return;
    opened_ = true;
    // What this open read at the end, for the next track of its kind (where
    // the server names the versions of its files: a reply to a request of
    // the end could not be checked otherwise); the end asked for and not
    // read (a FLAC's open reads none) is let go.
    if (first_reader_ && random_access() && lowest_end_read_ >= 0 && !first_.if_range().empty())
        note_end_read(kind_, announced_bytes_ - lowest_end_read_);
    end_request(tail_);
    if (warm_wanted_) HttpClient::shared().warm(base_);
}

void NetworkSource::end_request(Flight &flight) { flight = Flight{}; }

void NetworkSource::drop_connection() {
    if (!random_access()) return;
    keep_unread(current_);
    end_request(current_);
    keep_unread(parked_);
    end_request(parked_);
}

void NetworkSource::keep_unread(Flight &flight) {
    if (flight.request == nullptr || !random_access() || listener_ == nullptr) return;
    skip_buffered(flight, flight.at + static_cast<int64_t>(flight.request->buffered_bytes()));
}

// Takes the bytes up to OFFSET out of FLIGHT's buffer (kept as if read,
// where the resource is random access): a short way forward costs no new
// request. False when they are not all there yet.
bool NetworkSource::skip_buffered(Flight &flight, int64_t offset) {
    if (flight.request == nullptr || offset < flight.at) return false;
    if (offset - flight.at > static_cast<int64_t>(flight.request->buffered_bytes())) return false;
    return keep_through(flight, offset, nullptr);
}

// Takes FLIGHT's bytes up to OFFSET, kept as if read, waiting for them with
// INTERRUPT (null: they are buffered already). False when the request
// failed first.
bool NetworkSource::keep_through(Flight &flight, int64_t offset, const AVIOInterruptCB *interrupt) {
    std::vector<uint8_t> chunk(std::min<size_t>(kSkipChunkBytes, static_cast<size_t>(offset - flight.at)));
    while (flight.at < offset) {
        const int want = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), offset - flight.at));
        const int n = flight.request->read(chunk.data(), want, interrupt);
        if (n <= 0) return false;
        if (random_access() && listener_ != nullptr) listener_->unread_bytes(flight.at, chunk.data(), n);
        flight.at += n;
    }
    return true;
}

int NetworkSource::read_before(int64_t offset, uint8_t *buf, int size_bytes, int64_t end) {
    if (gave_up_error_ < 0) return gave_up_error_;
    // Stopped is stopped, also for bytes the client holds already: the
    // demuxer reads nothing more once the engine has given its I/O up.
    if (soundmill::interrupted(engine_interrupt_)) return AVERROR_EXIT;
    // Past the end through held bytes: nothing to ask the server for (it
    // would refuse).
    if (random_access() && offset >= announced_bytes_) return AVERROR_EOF;
    note_encoded();
    const int64_t wanted_end = end > offset ? end : -1;
    int n = place(offset, wanted_end);
    if (n == 0) n = read_request(buf, size_bytes);
    if (n <= 0) n = settle_failed_read(offset, n, wanted_end, buf, size_bytes);
    return n;
}

// Brings a request to OFFSET that ends at END (or the resource's end, END
// < 0): 0, or the negative AVERROR of a request that failed.
int NetworkSource::place(int64_t offset, int64_t end) {
    if (serves(current_, offset, end)) return 0;
    if (serves(parked_, offset, end)) {
        std::swap(current_, parked_);
        current_.request->hold(false);
        return 0;
    }
    // A jump into the end of the resource while the demuxer opens it.
    if (!opened_ && first_reader_ && announced_bytes_ > 0 && offset >= announced_bytes_ / 2)
        lowest_end_read_ = lowest_end_read_ < 0 ? offset : std::min(lowest_end_read_, offset);
    if (take_tail(offset, end)) return 0;
    if (frugal_ && random_access() && end < 0) end = std::min(announced_bytes_, offset + kFrugalRequestBytes);
    return request_at(offset, end, false);
}

// The end of the resource, asked for beside the first request, takes over
// a read in it: the current request is parked as for any read elsewhere.
// False where it cannot (a read before it; a reply that is not the end of
// this very version of the resource), which drops it.
bool NetworkSource::take_tail(int64_t offset, int64_t end) {
    if (tail_.request == nullptr || end >= 0 || !random_access()) return false;
    if (tail_.at < 0) {
        HttpRequest::Reply reply;
        // A reply that takes much longer than the first one's is not waited
        // for: the request of its own would be answered sooner.
        const auto wait = std::min(base_.silence_limit, std::max(kTailWaitAtLeast, 2 * first_reply_time_));
        const int ret = tail_.request->wait_reply(&reply, wait, &interrupt_);
        // No If-Range could go with it: the version is checked here, and
        // one without a validator to compare is not taken.
        if (ret < 0 || reply.status != 206 || reply.range_first <= 0 || reply.range_last != announced_bytes_ - 1 ||
            reply.range_total != announced_bytes_ || is_encoded(reply) || !first_.named_in(reply)) {
            end_request(tail_);
            return false;
        }
        tail_.at = reply.range_first;
    }
    if (offset < tail_.at) return false;
    if (!keep_through(tail_, offset, &interrupt_)) {
        end_request(tail_);
        return false;
    }
    park();
    current_ = std::move(tail_);
    tail_ = Flight{};
    return true;
}

// Whether FLIGHT can go on to OFFSET with no request: it stands there (or
// has brought the bytes up to there) and ends where the read wants it to.
// Bytes held further on: a request asks only for those before them, so
// that the server sends nothing read from elsewhere.
bool NetworkSource::serves(Flight &flight, int64_t offset, int64_t end) {
    if (flight.request == nullptr || flight.spent()) return false;
    if (end >= 0 && flight.end != end) return false;
    return flight.at == offset || skip_buffered(flight, offset);
}

// The current request makes way for one elsewhere: a first reader's is
// parked while it has more to bring, in place of the one parked before, and
// held (it takes no bandwidth from the request that reads now). A second
// reader's moves are a moved download's and do not come back.
void NetworkSource::park() {
    keep_unread(parked_);
    end_request(parked_);
    const bool more = first_reader_ && random_access() && current_.request != nullptr && !current_.spent() &&
                      current_.at < announced_bytes_;
    if (more) {
        parked_ = std::move(current_);
        current_ = Flight{};
        parked_.request->hold(true);
    } else {
        keep_unread(current_);
        end_request(current_);
    }
}

// A new request from OFFSET to END. RESUMING says what an answer other than
// the range means: for a resume the resource has changed; for a read
// elsewhere (after a seek) it has, or the server gives no ranges after all.
// The request in flight stays until the new one has been answered with the
// range, so that a refusal leaves the reader where it was.
int NetworkSource::request_at(int64_t offset, int64_t end, bool resuming) {
    HttpRequest::Reply reply;
    std::unique_ptr<HttpRequest> request;
    int ret = request_range(base_, offset, end, first_, interrupt_, &reply, &request);
    if (ret == kErrorNotTheRange) {
        const std::string shown = tonedeck::url_for_log(url_);
        if (!resuming && reply.status == 200 && !first_.changed_in(reply)) return static_cast<int>(ranges_not_given(offset));
        if (!resuming && first_.changed_in(reply)) {
            LOGW("%s has changed since the download began: %s", shown.c_str(), first_.describe_change(reply).c_str());
        } else {
            LOGW("%s answered the resume at byte %lld with status %d instead of that range: it has changed since the "
                 "download began (or ignores ranges)",
                 shown.c_str(), as_ll(offset), reply.status);
        }
        ret = SM_ERROR_RESOURCE_CHANGED;
    }
    if (ret < 0) {
        // Another resource, or one that may not be fetched: waiting mends
        // neither.
        if (ret == SM_ERROR_RESOURCE_CHANGED || ret == SM_ERROR_INSECURE_REDIRECT) gave_up_error_ = ret;
        return ret;
    }
    if (!resuming) park();
    current_ = Flight{std::move(request), offset, end};
    return 0;
}

int NetworkSource::read_request(uint8_t *buf, int size_bytes) {
    for (;;) {
        int n = current_.request->read(buf, size_bytes, &interrupt_);
        if (n > 0 && icy_ != nullptr) {
            std::optional<std::string> title;
            n = icy_->filter(buf, n, &title);
            if (title && listener_ != nullptr) listener_->stream_title(*title);
            // Metadata alone: the audio comes in the next read.
            if (n == 0) continue;
        }
        if (n > 0) current_.at += n;
        return n == 0 ? AVERROR_EOF : n;
    }
}

// A read that gave no bytes (N): the end of the resource, an error to pass
// on, or a cut to wait out. Returns what the read returns.
int NetworkSource::settle_failed_read(int64_t offset, int n, int64_t end, uint8_t *buf, int size_bytes) {
    if (n == SM_ERROR_RESOURCE_CHANGED || n == SM_ERROR_NEEDS_RANGES || n == SM_ERROR_INSECURE_REDIRECT ||
        n == AVERROR_EXIT)
        return n;
    // A radio stream has no end: its server closed the connection, or it
    // fell silent.
    if (live_ && !soundmill::interrupted(interrupt_)) return reconnect(n, buf, size_bytes);
    // With no size announced and no chunking, the body ends where the server
    // closes the connection (HTTP/1.0 and many stream servers). Without a
    // size a cut is the end of input (a chunked body cut short reads the
    // same, and ends there too): such an end cannot be told from a cut, so
    // nothing counts it as whole.
    if (announced_bytes_ < 0 && (n == AVERROR(ECONNRESET) || n == AVERROR(EIO))) return AVERROR_EOF;
    const bool ended = n == AVERROR_EOF;
    // An encoded body is as long as it inflates to, whatever was announced.
    if (ended && (encoded_ || announced_bytes_ <= 0 || offset >= announced_bytes_)) return AVERROR_EOF;
    // Short of the size the server announced this is a cut (a response on a
    // closing connection that ends early reads like a complete one), and it
    // must not pass for the end of the resource.
    const int error = ended ? AVERROR(EIO) : n;
    if (!resumable(offset) || soundmill::interrupted(interrupt_)) return error;
    return resume(offset, end, error, buf, size_bytes);
}

bool NetworkSource::resumable(int64_t offset) const {
    return !encoded_ && announced_bytes_ > 0 && offset >= 0 && offset < announced_bytes_ && ranges_;
}

// Waits out a cut at OFFSET: a new request there at once, then again and
// again with growing pauses, until one gives bytes (into BUF) or the
// setting's time has passed, which leaves the source cut.
int NetworkSource::resume(int64_t offset, int64_t end, int error, uint8_t *buf, int size_bytes) {
    LOGW("input failed at byte %lld of %lld (%s); taking it up there", as_ll(offset), as_ll(announced_bytes_),
         av_error_text(error).c_str());
    end_request(current_);
    RetryClock clock(interrupt_, resume_limit_);
    // A connection that went down is often up again at once (a server that
    // closed a kept one); the pauses are for an outage.
    bool stopped = false;
    for (int attempt = 1; clock.next_attempt(attempt, &stopped); attempt++) {
        error = request_at(offset, end, true);
        if (error == SM_ERROR_RESOURCE_CHANGED || error == SM_ERROR_INSECURE_REDIRECT) return error;
        if (error >= 0) {
            const int n = read_request(buf, size_bytes);
            if (n > 0) {
                LOGI("input taken up at byte %lld after %lld ms", as_ll(offset), as_ll(clock.elapsed().count()));
                return n;
            }
            error = n == AVERROR_EOF ? AVERROR(EIO) : n;
        }
        LOGD("attempt %d at byte %lld: %s", attempt, as_ll(offset), av_error_text(error).c_str());
    }
    if (stopped) return AVERROR_EXIT;
    LOGW("input given up at byte %lld after %lld ms: %s", as_ll(offset), as_ll(clock.elapsed().count()),
         av_error_text(error).c_str());
    end_request(current_);
    gave_up_error_ = error;
    return error;
}

int64_t NetworkSource::seek(int64_t target) {
    if (gave_up_error_ < 0) return gave_up_error_;
    if (current_.request != nullptr && (target == current_.at || skip_buffered(current_, target))) return target;
    // A client asked for an encoded body's ranges would get ranges of its
    // encoded bytes, to be inflated as if they began the body.
    if (encoded_ || !ranges_) {
        if (current_.request != nullptr && target > current_.at) return skip_forward(target);
        return refuse_seek(target);
    }
    if (target < 0 || (announced_bytes_ >= 0 && target > announced_bytes_)) return AVERROR(EINVAL);
    // Nothing to ask for at the end; and a reader without a request (a
    // second reader, one whose connection was dropped) makes it at its read,
    // which knows how far to ask.
    if (current_.request == nullptr || target >= announced_bytes_) return target;
    // The request goes out now, so that a refusal fails the seek (and the
    // demuxer reads on where it was) rather than the read after it.
    const int ret = place(target, -1);
    return ret < 0 ? ret : target;
}

// Reads a body that cannot be asked for again on to TARGET, dropping what
// lies before it.
int64_t NetworkSource::skip_forward(int64_t target) {
    std::vector<uint8_t> chunk(kSkipChunkBytes);
    while (current_.at < target) {
        const int want = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), target - current_.at));
        const int n = read_request(chunk.data(), want);
        if (n < 0) return n;
    }
    return target;
}

// A seek back that needs a range the resource does not give: the demuxer
// cannot go on, and retrying does not change that.
int64_t NetworkSource::refuse_seek(int64_t target) {
    if (!refusal_logged_) {
        LOGE("%s: the demuxer needs byte %lld again, and the server gives no ranges",
             tonedeck::url_for_log(url_).c_str(), as_ll(target));
        refusal_logged_ = true;
    }
    seek_refused_ = true;
    return SM_ERROR_NEEDS_RANGES;
}

// The server announced ranges, but answered a range request with the whole
// resource: from here on it is read as from a server without them, and this
// read fails as a seek would there.
int64_t NetworkSource::ranges_not_given(int64_t target) {
    LOGW("%s: the server announces byte ranges but answered byte %lld with the whole resource; read on as from a "
         "server without ranges",
         tonedeck::url_for_log(url_).c_str(), as_ll(target));
    ranges_ = false;
    seek_refused_ = true;
    return SM_ERROR_NEEDS_RANGES;
}

void NetworkSource::note_encoded() {
    if (!encoded_ || encoded_told_) return;
    encoded_told_ = true;
    LOGW("%s comes encoded although asked for identity: it plays, but is neither resumed nor saved",
         tonedeck::url_for_log(url_).c_str());
    if (listener_ != nullptr) listener_->body_encoded();
}

}  // namespace soundmill
