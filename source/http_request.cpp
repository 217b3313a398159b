// The caller's side of a request (http_client.h): its options from an
// input's, the waits for its reply and body, its hold; and the wake of
// every wait (HttpClient::wake_waits).
#include "source/http_client.h"
#include "source/http_transfer.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"

namespace soundmill {

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(20);

bool interrupted(const AVIOInterruptCB *interrupt) {
    return interrupt != nullptr && interrupt->callback != nullptr && interrupt->callback(interrupt->opaque) != 0;
}

// The transfers that a request owns, for wake_waits(); and the count of its
// calls, which a wait looks at together with its transfer's state.
std::mutex g_live_lock;
std::set<HttpTransfer *> g_live;
std::atomic<uint64_t> g_wakes{0};

void add_live(HttpTransfer *t) {
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.insert(t);
}

void remove_live(HttpTransfer *t) {
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.erase(t);
}

}  // namespace

void wake_request_waits() {
    g_wakes.fetch_add(1);
    std::lock_guard<std::mutex> live(g_live_lock);
    for (HttpTransfer *t : g_live) {
        // Under the transfer's lock: a wait that has not seen the new count
        // yet is inside wait_for() by now, and gets the notice.
        std::lock_guard<std::mutex> hold(t->lock);
        t->changed.notify_all();
    }
}

namespace {

std::string option(const AVDictionary *options, const char *name) {
    const AVDictionaryEntry *e = av_dict_get(options, name, nullptr, AV_DICT_MATCH_CASE);
    return e != nullptr ? e->value : "";
}

}  // namespace

HttpRequestOptions request_options_of(const std::string &url, const AVDictionary *options) {
    HttpRequestOptions o;
    o.url = url;
    o.user_agent = option(options, "user_agent");
    o.referer = option(options, "referer");
    // FFmpeg's "headers" are lines, each ending in CRLF.
    const std::string headers = option(options, "headers");
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find('\n', start);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) o.headers.push_back(line);
        start = end + 1;
    }
    o.ca_file = option(options, "ca_file");
    o.verify_peer = option(options, "tls_verify") != "0";
    const long long timeout_us = atoll(option(options, "rw_timeout").c_str());
    if (timeout_us > 0) o.silence_limit = std::chrono::milliseconds(timeout_us / 1000);
    return o;
}

HttpRequest::HttpRequest(HttpRequestOptions options) : transfer_(std::make_shared<HttpTransfer>()) {
    transfer_->options = std::move(options);
    if (refuse_scheme()) return;
    transfer_->buffer.reserve(kBufferBytes);
    add_live(transfer_.get());
    HttpClient::shared().start(transfer_);
}

HttpRequest::HttpRequest(HttpRequestOptions options, HttpBodySink *sink) : transfer_(std::make_shared<HttpTransfer>()) {
    transfer_->options = std::move(options);
    transfer_->pushes = true;
    transfer_->sink = sink;
    if (refuse_scheme()) {
        sink->done(AVERROR_PROTOCOL_NOT_FOUND);
        return;
    }
    HttpClient::shared().start(transfer_);
}

// A URL of another scheme ends the request before it starts.
bool HttpRequest::refuse_scheme() {
    const std::string &url = transfer_->options.url;
    transfer_->https = strncasecmp(url.c_str(), "https://", 8) == 0;
    if (transfer_->https || strncasecmp(url.c_str(), "http://", 7) == 0) return false;
    LOGE("%s: not an http or https URL", tonedeck::url_for_log(url).c_str());
    transfer_->done = true;
    transfer_->removed = true;
    transfer_->result = AVERROR_PROTOCOL_NOT_FOUND;
    return true;
}

HttpRequest::~HttpRequest() {
    remove_live(transfer_.get());
    {
        // No call of the sink comes after this: one on its way is waited for.
        std::unique_lock<std::mutex> hold(transfer_->lock);
        transfer_->sink = nullptr;
        transfer_->changed.wait(hold, [this] { return !transfer_->sink_busy; });
    }
    if (transfer_->removed) return;
    HttpClient::shared().remove(transfer_);
    // The client thread takes it at its next round; the transfer stays alive
    // as long as the client holds it, so a wait that ran out would be safe.
    std::unique_lock<std::mutex> hold(transfer_->lock);
    transfer_->changed.wait_for(hold, std::chrono::seconds(2), [this] { return transfer_->removed; });
}

int HttpRequest::wait_reply(Reply *reply, std::chrono::milliseconds timeout, const AVIOInterruptCB *interrupt) {
    HttpTransfer &t = *transfer_;
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> hold(t.lock);
    for (;;) {
        if (t.reply_ready) {
            *reply = t.reply;
            return 0;
        }
        if (t.done) return t.result < 0 ? t.result : AVERROR(EIO);
        const auto now = Clock::now();
        if (now >= deadline) return AVERROR(ETIMEDOUT);
        const uint64_t wakes = g_wakes.load();
        hold.unlock();
        if (interrupted(interrupt)) return AVERROR_EXIT;
        hold.lock();
        t.changed.wait_for(hold, std::min<Clock::duration>(kWaitSlice, deadline - now),
                           [&] { return t.reply_ready || t.done || g_wakes.load() != wakes; });
    }
}

int HttpRequest::read(uint8_t *buf, int size, const AVIOInterruptCB *interrupt) {
    if (size <= 0) return 0;
    HttpTransfer &t = *transfer_;
    std::unique_lock<std::mutex> hold(t.lock);
    for (;;) {
        if (t.reply_ready && t.reply.status >= 400) return error_of_status(t.reply.status);
        const size_t available = t.unread();
        if (available > 0) {
            const size_t n = std::min(available, static_cast<size_t>(size));
            memcpy(buf, t.buffer.data() + t.read_pos, n);
            t.read_pos += n;
            if (t.read_pos == t.buffer.size()) {
                t.buffer.clear();
                t.read_pos = 0;
            }
            // Room for a good part of the buffer again: the transfer goes on.
            const bool resume = t.paused && !t.resume_asked && t.unread() <= kBufferBytes / 2;
            if (resume) t.resume_asked = true;
            hold.unlock();
            if (resume) HttpClient::shared().resume(transfer_);
            return static_cast<int>(n);
        }
        if (t.done) {
            if (t.result < 0) return t.result;
            return t.reply_ready ? 0 : AVERROR(EIO);
        }
        const uint64_t wakes = g_wakes.load();
        hold.unlock();
        if (interrupted(interrupt)) return AVERROR_EXIT;
        hold.lock();
        t.changed.wait_for(hold, kWaitSlice, [&] {
            return t.unread() > 0 || t.done || (t.reply_ready && t.reply.status >= 400) || g_wakes.load() != wakes;
        });
    }
}

void HttpRequest::hold(bool held) {
    HttpTransfer &t = *transfer_;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        t.held = held;
        resume = !held && t.paused && !t.resume_asked;
        if (resume) t.resume_asked = true;
    }
    if (resume) HttpClient::shared().resume(transfer_);
}

long HttpRequest::connections_made() const {
    std::lock_guard<std::mutex> hold(transfer_->lock);
    return transfer_->done ? transfer_->connects : -1;
}

size_t HttpRequest::buffered_bytes() const {
    std::lock_guard<std::mutex> hold(transfer_->lock);
    return transfer_->unread();
}

}  // namespace soundmill
