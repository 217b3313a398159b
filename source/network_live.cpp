// A radio stream's side of the network source: the ICY metadata its server
// interleaves, and the stream taken up at the live point when its server
// drops it (network_source.h).
#include <chrono>
#include <memory>

#include "common/log.h"
#include "common/url_text.h"
#include "source/network_source.h"
#include "source/resume.h"

namespace soundmill {

namespace {

// A larger interval than any station's is not taken for one.
constexpr int64_t kMaxIcyMetaintBytes = 1 << 20;

long long as_ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

void NetworkSource::follow_icy(const HttpRequest::Reply &reply) {
    if (reply.icy_metaint > 0 && reply.icy_metaint <= kMaxIcyMetaintBytes)
        icy_ = std::make_unique<tonedeck::formats::icy::IcyStream>(reply.icy_metaint);
    else
        icy_.reset();
}

// A radio stream taken up where it is live now: a new request (no range,
// the metadata asked for again), at once and then with the resume's growing
// pauses, for the setting's time. Its audio follows what came before, as
// the station plays it; nothing is asked for twice.
int NetworkSource::reconnect(int error, uint8_t *buf, int size_bytes) {
    LOGW("%s: the stream was dropped (%s); reconnecting at the live point", tonedeck::url_for_log(url_).c_str(),
         av_error_text(error).c_str());
    const int64_t at = current_.at;
    end_request(current_);
    RetryClock clock(interrupt_, resume_limit_);
    bool stopped = false;
    for (int attempt = 1; clock.next_attempt(attempt, &stopped); attempt++) {
        HttpRequestOptions again = base_;
        again.headers.push_back(kIcyMetadata);
        auto request = std::make_unique<HttpRequest>(std::move(again));
        HttpRequest::Reply reply;
        error = request->wait_reply(&reply, base_.silence_limit + kReplyMargin, &interrupt_);
        if (error >= 0 && reply.status >= 400) error = error_of_status(reply.status);
        if (error >= 0) {
            follow_icy(reply);
            current_ = Flight{std::move(request), at, -1};
            const int n = read_request(buf, size_bytes);
            if (n > 0) {
                LOGI("stream taken up after %lld ms", as_ll(clock.elapsed().count()));
                return n;
            }
            error = n == AVERROR_EOF ? AVERROR(EIO) : n;
            end_request(current_);
        }
        if (error == AVERROR_EXIT) return error;
        LOGD("reconnect attempt %d: %s", attempt, av_error_text(error).c_str());
    }
    if (stopped) return AVERROR_EXIT;
    LOGW("stream given up after %lld ms: %s", as_ll(clock.elapsed().count()), av_error_text(error).c_str());
    gave_up_error_ = error;
    return error;
}

}  // namespace soundmill
