#include "source/http_client.h"

#include <pthread.h>
#include "source/http_transfer.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"

namespace soundmill {

namespace {

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *opaque);
void unlock_share(CURL *, curl_lock_data data, void *opaque);

}  // namespace

struct HttpClient::Impl {
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    std::mutex share_locks[CURL_LOCK_DATA_LAST];

    std::mutex lock;  // the queues below, and the drops of idle connections
    std::vector<std::shared_ptr<HttpTransfer>> to_start, to_remove, to_resume;
    uint64_t drops_asked = 0, drops_done = 0;
    bool drop_result = false;
    std::condition_variable dropped;
    // The client thread's own: the transfers in the multi handle.
    std::vector<std::shared_ptr<HttpTransfer>> running;

    void wake() { curl_multi_wakeup(multi); }
    CURLSH *make_share();
    bool renew_share();
    void loop();
    void add(const std::shared_ptr<HttpTransfer> &t);
    void finish(HttpTransfer *t, int result);
    void detach(const std::shared_ptr<HttpTransfer> &t);
    int next_silence_check_ms(Clock::time_point now);
};

namespace {

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *opaque) {
    static_cast<HttpClient::Impl *>(opaque)->share_locks[data].lock();
}

void unlock_share(CURL *, curl_lock_data data, void *opaque) {
    static_cast<HttpClient::Impl *>(opaque)->share_locks[data].unlock();
}

}  // namespace

CURLSH *HttpClient::Impl::make_share() {
    CURLSH *made = curl_share_init();
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(made, CURLSHOPT_USERDATA, this);
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS,
                                CURL_LOCK_DATA_COOKIE}) {
        const CURLSHcode code = curl_share_setopt(made, CURLSHOPT_SHARE, data);
        if (code != CURLSHE_OK) LOGW("http client: cannot share %d: %s", data, curl_share_strerror(code));
    }
    return made;
}

// A new share in place of the old, whose cleanup closes its kept
// connections; refused (false) while a request still uses the old one.
bool HttpClient::Impl::renew_share() {
    CURLSH *fresh = make_share();
    if (curl_share_cleanup(share) != CURLSHE_OK) {
        curl_share_cleanup(fresh);
        return false;
    }
    share = fresh;
    return true;
}

HttpClient::HttpClient() : impl_(new Impl) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    impl_->share = impl_->make_share();
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    std::thread([impl = impl_] {
        // Its own name, not the one of the thread that first asked for it.
        pthread_setname_np(pthread_self(), "tonedeck-http");
        impl->loop();
    }).detach();
}

HttpClient &HttpClient::shared() {
    // Never destroyed: its thread outlives every static destructor that may
    // end a request.
    static HttpClient *client = new HttpClient;
    return *client;
}

void HttpClient::start(std::shared_ptr<HttpTransfer> transfer) {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->to_start.push_back(std::move(transfer));
    }
    impl_->wake();
}

void HttpClient::remove(std::shared_ptr<HttpTransfer> transfer) {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->to_remove.push_back(std::move(transfer));
    }
    impl_->wake();
}

void HttpClient::resume(std::shared_ptr<HttpTransfer> transfer) {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->to_resume.push_back(std::move(transfer));
    }
    impl_->wake();
}

void HttpClient::warm(HttpRequestOptions options) {
    auto t = std::make_shared<HttpTransfer>();
    options.head_only = true;
    options.fresh_connection = true;
    options.range_start = -1;
    options.suffix_bytes = -1;
    options.if_range.clear();
    t->options = std::move(options);
    t->https = strncasecmp(t->options.url.c_str(), "https://", 8) == 0;
    t->orphan = true;
    start(std::move(t));
}

void HttpClient::wake_waits() { wake_request_waits(); }

bool HttpClient::drop_idle_connections() {
    std::unique_lock<std::mutex> hold(impl_->lock);
    const uint64_t ticket = ++impl_->drops_asked;
    impl_->wake();
    const bool done = impl_->dropped.wait_for(hold, std::chrono::seconds(2), [&] { return impl_->drops_done >= ticket; });
    return done && impl_->drop_result;
}

void HttpClient::Impl::add(const std::shared_ptr<HttpTransfer> &t) {
    const HttpRequestOptions &o = t->options;
    CURL *e = curl_easy_init();
    if (e == nullptr) {
        finish(t.get(), AVERROR(ENOMEM));
        return;
    }
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, o.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Nothing of an https track goes over plain http, not even the request
    // a redirect names (with its Referer and cookies).
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(HttpRequest::kMaxRedirects));
    // The cookie engine, on the share's cookies, without a file.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Parallel requests to an https host wait for its connection to say (by
    // ALPN, in the handshake) whether it multiplexes rather than each opening
    // one of its own. Plain http is HTTP/1.1 here, and a connection would
    // say so only with its first response: the others would wait for it.
    if (t->https) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.silence_limit.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // The resource's own bytes are asked for; a body the server encodes
    // all the same is inflated (the reply's content_encoding says so).
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, transfer_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, transfer_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (!o.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, o.referer.c_str());
    if (o.range_start >= 0) {
        const std::string range =
            std::to_string(o.range_start) + "-" + (o.range_end >= 0 ? std::to_string(o.range_end) : "");
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // curl copies it
    } else if (o.suffix_bytes > 0) {
        curl_easy_setopt(e, CURLOPT_RANGE, ("-" + std::to_string(o.suffix_bytes)).c_str());
    }
    for (const std::string &line : o.headers) t->header_list = curl_slist_append(t->header_list, line.c_str());
    if (!o.if_range.empty()) {
        t->header_list = curl_slist_append(t->header_list, ("If-Range: " + o.if_range).c_str());
    }
    if (t->header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (o.head_only) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (o.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.verify_peer ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.verify_peer ? 2L : 0L);
    {
        std::lock_guard<std::mutex> hold(t->lock);
        t->last_byte = Clock::now();
    }
    const CURLMcode code = curl_multi_add_handle(multi, e);
    if (code != CURLM_OK) {
        LOGE("%s: cannot start the request: %s", tonedeck::url_for_log(o.url).c_str(), curl_multi_strerror(code));
        finish(t.get(), AVERROR(EIO));
        if (t->orphan) detach(t);
        return;
    }
    running.push_back(t);
}

void HttpClient::Impl::finish(HttpTransfer *t, int result) {
    long connects = -1;
    if (t->easy != nullptr) curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    {
        std::lock_guard<std::mutex> hold(t->lock);
        if (t->done) return;
        t->done = true;
        t->result = result;
        t->connects = connects;
        t->changed.notify_all();
    }
    if (t->pushes) with_sink(t, [result](HttpBodySink &sink) {
        sink.done(result);
        return true;
    });
}

// Out of the multi handle (a transfer still going loses its connection)
// and cleaned up, once its request has gone.
void HttpClient::Impl::detach(const std::shared_ptr<HttpTransfer> &t) {
    auto it = std::find(running.begin(), running.end(), t);
    if (it != running.end()) {
        curl_multi_remove_handle(multi, t->easy);
        running.erase(it);
    }
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    std::lock_guard<std::mutex> hold(t->lock);
    t->removed = true;
    t->done = true;
    t->changed.notify_all();
}

// Fails the transfers that have waited past their silence limit; the time
// until the next one would, for the poll.
int HttpClient::Impl::next_silence_check_ms(Clock::time_point now) {
    auto next = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<HttpTransfer>> silent;
    for (const auto &t : running) {
        std::lock_guard<std::mutex> hold(t->lock);
        if (t->done || t->paused) continue;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_byte);
        if (quiet >= t->options.silence_limit) {
            silent.push_back(t);
        } else {
            next = std::min(next, t->options.silence_limit - quiet);
        }
    }
    for (const auto &t : silent) {
        LOGE("%s: nothing from the server for %lld ms: given up", tonedeck::url_for_log(t->options.url).c_str(),
             static_cast<long long>(t->options.silence_limit.count()));
        curl_multi_remove_handle(multi, t->easy);
        running.erase(std::find(running.begin(), running.end(), t));
        finish(t.get(), AVERROR(ETIMEDOUT));
        if (t->orphan) detach(t);
    }
    return static_cast<int>(std::max<long long>(1, next.count()));
}

void HttpClient::Impl::loop() {
    for (;;) {
        std::vector<std::shared_ptr<HttpTransfer>> starts, removes, resumes;
        uint64_t drops = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            starts.swap(to_start);
            removes.swap(to_remove);
            resumes.swap(to_resume);
            drops = drops_asked;
        }
        for (const auto &t : starts) add(t);
        for (const auto &t : resumes) {
            if (t->easy == nullptr || std::find(running.begin(), running.end(), t) == running.end()) continue;
            {
                std::lock_guard<std::mutex> hold(t->lock);
                t->paused = false;
                t->resume_asked = false;
                // The pause was the reader's; the silence is counted from now.
                t->last_byte = Clock::now();
            }
            // May call transfer_body at once, which may pause the transfer again.
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        for (const auto &t : removes) detach(t);
        if (drops > drops_done) {
            const bool renewed = starts.empty() && running.empty() && renew_share();
            std::lock_guard<std::mutex> hold(lock);
            drops_done = drops;
            drop_result = renewed;
            dropped.notify_all();
        }

        int still_running = 0;
        curl_multi_perform(multi, &still_running);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            HttpTransfer *t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
            if (t == nullptr) continue;
            const CURLcode code = msg->data.result;
            int result = error_of_curl(code, *t);
            if (code != CURLE_OK) {
                const char *text = t->error_text[0] != '\0' ? t->error_text : curl_easy_strerror(code);
                if (result == SM_ERROR_INSECURE_REDIRECT) {
                    // Where the refused request would have gone: curl has
                    // taken the redirect's URL as its own when it refuses it.
                    const char *next = nullptr;
                    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &next);
                    std::string from;
                    {
                        std::lock_guard<std::mutex> hold(t->lock);
                        from = t->current_url.empty() ? t->options.url : t->current_url;
                    }
                    LOGE("%s redirects to %s: refused, an https track is not fetched over http",
                         tonedeck::url_for_log(from).c_str(),
                         tonedeck::url_for_log(next != nullptr ? next : "?").c_str());
                } else if (t->orphan) {
                    LOGW("%s: the connection made ahead failed: %s", tonedeck::url_for_log(t->options.url).c_str(),
                         text);
                } else {
                    LOGE("%s: %s", tonedeck::url_for_log(t->options.url).c_str(), text);
                }
            }
            finish(t, result);
            // Out of the multi handle, so that its connection goes back to the
            // share's cache now; the handle is cleaned up with its request.
            curl_multi_remove_handle(multi, msg->easy_handle);
            auto it = std::find_if(running.begin(), running.end(),
                                   [t](const std::shared_ptr<HttpTransfer> &r) { return r.get() == t; });
            const std::shared_ptr<HttpTransfer> ended = *it;
            running.erase(it);
            if (ended->orphan) detach(ended);
        }
        const int wait_ms = next_silence_check_ms(Clock::now());
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
}

}  // namespace soundmill
