// The process's HTTP client, on libcurl: one multi handle that a single
// client thread drives, and one share handle (connections, TLS sessions,
// DNS, cookies) under every transfer, so that a second request to a host,
// in the same track or the next, goes over the connection the first left
// open (HTTP/2 streams side by side over TLS where the server offers it).
//
// Ownership and lifetime: HttpClient::shared() makes the client on first
// use and never destroys it (its thread runs until the process ends, so a
// transfer can be torn down from any static destructor). An HttpRequest owns
// its transfer: it is started by the constructor and removed by the
// destructor, which hands the removal to the client thread and waits for it
// (a poll round, well under 0.5 s, whatever the server does).
//
// Threads: every curl call on a transfer is made by the client thread; the
// caller's thread only waits on the transfer's own lock and condition. An
// HttpRequest is used by one thread at a time; different requests may be
// used from different threads at once. Locks: each transfer has one mutex
// (its buffer, reply and end state), the client one for its queues of work;
// the client thread never holds both, nor calls curl holding either, as
// curl_easy_pause() may call the transfer's callbacks from inside.
#pragma once

#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace soundmill {

// A redirect chain longer than HttpRequest::kMaxRedirects.
inline constexpr int kHttpErrorTooManyRedirects = AVERROR(ELOOP);

struct HttpTransfer;
class HttpBodySink;

// The AVERROR_HTTP_* of an error status (400 and over).
int error_of_status(int status);

// What to ask for. Every string may be empty for none.
struct HttpRequestOptions {
    std::string url;
    // The bytes asked for: from range_start to range_end (inclusive); no
    // Range header when range_start < 0, an open range when range_end < 0.
    int64_t range_start = -1;
    int64_t range_end = -1;
    // The last this many bytes instead, whatever the size (range_start < 0).
    int64_t suffix_bytes = -1;
    std::string if_range;
    std::string user_agent;
    std::string referer;
    // Whole header lines, "Name: value".
    std::vector<std::string> headers;
    // The authorities to trust, a PEM bundle; empty for the system's.
    std::string ca_file;
    bool verify_peer = true;
    // The transfer fails with AVERROR(ETIMEDOUT) once this long has gone by
    // without a byte from the server (connecting included; time that the
    // reader leaves the transfer paused, its buffer full, does not count).
    std::chrono::milliseconds silence_limit{15000};
    // A HEAD request: the reply without a body.
    bool head_only = false;
    // Over a connection of its own, not one kept from an earlier request.
    bool fresh_connection = false;
};

// What the options an input is opened with (FFmpeg's names: user_agent,
// referer, headers, ca_file, tls_verify, rw_timeout in microseconds) ask of
// a request of URL.
HttpRequestOptions request_options_of(const std::string &url, const AVDictionary *options);

class HttpRequest {
public:
    static constexpr int kMaxRedirects = 8;
    // What the body buffer holds before the transfer is paused.
    static constexpr size_t kBufferBytes = 256 * 1024;

    // The headers of the final response, after every redirect.
    struct Reply {
        int status = 0;
        // The protocol it came over: 10 or 11 for HTTP/1.x, 20 for HTTP/2.
        int http_version = 0;
        std::string etag;
        std::string last_modified;
        // Content-Range: the bytes of this body and the whole resource's size,
        // -1 for what the header does not give (or no header).
        int64_t range_first = -1;
        int64_t range_last = -1;
        int64_t range_total = -1;
        int64_t content_length = -1;
        std::string content_encoding;
        bool accepts_ranges = false;  // Accept-Ranges: bytes
        bool connection_close = false;  // Connection: close, the connection ends with the response
        // A radio server's: the audio bytes between two metadata blocks
        // (icy-metaint; -1 for none), the station's name and genre.
        int64_t icy_metaint = -1;
        std::string icy_name;
        std::string icy_genre;
        std::string location;       // the final response's own Location, if any
        std::string effective_url;  // the URL the final response came from
        int redirects = 0;
    };

    // Starts the transfer. A URL of another scheme than http or https fails
    // every wait with AVERROR_PROTOCOL_NOT_FOUND.
    explicit HttpRequest(HttpRequestOptions options);
    // A request whose reply and body go to SINK instead of wait_reply() and
    // read(), on the client thread (see HttpBodySink). SINK must outlive the
    // request; none of its calls comes after the destructor has returned.
    HttpRequest(HttpRequestOptions options, HttpBodySink *sink);
    ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // Waits until the final response's headers are in, at most TIMEOUT, and
    // gives up (AVERROR_EXIT) when INTERRUPT (may be null) says so. 0 with
    // *REPLY set, or a negative AVERROR: AVERROR(ETIMEDOUT) for TIMEOUT or
    // the silence limit, kHttpErrorTooManyRedirects,
    // SM_ERROR_INSECURE_REDIRECT for an https request sent on to another
    // scheme, or what the connection's failure maps to. An HTTP error status
    // is a reply like any other here.
    int wait_reply(Reply *reply, std::chrono::milliseconds timeout, const AVIOInterruptCB *interrupt);

    // Blocks until body bytes are there and copies up to SIZE of them: the
    // number copied, 0 at the end of the body, or a negative AVERROR (the
    // errors of wait_reply, AVERROR(ECONNRESET) for a connection cut before
    // the end, the AVERROR_HTTP_* of an error status, AVERROR_EXIT when
    // INTERRUPT says so). Bytes that came before a failure are read first.
    int read(uint8_t *buf, int size, const AVIOInterruptCB *interrupt);

    // Held, the transfer takes in nothing more (it is paused at its next
    // bytes, and the server is held back), until it is let go again: a
    // request the reader has left for a read elsewhere and may come back to.
    void hold(bool held);

    // When the transfer is over: the connections curl had to open for it
    // (0 when it went over one that was kept open), else -1.
    long connections_made() const;
    // What the server has sent that the reader has not taken yet.
    size_t buffered_bytes() const;

private:
    bool refuse_scheme();
    std::shared_ptr<HttpTransfer> transfer_;
};

// Where the reply and the body of a request go when nobody reads them: a
// stretch fetched into the bytes an input holds (pieces.h). Called on the
// client thread, holding none of the client's locks, one call at a time; a
// false return ends the transfer (done() then gets a negative error).
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    // The final reply, before its first body byte; an error status's body
    // comes to nobody, and the reply then only shows in done().
    virtual bool reply(const HttpRequest::Reply &reply) = 0;
    virtual bool body(const uint8_t *data, size_t size_bytes) = 0;
    // The end: 0 for a whole body, else a negative AVERROR.
    virtual void done(int result) = 0;
};

class HttpClient {
public:
    static HttpClient &shared();

    // Closes the connections kept for later requests (the TLS sessions,
    // cookies and addresses known go with them), once no request is alive:
    // false when one was. Waits for the client thread, at most 2 s.
    bool drop_idle_connections();

    // Wakes every wait of a request, so that a caller whose interrupt has
    // just said stop learns it now rather than at the wait's next look (a
    // close waits for its download thread). Any thread.
    void wake_waits();

    // Makes one more connection to the host of OPTIONS' URL and leaves it
    // kept for a later request: a HEAD over a new connection, which nobody
    // waits for (its failure is only logged). Over HTTP/1.1 a connection
    // carries one response at a time, and a track's download keeps its own
    // busy to the end: the next track's first requests (its head, and the
    // end of the file that many demuxers look at) find connections kept for
    // them instead of paying a handshake each.
    void warm(HttpRequestOptions options);

    // The client thread's work, for HttpRequest.
    void start(std::shared_ptr<HttpTransfer> transfer);
    void remove(std::shared_ptr<HttpTransfer> transfer);
    void resume(std::shared_ptr<HttpTransfer> transfer);

    // Its state and thread, known to http_client.cpp alone.
    struct Impl;

private:
    HttpClient();
    Impl *impl_;
};

}  // namespace soundmill
