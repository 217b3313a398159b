/*
 * Builds range requests that stay tied to the first response of a resource, and paces the attempts
 * to reconnect. Validators::of() takes the identity from the first reply, request_range() sends it
 * as If-Range, and changed_in() then compares the reply with it, since a server may ignore
 * If-Range. RetryClock stands apart from this: it holds only the time and the interrupt callback,
 * and its caller makes the attempts.
 */
#include "source/resume.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"

namespace soundmill {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{250};
// Far enough apart not to crowd a network that is coming back, close enough
// that the track goes on soon after it has.
constexpr std::chrono::milliseconds kLongestDelay{4000};
// How often a pause looks at the interrupt callback: a stop or a close must
// get through within half a second.
constexpr std::chrono::milliseconds kInterruptSlice{10};
constexpr std::chrono::milliseconds kReplyMargin{5000};

}  // namespace

bool interrupted(const AVIOInterruptCB &interrupt) {
    return interrupt.callback != nullptr && interrupt.callback(interrupt.opaque) != 0;
}

// The limit runs from here, so time spent in the attempts counts against it as well as the pauses.
RetryClock::RetryClock(const AVIOInterruptCB &interrupt, std::chrono::milliseconds limit)
    : interrupt_(interrupt), limit_(limit), start_(std::chrono::steady_clock::now()), delay_(kFirstDelay) {}

std::chrono::milliseconds RetryClock::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

// With a limit of 1000 ms and instant attempts, the pauses are about 250, 500 and 250 ms (cut from
// 1000 by what is left), and the next call gives kSpent.
RetryClock::Next RetryClock::pause() {
    if (interrupted(interrupt_)) return Next::kStop;
    const std::chrono::milliseconds left = limit_ - elapsed();
    if (left <= std::chrono::milliseconds::zero()) return Next::kSpent;
    // The last pause ends at the limit, where one more attempt is made.
    const auto until = std::chrono::steady_clock::now() + std::min(delay_, left);
    delay_ = std::min(delay_ * 2, kLongestDelay);
    while (std::chrono::steady_clock::now() < until) {
        if (interrupted(interrupt_)) return Next::kStop;
        std::this_thread::sleep_for(kInterruptSlice);
    }
    // A trip during the last slice of sleep must not pass as kRetry.
    return interrupted(interrupt_) ? Next::kStop : Next::kRetry;
}

Validators Validators::of(const HttpRequest::Reply &reply, int64_t size_bytes) {
    Validators v;
    // rfind() from position 0 matches only a prefix. A weak ETag stays empty here, so if_range()
    // falls back to Last-Modified.
    if (!reply.etag.empty() && reply.etag.rfind("W/", 0) != 0) v.etag = reply.etag;
    v.last_modified = reply.last_modified;
    v.size_bytes = size_bytes;
    return v;
}

std::string Validators::if_range() const { return !etag.empty() ? etag : last_modified; }

bool Validators::changed_in(const HttpRequest::Reply &reply) const {
    if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return true;
    if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified) return true;
    return size_bytes > 0 && reply.range_total >= 0 && reply.range_total != size_bytes;
}

// Stricter than changed_in(): a reply without the ETag held here gives false, even if its
// Last-Modified matches.
bool Validators::named_in(const HttpRequest::Reply &reply) const {
    if (!etag.empty()) return reply.etag == etag;
    return !last_modified.empty() && reply.last_modified == last_modified;
}

// Tests in the order of changed_in() and takes the length as the last case, so it makes sense only
// after that returned true.
std::string Validators::describe_change(const HttpRequest::Reply &reply) const {
    if (!etag.empty() && !reply.etag.empty() && reply.etag != etag) return "ETag " + etag + " is now " + reply.etag;
    if (!last_modified.empty() && !reply.last_modified.empty() && reply.last_modified != last_modified)
        return "Last-Modified " + last_modified + " is now " + reply.last_modified;
    return "its length " + std::to_string(size_bytes) + " is now " + std::to_string(reply.range_total);
}

int request_range(const HttpRequestOptions &base, int64_t offset, int64_t end, const Validators &first,
                  const AVIOInterruptCB &interrupt, HttpRequest::Reply *reply, std::unique_ptr<HttpRequest> *out) {
    HttpRequestOptions options = base;
    options.range_start = offset;
    // END is exclusive, range_end inclusive: 100 to 200 asks for 100-199. An END not above OFFSET
    // leaves the range open.
    options.range_end = end > offset ? end - 1 : -1;
    options.if_range = first.if_range();
    auto request = std::make_unique<HttpRequest>(std::move(options));
    *reply = HttpRequest::Reply{};
    // The client fails a silent server at its limit; this only bounds the
    // wait should it not.
    const int ret = request->wait_reply(reply, base.silence_limit + kReplyMargin, &interrupt);
    if (ret < 0) return ret;
    // Must come before the test for 400 and above, which would otherwise turn 416 into a plain
    // HTTP error.
    if (reply->status == 416 || reply->status == 200 || (reply->status == 206 && reply->range_first != offset))
        return kErrorNotTheRange;
    if (reply->status >= 400) return error_of_status(reply->status);
    if (reply->status != 206) return AVERROR(EIO);
    if (first.changed_in(*reply)) {
        LOGW("%s has changed since the download began: %s", tonedeck::url_for_log(base.url).c_str(),
             first.describe_change(*reply).c_str());
        return SM_ERROR_RESOURCE_CHANGED;
    }
    *out = std::move(request);
    return 0;
}

}  // namespace soundmill
