#include "source/http_transfer.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "soundmill/soundmill.h"

namespace soundmill {

namespace {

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

}  // namespace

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

size_t transfer_header(char *data, size_t size, size_t count, void *opaque) {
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
        const char *url = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) t->current_url = url;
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
    } else if (strcasecmp(name.c_str(), "Accept-Ranges") == 0) {
        r.accepts_ranges = strcasecmp(value.c_str(), "bytes") == 0;
    } else if (strcasecmp(name.c_str(), "Location") == 0) {
        r.location = value;
    } else if (strcasecmp(name.c_str(), "Connection") == 0) {
        r.connection_close = strcasestr(value.c_str(), "close") != nullptr;
    } else if (strcasecmp(name.c_str(), "icy-metaint") == 0) {
        r.icy_metaint = number_or_unknown(value);
    } else if (strcasecmp(name.c_str(), "icy-name") == 0) {
        r.icy_name = value;
    } else if (strcasecmp(name.c_str(), "icy-genre") == 0) {
        r.icy_genre = value;
    }
    return bytes;
}

size_t transfer_body(char *data, size_t size, size_t count, void *opaque) {
    auto *t = static_cast<HttpTransfer *>(opaque);
    const size_t bytes = size * count;
    std::unique_lock<std::mutex> hold(t->lock);
    t->last_byte = Clock::now();
    // The body of a response that is not the reply (one curl does not follow
    // after all) is nobody's, and neither is an error page's.
    if (!t->reply_ready || t->reply.status >= 400) return bytes;
    if (t->pushes) {
        const bool first = !t->sink_told_reply;
        t->sink_told_reply = true;
        HttpRequest::Reply reply;
        if (first) reply = t->reply;
        hold.unlock();
        const auto *from = reinterpret_cast<const uint8_t *>(data);
        const bool taken =
            with_sink(t, [&](HttpBodySink &sink) { return (!first || sink.reply(reply)) && sink.body(from, bytes); });
        // Anything but the bytes' count ends the transfer (CURLE_WRITE_ERROR).
        return taken ? bytes : 0;
    }
    // A chunk larger than the whole buffer (curl hands over what it kept
    // while paused) goes in when the buffer is empty, so that it cannot
    // stay paused for good.
    if (t->held || (t->unread() > 0 && t->unread() + bytes > HttpRequest::kBufferBytes)) {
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

}  // namespace soundmill
