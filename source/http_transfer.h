// One transfer of the HTTP client (http_client.h): the state a request and
// the client thread share, and libcurl's callbacks that fill it in. The
// callbacks read the final reply's headers as they come (a redirect's and
// an interim response's are passed over) and keep the body in a bounded
// buffer, pausing the transfer when it is full.
//
// Ownership and threads: a transfer is shared by its HttpRequest and the
// client; the curl handle and the header list are the client thread's alone
// once the transfer is started. Locks: everything under `lock` is either
// side's; the callbacks take it, and run on the client thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "source/http_client.h"

namespace soundmill {

using Clock = std::chrono::steady_clock;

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
    std::string current_url;   // the URL the current response answers
    bool reply_ready = false;
    HttpRequest::Reply reply;
    // The body: bytes from `read_pos` on are unread.
    std::vector<uint8_t> buffer;
    size_t read_pos = 0;
    bool paused = false;
    bool resume_asked = false;
    bool held = false;  // the reader has left the request for now: nothing more is taken in
    Clock::time_point last_byte;
    bool done = false;    // the transfer has ended, `result` says how
    int result = 0;       // 0 for a complete body, else a negative AVERROR
    long connects = -1;
    bool removed = false;  // out of the multi handle and cleaned up

    // A request whose body goes to a sink instead of the buffer: the sink
    // while the request lets the client call it, and whether a call is on
    // its way (the request's destructor waits for it).
    bool pushes = false;
    HttpBodySink *sink = nullptr;
    bool sink_busy = false;
    bool sink_told_reply = false;

    // A connection made ahead (HttpClient::warm): no request owns it, and
    // the client cleans it up when it is over.
    bool orphan = false;

    size_t unread() const { return buffer.size() - read_pos; }
};

// Calls F with the transfer's sink, unless its request has let it go (then
// false); with no lock held, so that the sink may take its own.
template <typename F>
bool with_sink(HttpTransfer *t, F f) {
    HttpBodySink *sink = nullptr;
    {
        std::lock_guard<std::mutex> hold(t->lock);
        sink = t->sink;
        if (sink == nullptr) return false;
        t->sink_busy = true;
    }
    const bool ok = f(*sink);
    std::lock_guard<std::mutex> hold(t->lock);
    t->sink_busy = false;
    t->changed.notify_all();
    return ok;
}

// The AVERROR of a transfer that ended with CODE.
int error_of_curl(CURLcode code, const HttpTransfer &t);

// CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION, with the transfer as
// their data.
// Wakes every wait of a request (HttpClient::wake_waits); http_request.cpp.
void wake_request_waits();

size_t transfer_header(char *data, size_t size, size_t count, void *opaque);
size_t transfer_body(char *data, size_t size, size_t count, void *opaque);

}  // namespace soundmill
