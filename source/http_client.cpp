#include "source/http_client.h"

#include <curl/curl.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/url_text.h"
#include "soundmill/soundmill.h"

namespace soundmill {

using Clock = std::chrono::steady_clock;

// The state a request and the client thread share. The curl handle and the
// header list are the client thread's alone once the transfer is started;
// everything under `lock` is either side's.
struct HttpTransfer {
    HttpRequestOptions options;
    CURL *easy = nullptr;
    curl_slist *header_list = nullptr;
    char error_text[CURL_ERROR_SIZE] = {0};
    bool https = false;

    std::mutex lock;
    std::condition_variable changed;
    // Headers of the response being received; its status, 0 before one.
    HttpRequest::Reply current;
    bool in_redirect = false;  // the current response is one curl follows
    bool reply_ready = false;
    HttpRequest::Reply reply;
    // The body: bytes from `read_pos` on are unread.
    std::vector<uint8_t> buffer;
    size_t read_pos = 0;
    bool paused = false;
    bool resume_asked = false;
    Clock::time_point last_byte;
    bool done = false;    // the transfer has ended, `result` says how
    int result = 0;       // 0 for a complete body, else a negative AVERROR
    long connects = -1;
    bool removed = false;  // out of the multi handle and cleaned up

    size_t unread() const { return buffer.size() - read_pos; }
};

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(20);

bool interrupted(const AVIOInterruptCB *interrupt) {
    return interrupt != nullptr && interrupt->callback != nullptr && interrupt->callback(interrupt->opaque) != 0;
}

int error_of_status(int status) {
    switch (status) {
    case 400: return AVERROR_HTTP_BAD_REQUEST;
    case 401: return AVERROR_HTTP_UNAUTHORIZED;
    case 403: return AVERROR_HTTP_FORBIDDEN;
    case 404: return AVERROR_HTTP_NOT_FOUND;
    default: return status >= 500 ? AVERROR_HTTP_SERVER_ERROR : AVERROR_HTTP_OTHER_4XX;
    }
}

int error_of_curl(CURLcode code, const HttpTransfer &t) {
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_OPERATION_TIMEDOUT: return AVERROR(ETIMEDOUT);
    case CURLE_TOO_MANY_REDIRECTS: return kHttpErrorTooManyRedirects;
    // An https transfer may go on over https alone (CURLOPT_REDIR_PROTOCOLS_STR);
    // the first URL's scheme was checked before it started.
    case CURLE_UNSUPPORTED_PROTOCOL: return t.https ? SM_ERROR_INSECURE_REDIRECT : AVERROR_PROTOCOL_NOT_FOUND;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return AVERROR(EHOSTUNREACH);
    case CURLE_COULDNT_CONNECT: return AVERROR(ECONNREFUSED);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return AVERROR(EPERM);
    case CURLE_OUT_OF_MEMORY: return AVERROR(ENOMEM);
    case CURLE_URL_MALFORMAT: return AVERROR(EINVAL);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return AVERROR(ECONNRESET);
    default: return AVERROR(EIO);
    }
}

std::string trimmed(const char *begin, const char *end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
    return std::string(begin, end);
}

int64_t number_or_unknown(const std::string &text) {
    if (text.empty() || text == "*") return -1;
    char *end = nullptr;
    errno = 0;
    const long long value = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0) return -1;
    return value;
}

// "bytes FIRST-LAST/TOTAL", "bytes */TOTAL" (an unsatisfiable range).
void parse_content_range(const std::string &value, HttpRequest::Reply *reply) {
    if (value.size() < 6 || strncasecmp(value.c_str(), "bytes ", 6) != 0) return;
    const std::string rest = trimmed(value.c_str() + 6, value.c_str() + value.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return;
    reply->range_total = number_or_unknown(rest.substr(slash + 1));
    const std::string span = rest.substr(0, slash);
    const size_t dash = span.find('-');
    if (dash == std::string::npos) return;
    reply->range_first = number_or_unknown(span.substr(0, dash));
    reply->range_last = number_or_unknown(span.substr(dash + 1));
}

size_t on_header(char *data, size_t size, size_t count, void *opaque) {
    auto *t = static_cast<HttpTransfer *>(opaque);
    const size_t bytes = size * count;
    const char *end = data + bytes;
    std::lock_guard<std::mutex> hold(t->lock);
    t->last_byte = Clock::now();
    if (bytes >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        // A status line: a new response, the one before it was an interim
        // one (1xx) or a redirect.
        t->current = HttpRequest::Reply{};
        t->in_redirect = false;
        // "HTTP/1.1 206 Partial Content", "HTTP/2 200".
        const char *space = static_cast<const char *>(memchr(data, ' ', bytes));
        if (space != nullptr) t->current.status = atoi(space + 1);
        const int major = bytes > 5 ? data[5] - '0' : 0;
        const int minor = bytes > 7 && data[6] == '.' ? data[7] - '0' : 0;
        t->current.http_version = major * 10 + minor;
        return bytes;
    }
    if (bytes <= 2 && (data[0] == '\r' || data[0] == '\n')) {
        // The end of a response's headers. An interim one and a redirect that
        // curl follows are not what the caller asked for; a redirect curl will
        // refuse ends the transfer with the error that says so.
        const int status = t->current.status;
        const bool interim = status >= 100 && status < 200;
        const bool redirect = status >= 300 && status < 400 && !t->current.location.empty();
        if (redirect) t->in_redirect = true;
        if (interim || redirect || t->reply_ready) return bytes;
        t->reply = t->current;
        long redirects = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK) {
            t->reply.redirects = static_cast<int>(redirects);
        }
        const char *effective = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            t->reply.effective_url = effective;
        }
        t->reply_ready = true;
        t->changed.notify_all();
        return bytes;
    }
    const char *colon = static_cast<const char *>(memchr(data, ':', bytes));
    if (colon == nullptr) return bytes;
    const std::string name(data, static_cast<size_t>(colon - data));
    const std::string value = trimmed(colon + 1, end);
    HttpRequest::Reply &r = t->current;
    if (strcasecmp(name.c_str(), "ETag") == 0) {
        r.etag = value;
    } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
        r.last_modified = value;
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        r.content_length = number_or_unknown(value);
    } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
        parse_content_range(value, &r);
    } else if (strcasecmp(name.c_str(), "Content-Encoding") == 0) {
        r.content_encoding = value;
    } else if (strcasecmp(name.c_str(), "Location") == 0) {
        r.location = value;
    }
    return bytes;
}

size_t on_body(char *data, size_t size, size_t count, void *opaque) {
    auto *t = static_cast<HttpTransfer *>(opaque);
    const size_t bytes = size * count;
    std::lock_guard<std::mutex> hold(t->lock);
    t->last_byte = Clock::now();
    // The body of a response that is not the reply (one curl does not follow
    // after all) is nobody's, and neither is an error page's.
    if (!t->reply_ready || t->reply.status >= 400) return bytes;
    // A chunk larger than the whole buffer (curl hands over what it kept
    // while paused) goes in when the buffer is empty, so that it cannot
    // stay paused for good.
    if (t->unread() > 0 && t->unread() + bytes > HttpRequest::kBufferBytes) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (t->read_pos > 0 && t->buffer.size() + bytes > HttpRequest::kBufferBytes) {
        t->buffer.erase(t->buffer.begin(), t->buffer.begin() + static_cast<std::ptrdiff_t>(t->read_pos));
        t->read_pos = 0;
    }
    t->buffer.insert(t->buffer.end(), data, data + bytes);
    t->changed.notify_all();
    return bytes;
}

void lock_share(CURL *, curl_lock_data data, curl_lock_access, void *opaque);
void unlock_share(CURL *, curl_lock_data data, void *opaque);

}  // namespace

struct HttpClient::Impl {
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    std::mutex share_locks[CURL_LOCK_DATA_LAST];

    std::mutex lock;  // the queues below
    std::vector<std::shared_ptr<HttpTransfer>> to_start, to_remove, to_resume;
    // The client thread's own: the transfers in the multi handle.
    std::vector<std::shared_ptr<HttpTransfer>> running;

    void wake() { curl_multi_wakeup(multi); }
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

HttpClient::HttpClient() : impl_(new Impl) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS,
                                CURL_LOCK_DATA_COOKIE}) {
        const CURLSHcode code = curl_share_setopt(impl_->share, CURLSHOPT_SHARE, data);
        if (code != CURLSHE_OK) LOGW("http client: cannot share %d: %s", data, curl_share_strerror(code));
    }
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    std::thread([impl = impl_] { impl->loop(); }).detach();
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
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    if (!o.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, o.referer.c_str());
    if (o.range_start >= 0) {
        const std::string range =
            std::to_string(o.range_start) + "-" + (o.range_end >= 0 ? std::to_string(o.range_end) : "");
        curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // curl copies it
    }
    for (const std::string &line : o.headers) t->header_list = curl_slist_append(t->header_list, line.c_str());
    if (!o.if_range.empty()) {
        t->header_list = curl_slist_append(t->header_list, ("If-Range: " + o.if_range).c_str());
    }
    if (t->header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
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
        return;
    }
    running.push_back(t);
}

void HttpClient::Impl::finish(HttpTransfer *t, int result) {
    long connects = -1;
    if (t->easy != nullptr) curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    std::lock_guard<std::mutex> hold(t->lock);
    if (t->done) return;
    t->done = true;
    t->result = result;
    t->connects = connects;
    t->changed.notify_all();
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
    }
    return static_cast<int>(std::max<long long>(1, next.count()));
}

void HttpClient::Impl::loop() {
    for (;;) {
        std::vector<std::shared_ptr<HttpTransfer>> starts, removes, resumes;
        {
            std::lock_guard<std::mutex> hold(lock);
            starts.swap(to_start);
            removes.swap(to_remove);
            resumes.swap(to_resume);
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
            // May call on_body at once, which may pause the transfer again.
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
        }
        for (const auto &t : removes) detach(t);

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
                    LOGE("%s redirects to %s: refused, an https track is not fetched over another scheme (%s)",
                         tonedeck::url_for_log(t->options.url).c_str(),
                         tonedeck::url_for_log(next != nullptr ? next : "?").c_str(), text);
                } else {
                    LOGE("%s: %s", tonedeck::url_for_log(t->options.url).c_str(), text);
                }
            }
            finish(t, result);
            // Out of the multi handle, so that its connection goes back to the
            // share's cache now; the handle is cleaned up with its request.
            curl_multi_remove_handle(multi, msg->easy_handle);
            running.erase(std::find_if(running.begin(), running.end(),
                                       [t](const std::shared_ptr<HttpTransfer> &r) { return r.get() == t; }));
        }
        const int wait_ms = next_silence_check_ms(Clock::now());
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
}

HttpRequest::HttpRequest(HttpRequestOptions options) : transfer_(std::make_shared<HttpTransfer>()) {
    transfer_->options = std::move(options);
    const std::string &url = transfer_->options.url;
    transfer_->https = strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!transfer_->https && strncasecmp(url.c_str(), "http://", 7) != 0) {
        LOGE("%s: not an http or https URL", tonedeck::url_for_log(url).c_str());
        transfer_->done = true;
        transfer_->removed = true;
        transfer_->result = AVERROR_PROTOCOL_NOT_FOUND;
        return;
    }
    transfer_->buffer.reserve(kBufferBytes);
    HttpClient::shared().start(transfer_);
}

HttpRequest::~HttpRequest() {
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
        hold.unlock();
        if (interrupted(interrupt)) return AVERROR_EXIT;
        hold.lock();
        t.changed.wait_for(hold, std::min<Clock::duration>(kWaitSlice, deadline - now));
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
        hold.unlock();
        if (interrupted(interrupt)) return AVERROR_EXIT;
        hold.lock();
        t.changed.wait_for(hold, kWaitSlice);
    }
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
