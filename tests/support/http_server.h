// A real HTTP/1.1 server on 127.0.0.1 for the online tests, with byte ranges
// and injectable faults per path; plain, or HTTPS (TLS on cpp-httplib's
// SSLServer) with a certificate of test_pki.h.
//
// Ownership and threads: an HttpServer owns its listening thread and the
// worker threads that answer requests; it is listening when the constructor
// returns and stops in the destructor, which also breaks open connections and
// ends stalled responses (within about 100 ms). All methods are thread-safe
// and may be called while requests are in flight; the server's state is
// guarded by one internal lock that callers never need to hold. A fault or a
// served body set while a response is being sent applies from the next
// request on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_pki.h"

namespace tdtest {

struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using HttpHeaders = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One request as the server received it.
struct Request {
    std::string method;  // "GET", "HEAD", ...
    std::string path;    // decoded path without the query, e.g. "/a b.mp3"
    std::string target;  // the request target as sent, with its query
    std::string range;   // the Range header's value, "" if none
    int remote_port = 0; // tells the connections apart
    HttpHeaders headers;
    std::chrono::steady_clock::time_point received{};
    // The body of the answer as it went out, so that a client that reads
    // the same bytes twice shows: the resource's byte it began at (the
    // range's first, 0 for the whole body; -1 for an answer with none of the
    // resource's bytes: HEAD, an error, a redirect, a refused range) and how
    // many of its bytes were handed to the network, which grows while the
    // response is being sent (a copy from requests() is as of that call). A
    // gzip fault's offsets are those of the compressed bytes.
    int64_t body_offset = -1;
    int64_t body_bytes = 0;

    // The first value of a header, any case of the name; "" if absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct Fault {
    int status = 0;                 // answer with this status (404, 500, ...) and a short body
    int64_t cut_after_bytes = -1;   // drop the connection after this many body bytes of the
                                    // first response only (every response when cut_every)
    bool cut_every = false;
    int stall_ms = 0;               // pause this long before the body, or at stall_after_bytes
    int suffix_silent_ms = 0;       // a request for the end ("Range: bytes=-N") waits this long for its answer
    int64_t stall_after_bytes = -1;
    bool no_content_length = false; // chunked, no Content-Length, no ranges
    bool no_ranges = false;         // ignore Range, always 200 with the whole body
    int trickle_bytes_per_sec = 0;  // send the body at about this rate
    // With trickle: the rate's bytes in bursts of this period, each
    // connection's period's worth at once at its start and then nothing
    // until the next, as nginx's limit_rate sends; 0 for an even pace.
    int trickle_burst_ms = 0;
    bool garbage = false;           // a body of pseudo-random bytes of the same length
    bool close_immediately = false; // close the connection without any response
    std::string redirect_to;        // answer 302 with this Location instead of the body

    // A body in gzip at this level (0..9; 0 stores, so it grows), sent with
    // Content-Encoding: gzip whatever the request asks for; Content-Length
    // and ranges are those of the compressed bytes, as a static server's
    // precompressed file has them (with no_ranges, the whole of it).
    int gzip_level = -1;

    // Every response names its body's version: ETag (a hash of the bytes)
    // and Last-Modified (a date made from the same hash), as this says. A
    // range request whose If-Range matches neither is answered with the
    // whole body (200), unless ignore_if_range.
    enum class Validators { kBoth, kEtagOnly, kLastModifiedOnly, kNone } validators = Validators::kBoth;
    bool ignore_if_range = false;
    // Accept-Ranges: bytes is announced, but every range request gets the
    // whole body (200), as a server that does not mean it.
    bool ranges_answered_whole = false;
    // Nothing, not even the status line, for this long after the request.
    int silent_ms = 0;

    // The network goes away under the download: the first response to reach
    // byte outage_at_bytes of the resource (counted from its start, whatever
    // range the response began at) is cut right before it, and for the next
    // outage_ms every connection to the server, for any path, is turned
    // away as outage_mode says.
    int64_t outage_at_bytes = -1;
    int outage_ms = 0;
    enum class Outage {
        kRefuse,  // reset at once, before a byte of the request is read
        kDrop,    // the request is read (and recorded), then closed unanswered
    } outage_mode = Outage::kRefuse;
};

class HttpServer {
public:
    // Serves the files under ROOT_DIR ("" for none) and the bodies given to
    // serve(); over TLS with TLS's certificate and key when given. A server
    // that cannot start (a certificate that does not load) fails the current
    // test and has port() -1.
    explicit HttpServer(std::string root_dir = "", std::optional<TlsIdentity> tls = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    bool tls() const;
    // "http://127.0.0.1:PORT/PATH" ("https://" over TLS); PATH may start with
    // '/' or not and is used as given (percent-encode a space as %20).
    std::string url(const std::string &path) const;
    // The same with another host name, e.g. "localhost".
    std::string url_with_host(const std::string &host, const std::string &path) const;

    // Serves BYTES at PATH, ahead of any file of that name under the root;
    // called again, the path's resource is replaced (new validators) from
    // the next request on.
    void serve(const std::string &path, std::vector<uint8_t> bytes);
    void serve(const std::string &path, std::string_view bytes);

    // Over TLS: the handshakes from now on present ID instead of the
    // certificate the server started with (a server that changes its
    // identity between a cut and the resume).
    void set_tls_identity(TlsIdentity id);
    // Over TLS: every handshake from now on waits this long after the
    // client's first message before the server answers it (a slow
    // handshake); 0 for none.
    void set_handshake_delay(std::chrono::milliseconds delay);

    void set_fault(const std::string &path, Fault fault);
    // Every response being sent now pauses before its next chunk for MS, as
    // a connection that stalls under a reader; responses begun later are
    // answered as usual.
    void stall_responses_in_flight(std::chrono::milliseconds ms);
    void clear_faults();

    // Every request received since the start or the last clear_requests(),
    // in arrival order; recorded before the response is sent.
    std::vector<Request> requests() const;
    std::vector<Request> requests_for(const std::string &path) const;
    void clear_requests();
    // Waits until at least N requests have been recorded.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

    // The validators the server sends for BYTES.
    static std::string etag_of(std::string_view bytes);
    static std::string last_modified_of(std::string_view bytes);

    // The bytes of response bodies handed to the network since the start,
    // over every connection (a body the client left counts what was sent).
    int64_t body_bytes_sent() const;

    // The TCP connections the server has accepted since the start, each
    // counted once as its worker takes it up (before its first request is
    // read, so a recorded request's connection is always counted), those
    // an outage turned away included.
    int connections_accepted() const;

    // From the next response on, each one says Connection: close and the
    // connection is closed after it, as a server without keep-alive.
    void set_close_after_each_response(bool close);
    // Keeps each file of the root in memory once read, until it changes,
    // instead of reading it for every response: for the paced benches, to
    // which a long track's read would add to each round trip. Off, the
    // server holds no copy of a file between responses (the tests that
    // measure the process's memory count the server's too).
    void set_keep_files_read(bool keep);

    // Closes every connection that is waiting for its next request (kept
    // alive, or accepted and not yet asked anything); those in the middle of
    // a request or a response go on. kNow closes them at once (the client
    // may see it before it reuses one); kAtNextRequest leaves them open
    // until a request comes, and then closes them without reading it (a
    // reset, the request not recorded), as a server whose keep-alive ran out
    // while the request was on its way. Returns how many it closed or doomed.
    enum class IdleDrop { kNow, kAtNextRequest };
    int drop_idle_connections(IdleDrop how = IdleDrop::kNow);
    // The connections doomed by kAtNextRequest that a request then met.
    int dropped_at_request() const;

    // Outages that a fault began, and the connections they turned away.
    int outages_begun() const;
    int connections_turned_away() const;
    // Whether an outage is going on now, and when the last one begun ends
    // (or ended); the clock's epoch before any.
    bool down() const;
    std::chrono::steady_clock::time_point outage_end() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tdtest
