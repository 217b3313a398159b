// A real HTTP/1.1 server on 127.0.0.1 for the online tests, with byte ranges
// and injectable faults per path, and endless radio streams with ICY
// metadata; plain, or HTTPS (TLS on cpp-httplib's SSLServer) with a
// certificate of test_pki.h.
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
#include <functional>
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

// One ICY metadata block as a stream response sent it (serve_stream).
struct IcyBlock {
    // The stream's audio offset the block follows: the audio bytes before
    // it end there, so it stands between audio bytes audio_offset - 1 and
    // audio_offset. Always a multiple of the metaint past the response's
    // first audio byte.
    int64_t audio_offset = 0;
    // Its length byte L: the block holds L * 16 bytes after that byte, 0 for
    // the empty block of a title that did not change.
    int length_units = 0;
    // The title it carried ("" for an empty block), after any truncation.
    std::string title;
};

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
    // An answer of serve_stream(): body_offset is the stream's audio offset
    // the response began at (its live point) and body_bytes counts every
    // byte of the body, the metadata blocks' too; audio_bytes counts the
    // audio alone, icy_metaint is the metaint announced (0 when the response
    // carries no metadata) and icy_blocks the blocks sent, in order. Each
    // block is recorded once it was handed to the network whole. They grow
    // while the response is being sent, as body_bytes.
    int64_t audio_bytes = 0;
    int icy_metaint = 0;
    std::vector<IcyBlock> icy_blocks;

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

// An endless stream as an internet radio (Icecast, SHOUTcast) serves it, for
// serve_stream(). Its audio is a function of the stream's byte offset, so
// that a test can rebuild any stretch a response sent (radio_stream.h makes
// such audio from an MP3 or a chained Ogg Vorbis file).
//
// The callbacks are called on the server's worker threads, by several
// responses at once when several clients listen, and never under the
// server's lock: they must be safe to call concurrently (a pure function of
// the offset is), may call the server's methods, and must outlive every
// response begun with them (they are copied, so a lambda's captures are
// what must stay valid); once the server's destructor has returned, none
// is called.
struct StreamSource {
    // Fills BUF with up to N bytes of the audio at the stream's OFFSET and
    // returns how many it wrote (more than N counts as N); 0 ends the
    // response's body there, as a stream that stops, and the connection is
    // closed. Required: a source without it serves an empty body.
    std::function<size_t(int64_t offset, uint8_t *buf, size_t n)> audio;
    // The stream's live point, asked once as each response begins: its
    // audio starts at that offset, so a reconnect lands where the radio is
    // now rather than where the client left. Null: every response starts at
    // 0.
    std::function<int64_t()> live_offset;

    // ICY metadata, sent only to a request that carries "Icy-MetaData: 1"
    // and only when metaint > 0: the response then has "icy-metaint:
    // METAINT" and after every METAINT audio bytes one block, a length byte
    // L and L * 16 bytes holding "StreamTitle='TITLE';" padded with zero
    // bytes (a title too long for 255 * 16 bytes is cut to fit). TITLE is
    // title(audio offset the block follows), an absolute stream offset, so
    // that the title at a place is the same for every response that passes
    // it; a null title is "". The first block of each response carries its
    // title; a later one whose title is the one the response sent last is
    // the empty block (L = 0), as real servers send it, unless repeat_titles.
    int metaint = 0;
    std::function<std::string(int64_t audio_offset)> title;
    bool repeat_titles = false;

    // Sent as "icy-name" and "icy-genre" when not empty.
    std::string name;
    std::string genre;
    // The Content-Type; "" for the one of the path's extension.
    std::string content_type;
    // The body in chunks (Transfer-Encoding: chunked), as an HTTP/1.1 relay
    // may send it, instead of close-delimited as radio servers do: its end
    // is then told by the last chunk, which a cut leaves out.
    bool chunked = false;

    // A dropped radio connection: the connection is closed right after this
    // many audio bytes of a response (before a metadata block that would
    // follow them), for the first response only, or for every one when
    // cut_every; -1 for none. To the client a close-delimited body's cut
    // looks like its end (the record's audio_bytes tells them apart);
    // FFmpeg's http takes either for an error ("Stream ends prematurely",
    // AVERROR(EIO)), as it does any close of a body without length.
    int64_t cut_after_audio_bytes = -1;
    bool cut_every = false;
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
    // Serves an endless stream at PATH, ahead of any body or file of that
    // name (a later serve() of the path replaces it, and this replaces a
    // body served there), from the next request on; called again, the new
    // source and its one-time cut apply to the responses begun after it.
    //
    // A GET is answered 200 with the headers of StreamSource, no
    // Content-Length, no Accept-Ranges, no validators and "Connection:
    // close": the body runs until the connection closes (close-delimited, as
    // an HTTP/1.0 server sends it, unless StreamSource::chunked), and a
    // Range header is ignored. A HEAD gets the same headers, and
    // "Accept-Ranges: none". Each response has a connection of its own.
    //
    // Of the path's Fault, a stream honours status, redirect_to,
    // close_immediately, silent_ms and suffix_silent_ms before the answer,
    // stall_ms (with stall_after_bytes counted in audio bytes) and the pace
    // of trickle_bytes_per_sec (with trickle_burst_ms), which counts audio
    // bytes only, so that a rate of N times the audio's bitrate plays N
    // times real time; stall_responses_in_flight() and an outage another
    // path began apply too. The Fault's cuts, ranges, gzip, garbage and
    // validators do not. body_bytes_sent() counts a stream's bytes as any
    // body's.
    void serve_stream(const std::string &path, StreamSource source);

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
