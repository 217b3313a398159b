#include "source/resume.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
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

}  // namespace

bool interrupted(const AVIOInterruptCB &interrupt) {
    return interrupt.callback != nullptr && interrupt.callback(interrupt.opaque) != 0;
}

RetryClock::RetryClock(const AVIOInterruptCB &interrupt, std::chrono::milliseconds limit)
    : interrupt_(interrupt), limit_(limit), start_(std::chrono::steady_clock::now()), delay_(kFirstDelay) {}

std::chrono::milliseconds RetryClock::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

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
    return interrupted(interrupt_) ? Next::kStop : Next::kRetry;
}

int open_protocol_at(const std::string &url, const AVDictionary *options, const AVIOInterruptCB &interrupt,
                     int64_t offset, const Validators &first, ProtocolIo *out) {
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options, 0);
    ProtocolIo opened;
    HttpReply reply;
    // Direct, so that the seek below goes to the protocol, which is at OFFSET
    // already, instead of reading that far into the body.
    int ret = open_following_redirects(url, offset, AVIO_FLAG_READ | AVIO_FLAG_DIRECT, &opts, interrupt, &opened, &reply);
    av_dict_free(&opts);
    const std::string shown = tonedeck::url_for_log(url);
    if (ret < 0) {
        // FFmpeg fails an answer that does not begin at the byte asked for.
        // The request carried If-Range: a server that still has the
        // resource sends the range.
        if (reply.status == 200 || reply.status == 206 || reply.status == 416) {
            LOGW("%s answered the resume at byte %lld with status %d instead of that range: it has changed since the "
                 "download began (or ignores ranges)",
                 shown.c_str(), static_cast<long long>(offset), reply.status);
            return SM_ERROR_RESOURCE_CHANGED;
        }
        return ret;
    }
    if (first.changed_in(reply)) {
        LOGW("%s has changed since the download began: %s", shown.c_str(), first.describe_change(reply).c_str());
        return SM_ERROR_RESOURCE_CHANGED;
    }
    if (avio_size(opened.get()) != first.size_bytes) {
        LOGW("%s has changed since the download began: its length %lld is now %lld", shown.c_str(),
             static_cast<long long>(first.size_bytes), static_cast<long long>(avio_size(opened.get())));
        return SM_ERROR_RESOURCE_CHANGED;
    }
    if (!(opened->seekable & AVIO_SEEKABLE_NORMAL)) {
        LOGD("the server answered without ranges");
        return AVERROR(ESPIPE);
    }
    int64_t at = avio_seek(opened.get(), offset, SEEK_SET);
    if (at != offset) return at < 0 ? static_cast<int>(at) : AVERROR(EIO);
    // From here on it reads and seeks as the first context did.
    opened->direct = 0;
    *out = std::move(opened);
    return 0;
}

}  // namespace soundmill
