// The HTTP test server against two real clients: a plain socket that shows
// exactly what went over the wire, and FFmpeg's own http protocol (avio),
// which is what the library under test uses; over TLS, FFmpeg's https with
// the certificates of test_pki.h.
#include "delay_proxy.h"
#include "loopback.h"
#include "http_server.h"
#include "radio_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tdtest::Fault;
using tdtest::HttpServer;
using Clock = std::chrono::steady_clock;

// --- a raw HTTP/1.1 client -------------------------------------------------

struct RawResponse {
    // The size of the whole raw answer, set even when the headers never ended. Zero is how
    // CloseImmediatelySendsNothing tells a connection closed without a single byte from a response
    // that merely could not be parsed.
    size_t raw_bytes = 0;  // everything received, headers included
    // Stays 0 when the blank line after the headers never arrived or the status line is under 12
    // characters, so a missing answer fails a status check without a separate flag.
    int status = 0;
    // A multimap, so a header sent twice is kept twice and a test can count its copies; the name
    // comparison ignores case, which lets the parser look up "content-length" whatever the server
    // wrote.
    tdtest::HttpHeaders headers;
    std::string body;       // de-chunked when the response was chunked
    // For a HEAD it means instead that nothing followed the headers. A close-delimited body has no
    // length to compare with, so it stays false there even when the whole of it was read.
    bool complete = false;  // the body was as long as announced (or the last chunk came)
};

// Owns one descriptor for a scope, so that an ASSERT that leaves the test early still closes the
// connection. Copying is deleted because two owners would close the same number twice, the second
// time perhaps somebody else's descriptor.
class Socket {
public:
    // Takes ownership of FD, a negative one included: callers wrap the result of connect_to()
    // first and test get() afterwards.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { if (fd_ >= 0) ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A negative result means the connection failed. Callers check for it, and the destructor test
// relies on it to show that the port no longer listens.
int connect_to(int port) { return tdtest::connect_loopback(port); }

// Repeats send() until the whole request is out, since one call may take just part of it. False
// means the peer went away or the call failed; some of the data may have been sent by then.
bool send_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
        // SIGPIPE would end the whole test process, and several tests here write to connections
        // the server closes on purpose.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes or TIMEOUT passes.
std::string read_to_close(int fd, std::chrono::milliseconds timeout) {
    // An orderly close, a reset and the timeout all return the bytes gathered so far, and the
    // caller cannot tell them apart. Tests use this both ways: with a long timeout to read a whole
    // answer, and with a short one, such as 300 ms, to see what has arrived by then on a
    // connection that stays open.
    std::string data;
    auto deadline = Clock::now() + timeout;
    char buf[16384];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in slices of 20 ms brings the loop back to its deadline check, so a silent peer
        // cannot hold it much past the timeout. A failed poll is retried the same way.
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Works on incomplete input too, because one_response() calls it again and again on a growing
// buffer: whatever is missing leaves `complete` false instead of failing. HEAD has to be passed
// in, since such an answer announces a length for a body that does not follow.
RawResponse parse_response(const std::string &raw, bool head) {
    RawResponse r;
    r.raw_bytes = raw.size();
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head_text = raw.substr(0, end);
    std::string rest = raw.substr(end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 " takes 9 characters, so in "HTTP/1.1 206 Partial Content" the code is the three
    // characters from index 9. The size check keeps a shorter line from reaching substr() and
    // stoi(), which would throw.
    if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
    // With no header lines after the status line there is no line end to skip, and starting at the
    // end of the text makes the loop below do nothing.
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
        size_t e = head_text.find("\r\n", pos);
        // The last header line has no "\r\n" of its own, as the text was cut right before the
        // blank line. It runs to the end of the text, and the step of 2 past it then ends the
        // loop.
        if (e == std::string::npos) e = head_text.size();
        std::string line = head_text.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Drops the spaces after the colon, so "Content-Length: 1000" yields "1000". A header
            // with nothing but spaces after the colon is stored as "", which header_of() keeps
            // distinct from an absent one.
            size_t v = line.find_first_not_of(' ', colon + 1);
            r.headers.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
        }
        pos = e + 2;
    }
    if (head) {
        // For a HEAD, bytes after the headers would be a body that must not be there, so an empty
        // rest is what counts as complete.
        r.complete = rest.empty();
        return r;
    }
    auto te = r.headers.find("transfer-encoding");
    if (te != r.headers.end() && te->second == "chunked") {
        // Walks the chunks: a hexadecimal size line, that many bytes, then "\r\n". With "a\r\n" at
        // position 0 the line ends at 1, the ten bytes stand at 3 to 12 and the next size line
        // begins at 1 + 2 + 10 + 2 = 15.
        size_t p = 0;
        while (p < rest.size()) {
            size_t e = rest.find("\r\n", p);
            // The size line has not fully arrived. The chunks before it are kept and `complete`
            // stays false.
            if (e == std::string::npos) break;
            size_t n = std::stoul(rest.substr(p, e - p), nullptr, 16);
            // The zero-sized chunk is the sole sign of a whole chunked body, so a connection
            // dropped between two chunks is still seen as a cut. What follows that size line is
            // not looked at.
            if (n == 0) { r.complete = true; break; }
            // A connection cut inside a chunk: the part that came is kept, so the body shows
            // exactly how many bytes arrived, and `complete` stays false.
            if (e + 2 + n > rest.size()) { r.body += rest.substr(e + 2); break; }
            r.body += rest.substr(e + 2, n);
            p = e + 2 + n + 2;
        }
        return r;
    }
    r.body = rest;
    auto cl = r.headers.find("content-length");
    // Equality, not "at least": a body longer than announced is as incomplete as a short one.
    // Without a Content-Length the answer is false, whatever was read.
    r.complete = cl != r.headers.end() && std::stoul(cl->second) == r.body.size();
    return r;
}

// Each call opens a connection of its own and asks for it to be closed, because the close is what
// ends read_to_close(); on a connection kept alive the call would last the full 10 seconds.
// Failures are reported with ADD_FAILURE, as the function returns a value and may run on a client
// thread.
RawResponse raw_request(int port, const std::string &target, const std::vector<std::string> &extra_headers = {},
                        const std::string &method = "GET") {
    Socket s(connect_to(port));
    if (s.get() < 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return {};
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string &h : extra_headers) req += h + "\r\n";
    req += "\r\n";
    if (!send_all(s.get(), req)) {
        ADD_FAILURE() << "cannot send the request";
        return {};
    }
    // The 10 s limit bounds a response that neither ends nor closes; the test then goes on with
    // the part that came, marked incomplete.
    return parse_response(read_to_close(s.get(), 10s), method == "HEAD");
}

// Sends a request and returns every byte that came back (none from a
// connection that is reset or closed unanswered); failures to connect or
// send are what is being tested, so they are not test failures here.
std::string answer_to(int port, const std::string &target) {
    Socket s(connect_to(port));
    if (s.get() < 0) return "";
    // The result of the send is dropped because during an outage the reset may overtake the
    // request; the empty answer is what the caller checks.
    send_all(s.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return read_to_close(s.get(), 5s);
}

std::string header_of(const RawResponse &r, const std::string &name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string("<none>") : it->second;
}

// 1000 bytes that differ at every offset for a few hundred bytes, so a slice
// from the wrong offset shows.
std::string pattern_body(size_t n = 1000) {
    std::string s(n, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating, and i / 251 shifts the
    // next run, so a slice 256 bytes off differs as well: byte 0 is 0, while byte 256 is 1792 + 1,
    // which masks to 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// --- FFmpeg's avio as the client -------------------------------------------

struct AvioResult {
    // Negative holds FFmpeg's error code, and then `bytes` is empty and `end_code` still 0, since
    // nothing was read.
    int open_error = 0;  // 0 when opened
    std::string bytes;
    // The bytes read before an error are kept beside it, so a test can check both how far a read
    // got and why it ended.
    int end_code = 0;    // what the last avio_read returned (AVERROR_EOF at a clean end)
};

struct DictFree {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};

// Opens URL through FFmpeg and reads it until avio_read() returns something other than data.
// OPTIONS go to the protocol as name and value pairs; a failure to open is returned rather than
// reported, since for several tests it is the expected result.
AvioResult avio_read_all(const std::string &url, const std::vector<std::pair<std::string, std::string>> &options = {}) {
    static std::once_flag net_once;
    // Done once under a flag because some tests call this function on a client thread of their
    // own.
    std::call_once(net_once, [] { avformat_network_init(); });
    AvioResult r;
    AVDictionary *opts = nullptr;
    for (const auto &[k, v] : options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    // Set after the caller's options, so it replaces a timeout given there. The unit is
    // microseconds: 5000000 is 5 seconds.
    av_dict_set(&opts, "rw_timeout", "5000000", 0);  // never hang the test on a broken server
    AVIOContext *io = nullptr;
    r.open_error = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &opts);
    // avio_open2() leaves in the dictionary the options nobody consumed, so it has to be freed
    // whether the open succeeded or not, ahead of the early return.
    av_dict_free(&opts);
    if (r.open_error < 0) return r;
    std::vector<unsigned char> buf(32768);
    for (;;) {
        int n = avio_read(io, buf.data(), static_cast<int>(buf.size()));
        // Zero or less ends the loop: AVERROR_EOF at a clean end, or another negative code when
        // the connection failed. The code is kept, as telling the two apart is the point of
        // several tests.
        if (n <= 0) {
            r.end_code = n;
            break;
        }
        r.bytes.append(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
    }
    avio_closep(&io);
    return r;
}

// Turns an FFmpeg error code into text for failure messages. The buffer starts zeroed, so the
// result is a terminated string whatever av_strerror() writes.
std::string err_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// A file's bytes as a std::string, which may hold zero bytes, so that they compare directly with
// the bodies the clients collect.
std::string file_text(const std::string &path) {
    std::vector<uint8_t> b = tdtest::read_file(path);
    return std::string(b.begin(), b.end());
}

// --- ranges ----------------------------------------------------------------

struct RangeCase {
    const char *range;  // "" for no Range header
    int status;
    // For a 416 the two are placeholders of 0, since the test skips the body's slice there.
    size_t first, last;         // the expected slice, inclusive (200/206)
    const char *content_range;  // expected Content-Range, "<none>" if absent
};

// Sends each form of Range and checks three accounts of the answer against one another: the bytes
// the client got, the server's running total and the request's own record.
TEST(HttpServerRanges, AnswersEachRangeForm) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    // For the body of 1000 bytes "bytes=-5" is the last five, 1000 - 5 = 995 to 999; a suffix
    // longer than the body begins at 0, and an end past the body is clamped to 999. A start at
    // 1000 or beyond has no byte to give and is refused with 416.
    const RangeCase cases[] = {
        {"", 200, 0, 999, "<none>"},
        {"bytes=0-", 206, 0, 999, "bytes 0-999/1000"},
        {"bytes=10-19", 206, 10, 19, "bytes 10-19/1000"},
        {"bytes=990-", 206, 990, 999, "bytes 990-999/1000"},
        {"bytes=999-999", 206, 999, 999, "bytes 999-999/1000"},
        {"bytes=-5", 206, 995, 999, "bytes 995-999/1000"},
        {"bytes=-5000", 206, 0, 999, "bytes 0-999/1000"},
        {"bytes=900-5000", 206, 900, 999, "bytes 900-999/1000"},
        {"bytes=0-1,5-6", 200, 0, 999, "<none>"},  // several ranges: the whole body
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(std::string("Range: ") + c.range);
        std::vector<std::string> headers;
        if (*c.range) headers.push_back(std::string("Range: ") + c.range);
        // The total runs over the server's whole life, so just the difference belongs to this
        // request. Reading it again after raw_request() is sound because that call reads until the
        // connection has closed.
        const int64_t sent_before = server.body_bytes_sent();
        RawResponse r = raw_request(server.port(), "/r.bin", headers);
        EXPECT_EQ(r.status, c.status);
        // What the count of sent bytes says is what the client got.
        EXPECT_EQ(server.body_bytes_sent() - sent_before, static_cast<int64_t>(r.body.size()));
        EXPECT_EQ(header_of(r, "Content-Range"), c.content_range);
        // And so does the request's own record: where its body began, how
        // much of it went out.
        const tdtest::Request last = server.requests().back();
        EXPECT_EQ(last.body_bytes, static_cast<int64_t>(r.body.size()));
        // A refused range carries none of the resource's bytes, which the record shows as -1
        // rather than as offset 0.
        EXPECT_EQ(last.body_offset, c.status == 416 ? -1 : static_cast<int64_t>(c.first));
        if (c.status == 416) {
            EXPECT_EQ(r.body, "");
            continue;
        }
        EXPECT_EQ(header_of(r, "Accept-Ranges"), "bytes");
        // `last` is inclusive, hence the + 1: for "bytes=10-19" the slice is 10 bytes from offset
        // 10.
        const std::string want = body.substr(c.first, c.last - c.first + 1);
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(want.size()));
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, want);
    }
}

TEST(HttpServerRanges, HeadAnnouncesTheLengthWithoutABody) {
    HttpServer server;
    // Registered without the leading slash and requested with one: the server takes both spellings
    // for the same path.
    server.serve("r.bin", pattern_body(1000));
    RawResponse r = raw_request(server.port(), "/r.bin", {}, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header_of(r, "Content-Length"), "1000");
    EXPECT_EQ(header_of(r, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(r.complete) << "a HEAD response carried a body";
    EXPECT_EQ(server.requests().back().body_offset, -1);
    EXPECT_EQ(server.requests().back().body_bytes, 0);
}

// --- files, bodies, status faults ------------------------------------------

TEST(HttpServerContent, FilesUnderTheRootAndServedBodies) {
    // The root is a subdirectory of the temporary directory, and outside.txt lies beside it. A
    // server that followed "/../outside.txt" out of its root would find a real file there, so the
    // 404 proves the refusal and not merely a missing file.
    const std::string dir = tdtest::temp_dir() + "/root";
    std::filesystem::create_directories(dir + "/sub dir");
    tdtest::write_file(dir + "/sub dir/a.mp3", std::string_view("file bytes"));
    tdtest::write_file(tdtest::temp_dir() + "/outside.txt", std::string_view("secret"));
    HttpServer server(dir);
    server.serve("/a.mp3", std::string_view("served"));

    struct Case {
        const char *target;
        int status;
        // Null for the error cases, whose short body is left unchecked.
        const char *body;
    };
    const Case cases[] = {
        {"/sub%20dir/a.mp3", 200, "file bytes"},
        {"/a.mp3", 200, "served"},
        {"/missing.mp3", 404, nullptr},
        {"/sub%20dir", 404, nullptr},         // a directory is not a file
        {"/../outside.txt", 404, nullptr},    // nothing above the root
        {"/sub%20dir/../../outside.txt", 404, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        RawResponse r = raw_request(server.port(), c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
        if (c.status == 200) {
            // The type follows the path's extension, for a body given to serve() as for a file.
            EXPECT_EQ(header_of(r, "Content-Type"), "audio/mpeg");
        }
    }
}

TEST(HttpServerContent, StatusFaultWinsUntilCleared) {
    HttpServer server;
    server.serve("/r.bin", pattern_body());
    for (int status : {404, 500, 503}) {
        SCOPED_TRACE(status);
        Fault f;
        f.status = status;
        // A new fault for the path replaces the one before it, so each round sees its own status.
        server.set_fault("/r.bin", f);
        EXPECT_EQ(raw_request(server.port(), "/r.bin").status, status);
    }
    // Clearing removes the faults but not the served body, which the next request must get again.
    server.clear_faults();
    EXPECT_EQ(raw_request(server.port(), "/r.bin").status, 200);
}

TEST(HttpServerContent, FfmpegFailsToOpenMissingAndFailingPaths) {
    HttpServer server;
    server.serve("/r.bin", pattern_body());
    // FFmpeg has separate error codes for these statuses, so a 404 and a 500 can be told apart
    // after a failed open.
    EXPECT_EQ(avio_read_all(server.url("/missing.bin")).open_error, AVERROR_HTTP_NOT_FOUND);
    Fault f;
    f.status = 500;
    server.set_fault("/r.bin", f);
    EXPECT_EQ(avio_read_all(server.url("/r.bin")).open_error, AVERROR_HTTP_SERVER_ERROR);
}

// --- FFmpeg reading real media ---------------------------------------------

TEST(HttpServerFfmpeg, ReadsAFixtureWhole) {
    HttpServer server(tdtest::fixture_dir());
    const std::string want = file_text(tdtest::fixture("mp3_stereo.mp3"));
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Drops the requests of the host tried before, so that reqs[0] below belongs to this
        // round.
        server.clear_requests();
        AvioResult r = avio_read_all(server.url_with_host(host, "mp3_stereo.mp3"),
                                     {{"user_agent", "tonedeck-test/1"}, {"headers", "Referer: http://example.test/\r\n"}});
        ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
        EXPECT_EQ(r.end_code, AVERROR_EOF);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes; EXPECT_EQ would
        // print both binary strings in full.
        EXPECT_TRUE(r.bytes == want) << "got " << r.bytes.size() << " bytes, want " << want.size();

        std::vector<tdtest::Request> reqs = server.requests_for("/mp3_stereo.mp3");
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].method, "GET");
        // FFmpeg asks for the open range from byte 0 already on its first request, which is why
        // later tests treat "bytes=0-" as a plain start and not as a seek.
        EXPECT_EQ(reqs[0].range, "bytes=0-");
        EXPECT_EQ(reqs[0].header("USER-AGENT"), "tonedeck-test/1");
        EXPECT_EQ(reqs[0].header("referer"), "http://example.test/");
        EXPECT_TRUE(reqs[0].has_header("Host"));
        EXPECT_FALSE(reqs[0].has_header("X-Not-Sent"));
    }
}

TEST(HttpServerFfmpeg, ReconnectsAfterACutWithARange) {
    HttpServer server(tdtest::fixture_dir());
    const std::string want = file_text(tdtest::fixture("mp3_stereo.mp3"));
    // The fixture has to be longer than the cut at byte 20000, or no cut would happen and the
    // reconnect would go untested.
    ASSERT_GT(want.size(), 20000u);
    Fault f;
    // The cut applies to the first response alone. The resumed request from byte 20000 therefore
    // runs to the end of the file, and exactly two requests are expected.
    f.cut_after_bytes = 20000;
    server.set_fault("/mp3_stereo.mp3", f);

    AvioResult r = avio_read_all(server.url("mp3_stereo.mp3"), {{"reconnect", "1"}});
    ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
    EXPECT_TRUE(r.bytes == want) << "got " << r.bytes.size() << " bytes, want " << want.size();

    std::vector<tdtest::Request> reqs = server.requests_for("/mp3_stereo.mp3");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=0-");
    EXPECT_EQ(reqs[1].range, "bytes=20000-");
    EXPECT_NE(reqs[0].remote_port, reqs[1].remote_port) << "the resume came on the cut connection";
}

struct FormatCloser {
    // avformat_close_input() wants the address of a pointer it can null; here that is the
    // deleter's own copy, so the unique_ptr's pointer is untouched.
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};

// The packets of the first audio stream, or -1 if the input does not open.
int count_audio_packets(const std::string &url) {
    // Returns -1 as well when the stream information cannot be read or there is no audio stream.
    // Callers must rule out -1 before they compare two counts, or two failures would look equal.
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, url.c_str(), nullptr, nullptr) < 0) return -1;
    // Takes ownership after the open has succeeded, because avformat_open_input() frees the
    // context itself when it fails.
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return -1;
    int audio = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio < 0) return -1;
    AVPacket *pkt = av_packet_alloc();
    int n = 0;
    // An error ends the loop as the end of the file does, so a read broken off halfway shows as a
    // smaller count.
    while (av_read_frame(raw, pkt) >= 0) {
        n += pkt->stream_index == audio;
        // Each packet that av_read_frame() returns holds a reference to its data, of other streams
        // too, so it is released before the packet is filled again.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return n;
}

TEST(HttpServerFfmpeg, DemuxesAnMp4WhoseIndexIsAtTheEnd) {
    // FFmpeg's mp4 muxer writes the index after the data, so the demuxer
    // seeks to the end with a range and back again.
    HttpServer server(tdtest::fixture_dir());
    const int local = count_audio_packets(tdtest::fixture("aac.m4a"));
    // Guards the comparison below: had the local file failed to open, -1 on both sides would pass.
    ASSERT_GT(local, 10);
    EXPECT_EQ(count_audio_packets(server.url("aac.m4a")), local);
    // An equal packet count alone would not show how the data was reached. A range that is neither
    // absent nor "bytes=0-" proves that the demuxer moved within the file through a new request.
    bool seeked = false;
    for (const tdtest::Request &r : server.requests_for("/aac.m4a"))
        seeked |= !r.range.empty() && r.range != "bytes=0-";
    EXPECT_TRUE(seeked) << "no request with a later range";
}

TEST(HttpServerFfmpeg, ReadsAChunkedBodyToItsEnd) {
    HttpServer server(tdtest::fixture_dir());
    const std::string want = file_text(tdtest::fixture("flac16.flac"));
    Fault f;
    f.no_content_length = true;
    server.set_fault("/flac16.flac", f);
    AvioResult r = avio_read_all(server.url("flac16.flac"));
    ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
    // Without a Content-Length the last chunk tells FFmpeg where the body ends, so the clean end
    // code shows that the server sent it.
    EXPECT_EQ(r.end_code, AVERROR_EOF);
    EXPECT_TRUE(r.bytes == want) << "got " << r.bytes.size() << " bytes, want " << want.size();
}

// --- body faults -----------------------------------------------------------

TEST(HttpServerFaults, CutOnceOrEveryTime) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    struct Case {
        const char *name;
        int64_t cut;
        bool every;
        // One entry for each request in turn: {300, 1000, 1000} means that the first is cut at 300
        // bytes and the next two come whole.
        std::vector<size_t> bodies;  // body bytes of three requests in a row
    };
    const Case cases[] = {
        {"first only", 300, false, {300, 1000, 1000}},
        {"every", 300, true, {300, 300, 300}},
        {"before any byte", 0, false, {0, 1000, 1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.cut_after_bytes = c.cut;
        f.cut_every = c.every;
        // Setting the fault again arms its one-time cut afresh, so the third case gets a cut of
        // its own although the first case's was already spent on the same path.
        server.set_fault("/r.bin", f);
        for (size_t i = 0; i < c.bodies.size(); ++i) {
            SCOPED_TRACE(i);
            RawResponse r = raw_request(server.port(), "/r.bin");
            EXPECT_EQ(r.status, 200);
            // The announced length stays that of the whole body when the response is cut. That
            // difference is what lets a client notice the cut, and what makes `complete` false.
            EXPECT_EQ(header_of(r, "Content-Length"), "1000");
            EXPECT_EQ(r.body, body.substr(0, c.bodies[i]));
            EXPECT_EQ(r.complete, c.bodies[i] == body.size());
            EXPECT_EQ(server.requests().back().body_bytes, static_cast<int64_t>(c.bodies[i]));
        }
    }
}

TEST(HttpServerFaults, CutCountsFromTheStartOfARange) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    Fault f;
    f.cut_after_bytes = 100;
    server.set_fault("/r.bin", f);
    RawResponse r = raw_request(server.port(), "/r.bin", {"Range: bytes=500-"});
    EXPECT_EQ(r.status, 206);
    // The cut counts bytes of the response, not of the resource: a range from 500 with a cut at
    // 100 delivers bytes 500 to 599. An outage, by contrast, counts from the resource's start.
    EXPECT_EQ(r.body, body.substr(500, 100));
    EXPECT_FALSE(r.complete);
}

TEST(HttpServerFaults, CloseImmediatelySendsNothing) {
    HttpServer server;
    server.serve("/r.bin", pattern_body());
    Fault f;
    f.close_immediately = true;
    server.set_fault("/r.bin", f);
    RawResponse r = raw_request(server.port(), "/r.bin");
    EXPECT_EQ(r.raw_bytes, 0u);
    EXPECT_LT(avio_read_all(server.url("r.bin")).open_error, 0);
    // A lower bound: one request from the raw client and at least one from FFmpeg. Both are
    // recorded although neither was answered.
    EXPECT_GE(server.requests_for("/r.bin").size(), 2u) << "the requests were not recorded";
}

TEST(HttpServerFaults, NoRangesAndNoContentLength) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    struct Case {
        const char *name;
        bool no_ranges, no_content_length;
        const char *content_length, *transfer_encoding;
    };
    const Case cases[] = {
        {"no ranges", true, false, "1000", "<none>"},
        {"no content length", false, true, "<none>", "chunked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.no_ranges = c.no_ranges;
        f.no_content_length = c.no_content_length;
        server.set_fault("/r.bin", f);
        // Both cases ask for a range, and both must answer 200 with the whole body and without a
        // word about ranges.
        RawResponse r = raw_request(server.port(), "/r.bin", {"Range: bytes=100-"});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(header_of(r, "Accept-Ranges"), "<none>");
        EXPECT_EQ(header_of(r, "Content-Range"), "<none>");
        EXPECT_EQ(header_of(r, "Content-Length"), c.content_length);
        EXPECT_EQ(header_of(r, "Transfer-Encoding"), c.transfer_encoding);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, body);
    }
}

// Validators name the body's version; a range asked with If-Range of another
// version gets the whole body, as does any range of a server that announces
// ranges without meaning them.
TEST(HttpServerFaults, ValidatorsAndIfRange) {
    HttpServer server;
    // Both versions are 1000 bytes long, so neither the length nor the Content-Range gives the
    // change away and the validators are left to tell them apart.
    const std::string first = pattern_body(1000), second = pattern_body(999) + "x";
    server.serve("/v.bin", first);
    const std::string etag = HttpServer::etag_of(first), date = HttpServer::last_modified_of(first);
    EXPECT_NE(etag, HttpServer::etag_of(second));
    EXPECT_NE(date, HttpServer::last_modified_of(second));
    EXPECT_EQ(date.size(), 29u) << date;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    struct Case {
        const char *name;
        Fault::Validators validators;
        bool ignore_if_range, ranges_answered_whole, replaced;
        std::string if_range;
        int status;
        // An empty string stands for the validator of the body served in that case, computed by
        // the test; the two "another version" cases use it because their body is not `first`.
        const char *etag, *last_modified;  // expected headers, "<none>" for none
    };
    // The cases keep pointers into these two strings, so both must stay alive and unchanged as
    // long as the table is used.
    const std::string e = etag, d = date;
    const Case cases[] = {
        {"range of the same version by ETag", Fault::Validators::kBoth, false, false, false, e, 206, e.c_str(), d.c_str()},
        {"by date", Fault::Validators::kLastModifiedOnly, false, false, false, d, 206, "<none>", d.c_str()},
        {"without If-Range", Fault::Validators::kEtagOnly, false, false, false, "", 206, e.c_str(), "<none>"},
        {"another version", Fault::Validators::kBoth, false, false, true, e, 200, "", ""},
        {"another version, If-Range ignored", Fault::Validators::kBoth, true, false, true, e, 206, "", ""},
        {"no validators", Fault::Validators::kNone, false, false, false, "", 206, "<none>", "<none>"},
        {"ranges announced, not given", Fault::Validators::kBoth, false, true, false, e, 200, e.c_str(), d.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Served again in each round, as an earlier case may have put the second body there. In
        // the "another version" cases the If-Range still names the first body while the second is
        // served, which must turn the 206 into a 200.
        server.serve("/v.bin", c.replaced ? second : first);
        Fault f;
        f.validators = c.validators;
        f.ignore_if_range = c.ignore_if_range;
        f.ranges_answered_whole = c.ranges_answered_whole;
        server.set_fault("/v.bin", f);
        std::vector<std::string> headers = {"Range: bytes=100-"};
        if (!c.if_range.empty()) headers.push_back("If-Range: " + c.if_range);
        RawResponse r = raw_request(server.port(), "/v.bin", headers);
        const std::string &body = c.replaced ? second : first;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header_of(r, "Accept-Ranges"), "bytes");
        // A 206 begins at byte 100 of whichever version is served now. With If-Range ignored that
        // is the new body's tail, the very mixture of versions the validator is meant to prevent.
        EXPECT_EQ(r.body, c.status == 206 ? body.substr(100) : body);
        EXPECT_EQ(header_of(r, "ETag"), *c.etag ? std::string(c.etag) : HttpServer::etag_of(body));
        EXPECT_EQ(header_of(r, "Last-Modified"), *c.last_modified ? std::string(c.last_modified)
                                                                  : HttpServer::last_modified_of(body));
    }
}

// A silent server says nothing at all, not even the status line, for as
// long as it is told.
TEST(HttpServerFaults, SilentBeforeTheStatusLine) {
    HttpServer server;
    server.serve("/s.bin", pattern_body(100));
    Fault f;
    f.silent_ms = 600;
    server.set_fault("/s.bin", f);
    // The clock starts before the connection is made, so the measured time can be longer than the
    // silence but not shorter.
    const auto start = Clock::now();
    RawResponse r = raw_request(server.port(), "/s.bin", {});
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 600);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
}

TEST(HttpServerFaults, CutAChunkedBody) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    Fault f;
    f.no_content_length = true;
    f.cut_after_bytes = 300;
    server.set_fault("/r.bin", f);
    RawResponse cut = raw_request(server.port(), "/r.bin");
    EXPECT_EQ(header_of(cut, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(cut.body, body.substr(0, 300));
    // A chunked body has no length to fall short of, so the missing last chunk is the one thing
    // that shows the cut.
    EXPECT_FALSE(cut.complete) << "the last chunk came after the cut";
    RawResponse next = raw_request(server.port(), "/r.bin");
    EXPECT_TRUE(next.complete);
    EXPECT_EQ(next.body, body);
}

TEST(HttpServerFaults, GarbageIsStableNoise) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    Fault f;
    f.garbage = true;
    server.set_fault("/r.bin", f);
    RawResponse a = raw_request(server.port(), "/r.bin");
    RawResponse b = raw_request(server.port(), "/r.bin", {"Range: bytes=10-"});
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(a.body.size(), body.size());
    EXPECT_NE(a.body, body);
    size_t same = 0;
    // Unrelated bytes agree at about one position in 256, some 4 of these 1000, so fewer than 50
    // leaves ample room for chance and still catches noise derived from the body.
    for (size_t i = 0; i < body.size(); ++i) same += a.body[i] == body[i];
    EXPECT_LT(same, 50u) << "the noise follows the real body";
    // Range requests must see the same noise as a full read, or a client that resumes would join
    // two different bodies.
    EXPECT_EQ(b.body, a.body.substr(10)) << "the noise is not the same on every request";
}

TEST(HttpServerFaults, StallsAndTrickleDelayTheBody) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    struct Case {
        const char *name;
        int stall_ms;
        int64_t stall_after;
        int trickle;
        // The limits lie a little under the nominal times: 280 for a stall of 300 ms, and 200 for
        // 1000 bytes at 4000 B/s, which take about 250 ms.
        int min_ms;  // lower bounds only: a loaded machine is slower, never faster
    };
    const Case cases[] = {
        {"stall before the body", 300, -1, 0, 280},
        {"stall after 500 bytes", 300, 500, 0, 280},
        {"trickle 4000 B/s", 0, -1, 4000, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.stall_ms = c.stall_ms;
        f.stall_after_bytes = c.stall_after;
        f.trickle_bytes_per_sec = c.trickle;
        server.set_fault("/r.bin", f);
        auto start = Clock::now();
        RawResponse r = raw_request(server.port(), "/r.bin");
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, c.min_ms);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, body);
    }
}

// In bursts: a period's worth of bytes at once, then nothing until the next
// period begins.
TEST(HttpServerFaults, TrickleInBurstsSendsAPeriodsBytesAtOnce) {
    HttpServer server;
    const std::string body = pattern_body(3000);
    server.serve("/r.bin", body);
    Fault f;
    f.trickle_bytes_per_sec = 2000;
    // At 2000 B/s a period of 500 ms is worth 1000 bytes, so the body of 3000 goes out in bursts
    // at about 0, 500 and 1000 ms.
    f.trickle_burst_ms = 500;
    server.set_fault("/r.bin", f);
    Socket s(connect_to(server.port()));
    ASSERT_GE(s.get(), 0);
    const auto start = Clock::now();
    ASSERT_TRUE(send_all(s.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // 300 ms lies between the first burst and the second at 500 ms, so exactly the first 1000 body
    // bytes should be there. The call ends by its timeout and leaves the connection open for the
    // rest.
    std::string data = read_to_close(s.get(), 300ms);
    const size_t head = data.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(data.substr(head + 4), body.substr(0, 1000)) << "the first burst is not a period's bytes";
    data += read_to_close(s.get(), 5000ms);
    // The third burst starts after two full periods, nominally 1000 ms from the first; 950 leaves
    // a small margin.
    EXPECT_GE(Clock::now() - start, 950ms) << "three bursts came sooner than their periods";
    EXPECT_EQ(data.substr(head + 4), body);
}

TEST(HttpServerFaults, StallAfterBytesSendsThoseBytesFirst) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    Fault f;
    // Ten times the 500 ms the test reads for, so the early read ends well inside the stall. The
    // server's destructor then breaks the response off, and the test does not sit the stall out.
    f.stall_ms = 5000;
    f.stall_after_bytes = 400;
    server.set_fault("/r.bin", f);
    Socket s(connect_to(server.port()));
    ASSERT_GE(s.get(), 0);
    ASSERT_TRUE(send_all(s.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Within the stall only the first 400 body bytes arrive.
    std::string early = read_to_close(s.get(), 500ms);
    size_t head = early.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(early.substr(head + 4), body.substr(0, 400));
}

// --- encoded bodies and outages ---------------------------------------------

std::string gunzip(const std::string &data) {
    // Returns a marker text instead of failing, so that a broken body shows up in the caller's
    // comparison. The data must be a whole gzip stream: one that ends early counts as broken.
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip header and nothing else, so a plain or
    // zlib-wrapped body does not pass.
    if (inflateInit2(&z, 16 + 15) != Z_OK) return "<not gzip>";
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int ret = Z_OK;
    // inflate() returns Z_OK while it makes progress and Z_STREAM_END once the checksum has been
    // verified. When the input runs out early it can make no progress and returns an error code,
    // so the loop ends on truncated data too.
    while (ret == Z_OK) {
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        // avail_out is the space left over, so the difference is what this call produced.
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return ret == Z_STREAM_END ? out : "<broken gzip>";
}

TEST(HttpServerFaults, GzipBodyWhateverTheRequestAsks) {
    HttpServer server;
    // Repeats, so that level 9 shrinks it; stored (level 0) grows it.
    const std::string body = pattern_body(20000);
    server.serve("/r.bin", body);
    struct Case {
        const char *name;
        int level;
        bool no_ranges;
        const char *range;
        int status;
        bool shrinks;
    };
    const Case cases[] = {
        {"level 9", 9, false, "", 200, true},
        {"stored", 0, false, "", 200, false},
        {"a range of the encoded bytes", 9, false, "bytes=10-", 206, true},
        {"ranges ignored", 9, true, "bytes=10-", 200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.gzip_level = c.level;
        f.no_ranges = c.no_ranges;
        server.set_fault("/r.bin", f);
        // The whole encoded body is fetched first as the reference for the range, which is cut
        // from the encoded bytes and cannot be inflated by itself. The client asks for "identity"
        // and must be sent gzip all the same.
        const RawResponse whole = raw_request(server.port(), "/r.bin", {"Accept-Encoding: identity"});
        EXPECT_EQ(gunzip(whole.body), body);
        EXPECT_EQ(whole.body.size() < body.size(), c.shrinks) << whole.body.size() << " encoded bytes";
        std::vector<std::string> headers = {"Accept-Encoding: identity"};
        if (*c.range) headers.push_back(std::string("Range: ") + c.range);
        const RawResponse r = raw_request(server.port(), "/r.bin", headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header_of(r, "Content-Encoding"), "gzip");
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(r.body.size()));
        EXPECT_TRUE(r.complete);
        // The 206 has to equal the whole answer from its tenth byte on, which also requires the
        // server to encode the body identically for both requests.
        EXPECT_EQ(r.body, c.status == 206 ? whole.body.substr(10) : whole.body);
        // FFmpeg inflates it all the same, and ends at the encoded length.
        const AvioResult read = avio_read_all(server.url("r.bin"), {{"headers", "Accept-Encoding: identity\r\n"}});
        EXPECT_EQ(read.end_code, AVERROR_EOF);
        EXPECT_TRUE(read.bytes == body) << "FFmpeg read " << read.bytes.size() << " bytes";
    }
}

TEST(HttpServerFaults, OutageCutsAtItsByteThenTurnsEveryConnectionAway) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    server.serve("/other.bin", std::string_view("other"));
    struct Case {
        const char *name;
        Fault::Outage mode;
        const char *range;
        // The outage's byte is a place in the resource. With the outage at 300, a range from 100
        // delivers 200 bytes, one from 300 delivers none, and one from 500 has passed the place
        // and runs its full 500 bytes without starting an outage.
        size_t start, sent;  // the first response's body: from START, SENT bytes
        bool begins;         // the response reached the outage's byte
    };
    const Case cases[] = {
        {"refused after the whole body's byte 300", Fault::Outage::kRefuse, "", 0, 300, true},
        {"dropped after the whole body's byte 300", Fault::Outage::kDrop, "", 0, 300, true},
        {"a range from before the byte", Fault::Outage::kRefuse, "bytes=100-", 100, 200, true},
        {"a range that starts at the byte", Fault::Outage::kDrop, "bytes=300-", 300, 0, true},
        {"a range past the byte", Fault::Outage::kRefuse, "bytes=500-", 500, 500, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fault f;
        f.outage_at_bytes = 300;
        f.outage_ms = 400;
        f.outage_mode = c.mode;
        server.set_fault("/r.bin", f);
        // These counters run on from case to case, so the checks compare with the values before
        // the request.
        const int begun = server.outages_begun();
        const int turned_away = server.connections_turned_away();
        std::vector<std::string> headers;
        if (*c.range) headers.push_back(std::string("Range: ") + c.range);
        const RawResponse first = raw_request(server.port(), "/r.bin", headers);
        EXPECT_EQ(first.body, body.substr(c.start, c.sent));
        EXPECT_EQ(first.complete, !c.begins);
        EXPECT_EQ(server.outages_begun(), begun + (c.begins ? 1 : 0));
        // The outage lasts 400 ms from the cut, and the checks from here to the failed FFmpeg open
        // rely on running within that time.
        EXPECT_EQ(server.down(), c.begins);
        if (!c.begins) continue;

        // Any path, while it lasts; a dropped request is still recorded.
        const size_t recorded = server.requests().size();
        EXPECT_EQ(answer_to(server.port(), "/other.bin"), "");
        EXPECT_EQ(server.connections_turned_away(), turned_away + 1);
        // The two modes differ on the server's side alone: a refused connection is reset before
        // its request is read, while a dropped one has its request read and recorded. The client
        // gets no byte either way.
        EXPECT_EQ(server.requests().size(), recorded + (c.mode == Fault::Outage::kDrop ? 1 : 0));
        // Placed after the exact counts, because FFmpeg's attempt is turned away as well and would
        // change them.
        EXPECT_LT(avio_read_all(server.url("other.bin")).open_error, 0);

        // Then the server is back, and the outage is spent.
        EXPECT_TRUE(tdtest::wait_until([&] { return !server.down(); }, 3s));
        EXPECT_LE(server.outage_end(), Clock::now());
        const RawResponse after = raw_request(server.port(), "/r.bin");
        // A request answered in full must have been received after the outage's announced end,
        // which ties outage_end() to what the server really does.
        EXPECT_GE(server.requests().back().received, server.outage_end());
        EXPECT_TRUE(after.complete);
        EXPECT_EQ(after.body, body);
        // The request for the whole body has passed byte 300 again without a new outage: a fault
        // starts one just once.
        EXPECT_EQ(server.outages_begun(), begun + 1);
    }
}

TEST(HttpServerFfmpeg, ReconnectGivesUpOnAnOutageLongerThanItsDelays) {
    // What the media layer resumes by itself: FFmpeg's own reconnect tries
    // for about a second here and then fails the read, past the cut.
    HttpServer server(tdtest::fixture_dir());
    const std::string want = file_text(tdtest::fixture("mp3_stereo.mp3"));
    Fault f;
    f.outage_at_bytes = 20000;
    // Far longer than the reconnect attempts last, so FFmpeg runs out of them while the server is
    // still away.
    f.outage_ms = 10000;
    server.set_fault("/mp3_stereo.mp3", f);
    AvioResult r = avio_read_all(server.url("mp3_stereo.mp3"), {{"reconnect", "1"}, {"reconnect_delay_max", "2"}});
    ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
    EXPECT_EQ(r.bytes.size(), 20000u);
    EXPECT_TRUE(r.bytes == want.substr(0, 20000));
    EXPECT_LT(r.end_code, 0);
    // The failure must not look like the end of the file, or a caller would take the first 20000
    // bytes for the whole track.
    EXPECT_NE(r.end_code, AVERROR_EOF);
    EXPECT_GE(server.connections_turned_away(), 1);
}

// --- recording -------------------------------------------------------------

TEST(HttpServerRecording, RecordsRequestsInOrder) {
    HttpServer server;
    server.serve("/r.bin", pattern_body());
    // The query stays in `target` exactly as sent, still percent-encoded, and is left out of
    // `path`; otherwise requests_for() and the faults would miss a URL that carries a token.
    raw_request(server.port(), "/r.bin?token=abc%20d", {"X-Test: one", "Range: bytes=5-"});
    raw_request(server.port(), "/other", {}, "HEAD");
    std::vector<tdtest::Request> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/r.bin");
    EXPECT_EQ(reqs[0].target, "/r.bin?token=abc%20d");
    EXPECT_EQ(reqs[0].range, "bytes=5-");
    EXPECT_EQ(reqs[0].header("x-test"), "one");
    EXPECT_EQ(reqs[1].method, "HEAD");
    EXPECT_EQ(reqs[1].path, "/other");
    EXPECT_EQ(reqs[1].range, "");
    EXPECT_EQ(server.requests_for("/other").size(), 1u);
    EXPECT_TRUE(server.wait_for_requests(2, 10ms));
    // Nothing more is coming, so this call must give up after its 50 ms instead of waiting on.
    EXPECT_FALSE(server.wait_for_requests(3, 50ms));
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServerRecording, KeepAliveServesSeveralRequestsOnOneConnection) {
    HttpServer server;
    const std::string body = pattern_body(1000);
    server.serve("/r.bin", body);
    Socket s(connect_to(server.port()));
    ASSERT_GE(s.get(), 0);
    // Both requests leave in one write, before the first answer has come. The second asks for the
    // connection to be closed, which ends the read below without waiting for its timeout.
    ASSERT_TRUE(send_all(s.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"
                                  "GET /r.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=990-\r\nConnection: close\r\n\r\n"));
    const std::string raw = read_to_close(s.get(), 5s);
    // The search starts at 1 to skip the first response's own status line. The ten body bytes
    // between the two responses cannot hold this text.
    size_t second = raw.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    RawResponse a = parse_response(raw.substr(0, second), false);
    RawResponse b = parse_response(raw.substr(second), false);
    EXPECT_EQ(a.body, body.substr(0, 10));
    EXPECT_EQ(b.body, body.substr(990));
    std::vector<tdtest::Request> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The same client port on both records proves that they arrived on one connection.
    EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
}

// --- connections -----------------------------------------------------------

// One full response on a kept-alive connection: what it sends before
// Content-Length's bytes are in.
RawResponse one_response(int fd) {
    // Parses the whole buffer again after each read and stops as soon as the length is reached,
    // since waiting for a close would not work on a connection that stays open. It expects no
    // further response behind this one: extra bytes would make the body too long to count as
    // complete.
    std::string raw;
    char buf[16384];
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        RawResponse r = parse_response(raw, false);
        if (r.complete) return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    // Reached at the deadline or when the peer closed early; the partial response comes back with
    // `complete` false for the caller to check.
    return parse_response(raw, false);
}

// The peer closed its end: a read gives the end (or a reset) within TIMEOUT.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // Nothing to read within the time means that the connection is still open, as far as the
    // client can see.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // MSG_PEEK leaves a waiting byte in place for a later read. Unread data also counts as "not
    // closed", so the caller should have read the previous response to its end.
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

TEST(HttpServerConnections, CountsEachAcceptedConnectionOnce) {
    HttpServer server;
    server.serve("/r.bin", pattern_body());
    EXPECT_EQ(server.connections_accepted(), 0);
    Socket kept(connect_to(server.port()));
    ASSERT_GE(kept.get(), 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_TRUE(send_all(kept.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(one_response(kept.get()).complete);
    }
    // Three requests on the kept connection count as one; the two calls below bring a connection
    // each, which gives 3 connections for 5 requests.
    EXPECT_EQ(server.connections_accepted(), 1);
    raw_request(server.port(), "/r.bin");
    raw_request(server.port(), "/r.bin");
    EXPECT_EQ(server.connections_accepted(), 3);
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpServerConnections, CloseAfterEachResponseAnswersOneRequestAConnection) {
    HttpServer server;
    const std::string body = pattern_body();
    server.serve("/r.bin", body);
    server.set_close_after_each_response(true);
    Socket s(connect_to(server.port()));
    ASSERT_GE(s.get(), 0);
    // The second request is already waiting when the first answer goes out, so the test shows that
    // the server closes without reading on: it is neither answered nor recorded.
    ASSERT_TRUE(send_all(s.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string raw = read_to_close(s.get(), 5s);
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second response: " << raw;
    const RawResponse r = parse_response(raw, false);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(header_of(r, "Connection"), "close");
    EXPECT_EQ(server.requests().size(), 1u);

    // The switch applies to later responses and cannot revive the closed connection, so a new one
    // is opened to see keep-alive working again.
    server.set_close_after_each_response(false);
    Socket kept(connect_to(server.port()));
    ASSERT_GE(kept.get(), 0);
    ASSERT_TRUE(send_all(kept.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(header_of(one_response(kept.get()), "Connection"), "<none>");
    EXPECT_FALSE(closed_by_peer(kept.get(), 100ms));
}

// Only the idle connection goes; the one in the middle of a response ends
// it. Closed at once, the client sees the end while idle; doomed, it sees
// nothing until its next request, which is then closed unanswered.
TEST(HttpServerConnections, DropIdleLeavesResponsesInFlight) {
    struct Case {
        const char *name;
        HttpServer::IdleDrop how;
    } cases[] = {{"at once", HttpServer::IdleDrop::kNow}, {"at the next request", HttpServer::IdleDrop::kAtNextRequest}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case, so that the counters and the list of requests start empty.
        HttpServer server;
        const std::string body = pattern_body();
        server.serve("/r.bin", body);
        server.serve("/s.bin", body);
        Fault stall;
        stall.stall_ms = 300;
        server.set_fault("/s.bin", stall);
        Socket idle(connect_to(server.port()));
        ASSERT_GE(idle.get(), 0);
        ASSERT_TRUE(send_all(idle.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Reading the full answer is what makes this connection idle; before that the server could
        // still be in the middle of its response.
        ASSERT_TRUE(one_response(idle.get()).complete);
        RawResponse stalled;
        std::thread client([&] { stalled = raw_request(server.port(), "/s.bin"); });
        // A request is recorded before its response is sent, so at two records the stalled request
        // is under way and its connection must not be counted as idle.
        ASSERT_TRUE(server.wait_for_requests(2, 2s));

        EXPECT_EQ(server.drop_idle_connections(c.how), 1);
        if (c.how == HttpServer::IdleDrop::kNow) {
            EXPECT_TRUE(closed_by_peer(idle.get(), 2000ms));
        } else {
            EXPECT_FALSE(closed_by_peer(idle.get(), 100ms));
            send_all(idle.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            // The write itself may succeed, as the server closes only when the request reaches it;
            // the proof is that no byte comes back.
            EXPECT_EQ(read_to_close(idle.get(), 2s), "");
            EXPECT_EQ(server.dropped_at_request(), 1);
        }
        // Joined before `stalled` is read, since the client thread writes it.
        client.join();
        EXPECT_TRUE(stalled.complete);
        EXPECT_EQ(stalled.body, body);
        // The two are the first answer and the stalled one. The request that met the doomed
        // connection leaves no record.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

// --- stopping --------------------------------------------------------------

TEST(HttpServerStop, DestructorBreaksStalledAndIdleConnections) {
    // Held by pointer so that the destructor runs at a chosen place, while both client connections
    // are still open.
    auto server = std::make_unique<HttpServer>();
    server->serve("/r.bin", pattern_body());
    server->serve("/s.bin", pattern_body());
    Fault f;
    f.stall_ms = 30000;
    server->set_fault("/s.bin", f);
    // Copied out because the client thread and the last connection attempt need the number without
    // touching the server, which is gone by then.
    const int port = server->port();

    // One connection kept alive after a full answer, one stalled mid-response.
    Socket idle(connect_to(port));
    ASSERT_GE(idle.get(), 0);
    ASSERT_TRUE(send_all(idle.get(), "GET /r.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse stalled;
    std::thread client([&] { stalled = raw_request(port, "/s.bin"); });
    ASSERT_TRUE(server->wait_for_requests(2, 2s));
    // The request is recorded before its answer starts, so the pause gives the headers time to
    // reach the client. The test wants to break a response in its body, with the 200 already
    // received.
    std::this_thread::sleep_for(100ms);

    auto start = Clock::now();
    server.reset();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    client.join();
    // Half a second against a stall of 30 s: the limit can hold only if the destructor interrupts
    // the stall instead of waiting for its end.
    EXPECT_LT(ms, 500) << "stopping waited for the stalled or idle connection";
    EXPECT_EQ(stalled.status, 200);
    EXPECT_FALSE(stalled.complete);
    int again = connect_to(port);
    // Closes the descriptor in case the connection did succeed, so that the failing check below
    // leaks nothing.
    if (again >= 0) ::close(again);
    EXPECT_LT(again, 0) << "still listening after the destructor";
}

// --- TLS -------------------------------------------------------------------

// FFmpeg's options for a client that verifies the server against BUNDLE.
std::vector<std::pair<std::string, std::string>> verifying(const std::string &bundle) {
    // The bundle decides which authorities count: given the wrong one, the client refuses even the
    // good certificate. The user agent lets a test recognise the requests, the resumed one
    // included.
    return {{"tls_verify", "1"}, {"ca_file", bundle}, {"user_agent", "tonedeck-test/1"}};
}

TEST(HttpServerTls, FfmpegVerifiesItAndResumesACutWithARange) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    HttpServer server(tdtest::fixture_dir(), pki.server);
    ASSERT_TRUE(server.tls());
    const std::string want = file_text(tdtest::fixture("mp3_stereo.mp3"));
    Fault f;
    f.cut_after_bytes = 20000;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        server.clear_requests();
        // Inside the loop because the cut is spent after one response; the second host name needs
        // it armed again.
        server.set_fault("/mp3_stereo.mp3", f);
        const std::string url = server.url_with_host(host, "mp3_stereo.mp3");
        // rfind() with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        auto options = verifying(pki.authority_file);
        options.emplace_back("reconnect", "1");
        AvioResult r = avio_read_all(url, options);
        ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
        EXPECT_EQ(r.end_code, AVERROR_EOF);
        EXPECT_TRUE(r.bytes == want) << "got " << r.bytes.size() << " bytes, want " << want.size();
        std::vector<tdtest::Request> reqs = server.requests_for("/mp3_stereo.mp3");
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].range, "bytes=0-");
        EXPECT_EQ(reqs[1].range, "bytes=20000-");
        // The request after the reconnect has to carry the caller's options as the first one did.
        EXPECT_EQ(reqs[1].header("User-Agent"), "tonedeck-test/1");
    }
}

// Each certificate a careful client must refuse, with the control that the
// same client takes the good one. A refused client sends no request.
TEST(HttpServerTls, ClientsRefuseWhatDoesNotVerify) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    struct Case {
        const char *name;
        tdtest::TlsIdentity identity;
        std::string bundle;
        bool accepted;
    };
    const Case cases[] = {
        {"the server's own certificate (the control)", pki.server, pki.authority_file, true},
        {"signed by an unknown authority", pki.unknown_authority, pki.authority_file, false},
        {"for another host name", pki.other_host, pki.authority_file, false},
        {"expired", pki.expired, pki.authority_file, false},
        {"trusting only the unrelated authority", pki.server, pki.unrelated_authority_file, false},
    };
    const std::string want = file_text(tdtest::fixture("flac16.flac"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server(tdtest::fixture_dir(), c.identity);
        AvioResult r = avio_read_all(server.url("flac16.flac"), verifying(c.bundle));
        if (c.accepted) {
            ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
            EXPECT_TRUE(r.bytes == want);
            // The control case also shows that one verified read takes one request, so the empty
            // list of the refused cases means something.
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            EXPECT_EQ(r.open_error, AVERROR(EIO)) << err_text(r.open_error);
            // The client gives up within the handshake, before HTTP begins, so the server has no
            // request to record.
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(HttpServerTls, AChangedIdentityMeetsTheNextHandshake) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    HttpServer server(tdtest::fixture_dir(), pki.server);
    const std::string url = server.url("flac16.flac");
    EXPECT_EQ(avio_read_all(url, verifying(pki.authority_file)).open_error, 0);
    server.set_tls_identity(pki.other_host);
    EXPECT_EQ(avio_read_all(url, verifying(pki.authority_file)).open_error, AVERROR(EIO));
    server.set_tls_identity(pki.server);
    EXPECT_EQ(avio_read_all(url, verifying(pki.authority_file)).open_error, 0);
    // Three attempts, two requests: the one that met the certificate for another host ended in its
    // handshake.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpServerTls, RedirectLeadsAPlainRequestToTheTlsServer) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    HttpServer tls_server(tdtest::fixture_dir(), pki.server);
    HttpServer plain;
    ASSERT_FALSE(plain.tls());
    Fault f;
    // The plain server has neither a root nor a body for this path; the redirect is answered from
    // the fault alone.
    f.redirect_to = tls_server.url("/mp3_stereo.mp3");
    plain.set_fault("/to-tls.mp3", f);

    RawResponse raw = raw_request(plain.port(), "/to-tls.mp3");
    EXPECT_EQ(raw.status, 302);
    EXPECT_EQ(header_of(raw, "Location"), f.redirect_to);

    AvioResult r = avio_read_all(plain.url("/to-tls.mp3"), verifying(pki.authority_file));
    ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
    EXPECT_TRUE(r.bytes == file_text(tdtest::fixture("mp3_stereo.mp3")));
    // The plain server passes no data on: the file came from a request that FFmpeg itself made to
    // the TLS server.
    EXPECT_EQ(tls_server.requests_for("/mp3_stereo.mp3").size(), 1u);
}

// A delayed handshake holds the client back that long and then goes on as
// usual; without the delay the same client is not held back.
TEST(HttpServerTls, ADelayedHandshakeHoldsTheClientBack) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    HttpServer server(tdtest::fixture_dir(), pki.server);
    const std::string want = file_text(tdtest::fixture("mp3_stereo.mp3"));
    struct Case {
        const char *name;
        std::chrono::milliseconds delay;
    };
    // The same 800 ms serves as the lower bound with the delay and as the upper bound without it,
    // so the two cases cannot both pass on a delay that has no effect.
    for (const Case &c : {Case{"delayed", 800ms}, Case{"not delayed", 0ms}}) {
        SCOPED_TRACE(c.name);
        server.set_handshake_delay(c.delay);
        server.clear_requests();
        auto start = Clock::now();
        AvioResult r = avio_read_all(server.url("mp3_stereo.mp3"), verifying(pki.authority_file));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        ASSERT_EQ(r.open_error, 0) << err_text(r.open_error);
        EXPECT_TRUE(r.bytes == want);
        ASSERT_EQ(server.requests().size(), 1u);
        if (c.delay.count() > 0) {
            EXPECT_GE(ms, c.delay.count());
            // The request is sent only once the handshake is through.
            EXPECT_GE(server.requests()[0].received - start, c.delay);
        } else {
            EXPECT_LT(ms, 800);
        }
    }
}

// A peer that never starts its handshake and one whose response stalls over
// TLS hold no worker past the destructor.
TEST(HttpServerTls, DestructorBreaksAStalledHandshakeAndResponse) {
    auto server = std::make_unique<HttpServer>(tdtest::fixture_dir(), tdtest::test_pki().server);
    Fault f;
    f.stall_ms = 30000;
    server->set_fault("/mp3_stereo.mp3", f);
    const int port = server->port();

    // Connects over TCP and sends nothing, so the server is left waiting for the first message of
    // a handshake.
    Socket silent(connect_to(port));
    ASSERT_GE(silent.get(), 0);
    AvioResult stalled;
    std::thread client([&] {
        stalled = avio_read_all(server->url("mp3_stereo.mp3"), verifying(tdtest::test_pki().authority_file));
    });
    // Once the request is recorded, the client thread has finished with server->url(), so
    // resetting the pointer below does not pull it from under that thread.
    ASSERT_TRUE(server->wait_for_requests(1, 5s));
    std::this_thread::sleep_for(100ms);

    auto start = Clock::now();
    server.reset();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    client.join();
    EXPECT_LT(ms, 500) << "stopping waited for the stalled handshake or response";
    // The open succeeds because the headers went out before the stall; the body was still to come,
    // so no byte was read.
    EXPECT_EQ(stalled.open_error, 0) << err_text(stalled.open_error);
    EXPECT_TRUE(stalled.bytes.empty());
}

// Through the relay every round trip costs twice its delay, the first one
// of a connection one more (its TCP handshake), and the bytes arrive as sent.
TEST(DelayProxy, HoldsEachRoundTripTwiceItsDelay) {
    HttpServer server;
    // Long enough to take at least 19 reads of 16384 bytes, so the comparison covers a body that
    // reaches the client in many pieces and in order.
    const std::string body = pattern_body(300000);
    server.serve("/body", body);
    struct Case {
        const char *name;
        std::chrono::milliseconds delay;
    } cases[] = {{"no delay", 0ms}, {"25 ms each way", 25ms}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tdtest::DelayProxy proxy(server.port(), c.delay);
        ASSERT_GT(proxy.port(), 0);
        const auto start = Clock::now();
        const RawResponse r = raw_request(proxy.port(), "/body");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(proxy.connections(), 1);
        // The handshake's round trip and the request's.
        EXPECT_GE(ms, 4 * c.delay);
        EXPECT_LT(ms, 4 * c.delay + 2000ms);
    }
}

// --- endless radio streams -------------------------------------------------

// A stream's audio byte at OFFSET: a hash, so that a stretch from the wrong
// offset shows anywhere in the stream.
uint8_t stream_byte(int64_t offset) {
    // Computed unsigned, where overflow wraps by definition. The result depends on the offset
    // alone, so several worker threads may call it at once, as StreamSource requires.
    uint64_t x = static_cast<uint64_t>(offset) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> 24);
}

// The expected audio, computed apart from the server: N bytes from the absolute offset FROM.
std::string stream_audio(int64_t from, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(stream_byte(from + static_cast<int64_t>(i)));
    return out;
}

// A source that fills each request completely and so never ends by itself. A test ends the
// response with cut_after_audio_bytes, by leaving the connection, or by destroying the server.
// Metadata, titles and the live point stay at their defaults until the test sets them.
tdtest::StreamSource hashed_stream() {
    tdtest::StreamSource src;
    src.audio = [](int64_t offset, uint8_t *buf, size_t n) {
        for (size_t i = 0; i < n; ++i) buf[i] = stream_byte(offset + static_cast<int64_t>(i));
        return n;
    };
    return src;
}

struct StreamRead {
    RawResponse head;    // status and headers; its body is that of the stream
    // False also when the deadline passed, which is reported as a test failure of its own.
    bool closed = false; // the server closed before WANT body bytes came
};

// A radio player's request: GET over HTTP/1.1 without "Connection: close",
// read until the server closes or WANT body bytes have come; then the
// connection is left.
StreamRead read_stream(int port, const std::string &target, const std::vector<std::string> &headers,
                       size_t want = SIZE_MAX) {
    // WANT counts the body as it comes over the wire, metadata blocks included. Left at its
    // default of SIZE_MAX it is never reached, and the source has to end the stream; a stream
    // without end would run into the 10 s deadline.
    StreamRead out;
    Socket s(connect_to(port));
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string &h : headers) req += h + "\r\n";
    if (s.get() < 0 || !send_all(s.get(), req + "\r\n")) {
        ADD_FAILURE() << "cannot send the request";
        return out;
    }
    std::string raw;
    char buf[16384];
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        const size_t head = raw.find("\r\n\r\n");
        // The subtraction cannot wrap, because the four characters of the blank line have been
        // found in the buffer.
        if (head != std::string::npos && raw.size() - head - 4 >= want) break;
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "the stream neither sent " << want << " bytes nor closed";
            break;
        }
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        raw.append(buf, static_cast<size_t>(n));
    }
    // `complete` says nothing for a close-delimited stream, which announces no length; `closed`
    // tells how the read ended.
    out.head = parse_response(raw, false);
    // The last read may bring more than was asked for. Trimming gives the caller a body of exactly
    // WANT bytes.
    if (out.head.body.size() > want) out.head.body.resize(want);
    return out;
}

struct IcySplit {
    std::string audio;
    std::vector<tdtest::IcyBlock> blocks;
    // A badly formed block is noted and the walk goes on, so a later one overwrites the note; a
    // block cut short ends the walk, as nothing after it could be placed.
    std::string malformed;  // what was wrong with a block, "" when all were well made
};

// Takes a stream's body apart: METAINT audio bytes, a block, and so on, the
// blocks' audio offsets counted from START. A block must hold
// "StreamTitle='...';" and zero bytes only, in the fewest 16-byte units.
IcySplit split_icy(const std::string &body, int metaint, int64_t start) {
    // A body without metadata is handled by passing a METAINT larger than the body: the whole of
    // it is then audio and no block is looked for.
    IcySplit out;
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t take = std::min<size_t>(static_cast<size_t>(metaint), body.size() - pos);
        out.audio += body.substr(pos, take);
        pos += take;
        // The body ended exactly where a block would follow. That is no error: a cut after a
        // number of audio bytes comes before the block due there.
        if (pos == body.size()) break;
        tdtest::IcyBlock b;
        b.audio_offset = start + static_cast<int64_t>(out.audio.size());
        // Read as unsigned, since char may be signed and a long title's length byte, up to 255,
        // would otherwise turn negative.
        b.length_units = static_cast<uint8_t>(body[pos]);
        const size_t size = static_cast<size_t>(b.length_units) * 16;
        if (pos + 1 + size > body.size()) {
            out.malformed = "a block cut short at audio offset " + std::to_string(b.audio_offset);
            break;
        }
        const std::string text = body.substr(pos + 1, size);
        pos += 1 + size;
        const size_t end = text.find('\0');
        const std::string used = text.substr(0, end);
        // From the first zero byte on there may be nothing but zeros; a block filled to its last
        // byte has no padding and passes as well.
        const bool zeros = end == std::string::npos || text.find_first_not_of('\0', end) == std::string::npos;
        if (size > 0) {
            // The opening takes 13 characters and the closing 2, so a title costs 15 more than its
            // own length. For 'Now' that makes 18 bytes, which need 2 units of 16. The last
            // condition rejects a block whose text would fit in one unit less.
            const std::string open = "StreamTitle='", close = "';";
            if (used.size() < open.size() + close.size() || used.compare(0, open.size(), open) != 0 ||
                used.compare(used.size() - close.size(), close.size(), close) != 0 || !zeros ||
                used.size() <= size - 16) {
                out.malformed = "block at audio offset " + std::to_string(b.audio_offset) + ": " + used;
            } else {
                b.title = used.substr(open.size(), used.size() - open.size() - close.size());
            }
        }
        out.blocks.push_back(std::move(b));
    }
    return out;
}

// Blocks as one line each, "OFFSET L=UNITS 'TITLE'", for comparisons whose
// failure shows where they part.
std::string describe(const std::vector<tdtest::IcyBlock> &blocks) {
    // Long titles are shortened to 40 characters with their full length behind, so that a title of
    // thousands of characters stays readable and two of different length still compare unequal.
    std::string out;
    for (const tdtest::IcyBlock &b : blocks)
        out += std::to_string(b.audio_offset) + " L=" + std::to_string(b.length_units) + " '" +
               b.title.substr(0, 40) + (b.title.size() > 40 ? "...(" + std::to_string(b.title.size()) + ")" : "") +
               "'\n";
    return out;
}

TEST(HttpServerStream, HeadersWithAndWithoutIcyMetadata) {
    HttpServer server;
    struct Case {
        const char *name;
        bool head;
        bool ask_metadata;
        int metaint;
        const char *name_header, *genre_header;
        bool chunked;
        const char *want_metaint;  // "<none>" for no header
    };
    const Case cases[] = {
        {"metadata asked for", false, true, 1000, "Test FM", "Tones", false, "1000"},
        {"metadata not asked for", false, false, 1000, "Test FM", "Tones", false, "<none>"},
        {"asked for, none served", false, true, 0, "Test FM", "Tones", false, "<none>"},
        {"no name nor genre", false, true, 1000, "", "", false, "1000"},
        {"chunked", false, true, 1000, "Test FM", "Tones", true, "1000"},
        {"HEAD", true, true, 1000, "Test FM", "Tones", false, "1000"},
    };
    // With a metaint of 1000 the blocks fall after 1000, 2000 and 3000 bytes and 500 more follow.
    // The body then has 3500 audio bytes, one block of 1 + 2 * 16 = 33 bytes and two empty ones of
    // a single byte: 3535.
    constexpr int64_t kAudio = 3500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tdtest::StreamSource src = hashed_stream();
        src.metaint = c.metaint;
        src.title = [](int64_t) { return std::string("Now"); };
        src.name = c.name_header;
        src.genre = c.genre_header;
        src.chunked = c.chunked;
        src.cut_after_audio_bytes = kAudio;
        // Ends each response by itself, which read_stream() needs here, as it is called without a
        // WANT.
        src.cut_every = true;
        server.serve_stream("/live.mp3", src);
        // Sent in each case to show that a live stream ignores it: the answer stays 200 and the
        // audio starts at the live point, here 0.
        std::vector<std::string> headers = {"Range: bytes=500-"};
        if (c.ask_metadata) headers.push_back("Icy-MetaData: 1");
        // The HEAD goes through raw_request() because read_stream() sends GET and parses whatever
        // follows the headers as a body.
        const RawResponse r = c.head ? raw_request(server.port(), "/live.mp3", headers, "HEAD")
                                     : read_stream(server.port(), "/live.mp3", headers).head;
        EXPECT_EQ(r.status, 200) << "a range is not answered";
        EXPECT_EQ(header_of(r, "icy-metaint"), c.want_metaint);
        EXPECT_EQ(header_of(r, "icy-name"), c.name_header[0] ? c.name_header : "<none>");
        EXPECT_EQ(header_of(r, "icy-genre"), c.genre_header[0] ? c.genre_header : "<none>");
        EXPECT_EQ(header_of(r, "Content-Type"), "audio/mpeg");
        EXPECT_EQ(header_of(r, "Content-Length"), "<none>");
        EXPECT_EQ(header_of(r, "Transfer-Encoding"), c.chunked ? "chunked" : "<none>");
        EXPECT_EQ(header_of(r, "Accept-Ranges"), c.head ? "none" : "<none>");
        EXPECT_EQ(header_of(r, "ETag"), "<none>");
        EXPECT_EQ(header_of(r, "Connection"), "close");
        // header_of() shows one value even when there are two, so the count makes sure that the
        // server did not add a second Connection header.
        EXPECT_EQ(r.headers.count("Connection"), 1u);
        EXPECT_EQ(header_of(r, "Keep-Alive"), "<none>");
        const tdtest::Request rec = server.requests().back();
        if (c.head) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(rec.body_offset, -1);
            EXPECT_EQ(rec.body_bytes, 0);
            continue;
        }
        const bool icy = std::string(c.want_metaint) != "<none>";
        const IcySplit split = split_icy(r.body, icy ? c.metaint : INT32_MAX, 0);
        EXPECT_EQ(split.malformed, "");
        EXPECT_TRUE(split.audio == stream_audio(0, kAudio)) << "got " << split.audio.size() << " audio bytes";
        // After 1000, 2000 and 3000 audio bytes; the cut comes before a block.
        EXPECT_EQ(describe(split.blocks), icy ? "1000 L=2 'Now'\n2000 L=0 ''\n3000 L=0 ''\n" : "");
        // A chunked body's cut leaves its last chunk out.
        if (c.chunked) {
            EXPECT_FALSE(r.complete);
        }
        EXPECT_EQ(rec.body_offset, 0);
        EXPECT_EQ(rec.audio_bytes, kAudio);
        EXPECT_EQ(rec.body_bytes, static_cast<int64_t>(r.body.size()));
        EXPECT_EQ(rec.icy_metaint, icy ? c.metaint : 0);
        EXPECT_EQ(describe(rec.icy_blocks), describe(split.blocks));
    }
}

TEST(HttpServerStream, BlocksFollowEveryMetaintAudioBytesWithTheirTitles) {
    HttpServer server;
    // A title a track, each track 2500 bytes long.
    const auto track_title = [](int64_t offset) { return "Track " + std::to_string(offset / 2500); };
    const std::string long_title(5000, 'x');
    struct Case {
        const char *name;
        int64_t live;  // where each response begins
        int metaint;
        bool repeat_titles;
        std::function<std::string(int64_t)> title;
    };
    const Case cases[] = {
        {"from the start", 0, 1000, false, track_title},
        {"titles repeated", 0, 1000, true, track_title},
        {"from a live point", 3333, 1000, false, track_title},
        {"a small metaint", 0, 333, false, track_title},
        {"no title callback", 0, 1000, false, nullptr},
        {"a title too long for a block", 0, 1000, false, [&](int64_t) { return long_title; }},
    };
    constexpr int64_t kAudio = 10000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tdtest::StreamSource src = hashed_stream();
        src.metaint = c.metaint;
        src.repeat_titles = c.repeat_titles;
        src.title = c.title;
        const int64_t live = c.live;
        // Captures a copy by value, because the server keeps the callback beyond this round of the
        // loop.
        src.live_offset = [live] { return live; };
        src.cut_after_audio_bytes = kAudio;
        server.serve_stream("/live", src);
        const StreamRead r = read_stream(server.port(), "/live", {"Icy-MetaData: 1"});
        EXPECT_TRUE(r.closed);
        const IcySplit split = split_icy(r.head.body, c.metaint, c.live);
        EXPECT_EQ(split.malformed, "");
        EXPECT_TRUE(split.audio == stream_audio(c.live, kAudio)) << "got " << split.audio.size() << " audio bytes";
        // What a radio server sends: the title after every METAINT bytes,
        // an empty block while it stays the same.
        std::vector<tdtest::IcyBlock> want;
        std::string last;
        // Stops before kAudio, since the cut leaves out a block due right after the last byte: a
        // metaint of 1000 gives 9 blocks, and one of 333 gives 30, the last at 9990.
        for (int64_t at = c.metaint; at < kAudio; at += c.metaint) {
            const std::string title = c.title ? c.title(c.live + at) : "";
            tdtest::IcyBlock b;
            b.audio_offset = c.live + at;
            // The first block carries its title even if that is empty, so without a title callback
            // it has one unit and the later ones have none.
            if (want.empty() || c.repeat_titles || title != last) {
                // 255 units hold 4080 bytes, of which 15 go to the text around the title, so 4065
                // characters are left of the 5000.
                b.title = title.substr(0, 255 * 16 - 15);
                // Adds the 15 characters around the title and rounds up to whole units: "Track 0"
                // has 7, and (7 + 30) / 16 is 2; the longest title has 4065, and 4095 / 16 is 255.
                b.length_units = static_cast<int>((b.title.size() + 15 + 15) / 16);
            }
            last = title;
            want.push_back(b);
        }
        EXPECT_EQ(describe(split.blocks), describe(want));
        const tdtest::Request rec = server.requests().back();
        EXPECT_EQ(rec.body_offset, c.live);
        EXPECT_EQ(rec.audio_bytes, kAudio);
        EXPECT_EQ(rec.body_bytes, static_cast<int64_t>(r.head.body.size()));
        EXPECT_EQ(rec.icy_metaint, c.metaint);
        EXPECT_EQ(describe(rec.icy_blocks), describe(want));
    }
}

// A dropped radio connection, and the reconnect that lands where the radio
// is by then.
TEST(HttpServerStream, CutOnceOrEveryResponseAndEachBeginsAtTheLivePoint) {
    HttpServer server;
    struct Case {
        const char *name;
        bool every;
        std::vector<bool> cut;  // of three responses in a row
    };
    const Case cases[] = {
        {"first only", false, {true, false, false}},
        {"every", true, {true, true, true}},
    };
    // The client asks for more than the cut allows, so a cut response closes before the client
    // leaves. The step is longer than either, so a reconnect that continued from the old place
    // would show wrong audio.
    constexpr int64_t kCut = 4000, kRead = 6000, kStep = 7000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the callback, which the server keeps after this round has ended.
        auto live = std::make_shared<std::atomic<int64_t>>(0);
        tdtest::StreamSource src = hashed_stream();
        src.metaint = 1000;
        src.title = [](int64_t) { return std::string("On air"); };
        // Returns the old value and then moves on: the three responses begin at 0, 7000 and 14000.
        // Asking more than once for a response would skip a step and fail the offset check below.
        src.live_offset = [live] { return live->fetch_add(kStep); };
        src.cut_after_audio_bytes = kCut;
        src.cut_every = c.every;
        server.serve_stream("/live", src);
        server.clear_requests();
        for (size_t i = 0; i < c.cut.size(); ++i) {
            SCOPED_TRACE(i);
            const int64_t start = static_cast<int64_t>(i) * kStep;
            // Enough for kRead audio bytes and their blocks.
            const size_t want = static_cast<size_t>(kRead) + 6 * 17;
            const StreamRead r = read_stream(server.port(), "/live", {"Icy-MetaData: 1"}, want);
            EXPECT_EQ(r.closed, c.cut[i]);
            const IcySplit split = split_icy(r.head.body, 1000, start);
            EXPECT_EQ(split.malformed, "");
            const size_t audio = c.cut[i] ? static_cast<size_t>(kCut) : split.audio.size();
            EXPECT_GE(split.audio.size(), static_cast<size_t>(c.cut[i] ? kCut : kRead - 1000));
            EXPECT_TRUE(split.audio == stream_audio(start, audio)) << "got " << split.audio.size() << " audio bytes";
            ASSERT_TRUE(server.wait_for_requests(i + 1, 1s));
            const tdtest::Request rec = server.requests()[i];
            EXPECT_EQ(rec.body_offset, start);
            if (c.cut[i]) {
                EXPECT_EQ(rec.audio_bytes, kCut);
                // No block after the last audio byte: the cut came first.
                EXPECT_EQ(describe(rec.icy_blocks), describe(split.blocks));
                // With the cut at 4000 the blocks stand after 1000, 2000 and 3000 bytes; the one
                // due at 4000 is not sent.
                ASSERT_EQ(split.blocks.size(), 3u);
                EXPECT_EQ(split.blocks.back().audio_offset, start + 3000);
            } else {
                // The count goes up once a write has returned, which may be
                // after the client read what it wrote.
                EXPECT_TRUE(tdtest::wait_until(
                    [&] { return server.requests()[i].audio_bytes >= static_cast<int64_t>(split.audio.size()); }, 1s))
                    << server.requests()[i].audio_bytes << " of " << split.audio.size();
            }
        }
    }
}

TEST(HttpServerStream, PacedByTheTrickleInAudioBytes) {
    HttpServer server;
    // Blocks of 4 KB after every 100 audio bytes: forty times the audio,
    // which a pace of the body's bytes would take minutes to send.
    const std::string long_title(4000, 't');
    struct Case {
        const char *name;
        int burst_ms;
        int min_ms;  // lower bounds only: a loaded machine is slower, never faster
    };
    const Case cases[] = {
        {"an even pace", 0, 450},  // 4000 audio bytes at 8000 B/s
        {"in bursts", 250, 240},   // two bursts of 2000, the second after 250 ms
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tdtest::StreamSource src = hashed_stream();
        src.metaint = 100;
        // Without this the blocks after the first would be empty, and the metadata would add
        // hardly anything to the body.
        src.repeat_titles = true;
        src.title = [&](int64_t) { return long_title; };
        src.cut_after_audio_bytes = 4000;
        src.cut_every = true;
        server.serve_stream("/live", src);
        Fault f;
        // At 8000 B/s the 4000 audio bytes take 500 ms evenly. In bursts of 250 ms each period is
        // worth 2000 bytes, so the second and last burst starts at 250 ms.
        f.trickle_bytes_per_sec = 8000;
        f.trickle_burst_ms = c.burst_ms;
        server.set_fault("/live", f);
        const auto start = Clock::now();
        const StreamRead r = read_stream(server.port(), "/live", {"Icy-MetaData: 1"});
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const IcySplit split = split_icy(r.head.body, 100, 0);
        EXPECT_TRUE(split.audio == stream_audio(0, 4000));
        // 4000 bytes hold 40 stretches of 100, and the block after the last one falls to the cut.
        EXPECT_EQ(split.blocks.size(), 39u);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, 5000) << "the metadata's bytes were paced too";
    }
}

// FFmpeg's http protocol as a radio player: it asks for the metadata, takes
// the blocks out and keeps the last title, so the audio it reads must be
// the loop's bytes exactly, to where the stream ends.
TEST(HttpServerStream, FfmpegReadsTheAudioAndTheTitlesToTheStreamsEnd) {
    const tdtest::RadioLoop loop = tdtest::RadioLoop::mp3({{"Morning", 0.5, 440}, {"Noon", 0.5, 660}});
    ASSERT_GT(loop.loop_bytes(), 0);
    static std::once_flag net_once;
    std::call_once(net_once, [] { avformat_network_init(); });
    struct Case {
        const char *name;
        bool chunked;
        int end_code;  // of the last read
    };
    const Case cases[] = {
        // A body without length that closes is no end to FFmpeg.
        {"close-delimited", false, AVERROR(EIO)},
        {"chunked", true, AVERROR_EOF},
    };
    constexpr int kMetaint = 4096;
    // Past the loop's end, into its next round.
    const int64_t end = loop.loop_bytes() + 3000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        tdtest::StreamSource src;
        // The callback gives no more audio from END on, which ends the response as a station that
        // stops; no cut is set here.
        src.audio = loop.audio(end);
        src.title = loop.titles();
        src.metaint = kMetaint;
        src.name = "Test FM";
        src.chunked = c.chunked;
        server.serve_stream("/radio", src);

        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "rw_timeout", "5000000", 0);
        AVIOContext *io = nullptr;
        const int open = avio_open2(&io, server.url("radio").c_str(), AVIO_FLAG_READ, nullptr, &opts);
        av_dict_free(&opts);
        ASSERT_EQ(open, 0) << err_text(open);
        std::string bytes;
        std::vector<unsigned char> buf(8192);
        int n = 0;
        while ((n = avio_read(io, buf.data(), static_cast<int>(buf.size()))) > 0)
            bytes.append(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
        uint8_t *packet = nullptr, *headers = nullptr;
        // These options belong to the http protocol inside the AVIOContext, so they are searched
        // for in its children, and they have to be read before the context is closed. The returned
        // strings are the caller's to free.
        av_opt_get(io, "icy_metadata_packet", AV_OPT_SEARCH_CHILDREN, &packet);
        av_opt_get(io, "icy_metadata_headers", AV_OPT_SEARCH_CHILDREN, &headers);
        const std::string packet_text = packet ? reinterpret_cast<const char *>(packet) : "<none>";
        const std::string headers_text = headers ? reinterpret_cast<const char *>(headers) : "<none>";
        av_free(packet);
        av_free(headers);
        avio_closep(&io);

        // `n` still holds the result that ended the loop. The same audio ends in two ways: as an
        // error where just the close marks the end, cleanly where the last chunk does.
        EXPECT_EQ(n, c.end_code) << err_text(n);
        const std::vector<uint8_t> want = loop.bytes(0, end);
        EXPECT_TRUE(bytes == std::string(want.begin(), want.end())) << "got " << bytes.size() << " bytes, want " << end;
        const std::vector<tdtest::Request> reqs = server.requests_for("/radio");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header("Icy-MetaData"), "1");
        EXPECT_EQ(reqs[0].audio_bytes, end);
        // Counts the multiples of 4096 strictly below the end, hence the - 1: a block that would
        // fall exactly at the end is not expected.
        EXPECT_EQ(reqs[0].icy_blocks.size(), static_cast<size_t>((end - 1) / kMetaint));
        // The titles as the loop plays them, each once while it lasts: the
        // first track, the second, the first again in the next round.
        std::string want_titles, got_titles, last_title;
        for (int64_t at = kMetaint; at < end; at += kMetaint) {
            // Adds a title when it differs from the one at the block before, which matches the
            // server's rule for a full block; the first block counts whatever its title.
            if (at == kMetaint || loop.title_at(at) != last_title) want_titles += loop.title_at(at) + ";";
            last_title = loop.title_at(at);
        }
        for (const tdtest::IcyBlock &b : reqs[0].icy_blocks)
            if (b.length_units > 0) got_titles += b.title + ";";
        EXPECT_EQ(want_titles, "Morning;Noon;Morning;");
        EXPECT_EQ(got_titles, want_titles);
        // The empty blocks that follow must not wipe out the title FFmpeg holds, so the packet is
        // still the last full one.
        EXPECT_EQ(packet_text, "StreamTitle='" + last_title + "';");
        EXPECT_NE(headers_text.find("icy-name: Test FM"), std::string::npos) << headers_text;
    }
}

// A listener that stops reading leaves the server's write waiting; the
// destructor ends it as any stalled response.
TEST(HttpServerStream, DestructorEndsAStreamNobodyReads) {
    auto server = std::make_unique<HttpServer>();
    tdtest::StreamSource src = hashed_stream();
    src.metaint = 8192;
    server->serve_stream("/live", src);
    Socket s(connect_to(server->port()));
    ASSERT_GE(s.get(), 0);
    ASSERT_TRUE(send_all(s.get(), "GET /live HTTP/1.1\r\nHost: x\r\nIcy-MetaData: 1\r\n\r\n"));
    // The socket's buffers fill up, and the server's writes wait.
    ASSERT_TRUE(tdtest::wait_until(
        [&] {
            const int64_t sent = server->body_bytes_sent();
            std::this_thread::sleep_for(50ms);
            // A count that is above zero and has not moved for 50 ms means that the endless source
            // is held up by the full buffers, which is the state the destructor has to break.
            return sent > 0 && server->body_bytes_sent() == sent;
        },
        5s));
    const auto start = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    // What the buffers hold comes, then the close.
    const auto drain = Clock::now();
    read_to_close(s.get(), 3s);
    // A connection left open would keep read_to_close() for its full 3 s, so finishing under 2 s
    // shows that the server closed it.
    EXPECT_LT(Clock::now() - drain, 2s) << "the connection stayed open";
}

// --- the audio of radio streams ---------------------------------------------

std::vector<uint8_t> decode_s16(const std::string &path, std::string *err) {
    // Decodes with the ffmpeg program to raw 16-bit samples on its standard output. The log goes
    // to ERR with warnings included, so a caller can require that the decoder had nothing to
    // complain about.
    const tdtest::CommandResult r = tdtest::run_command(
        {"ffmpeg", "-v", "warning", "-nostdin", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    *err = r.err;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

TEST(RadioLoop, OffsetsOfTheEndlessStreamMapOntoTheLoop) {
    const tdtest::RadioLoop loop = tdtest::RadioLoop::mp3({{"A", 0.5, 440}, {"B", 0.5, 660}});
    const int64_t size = loop.loop_bytes();
    ASSERT_GT(size, 0);
    ASSERT_EQ(loop.parts().size(), 2u);
    // The first byte of the second part; b - 1 and b below are the two sides of the change of
    // title.
    const int64_t b = loop.parts()[1].offset;
    EXPECT_EQ(loop.parts()[0].offset, 0);
    EXPECT_EQ(loop.parts()[0].bytes, b);
    EXPECT_EQ(b + loop.parts()[1].bytes, size);
    struct Case {
        int64_t offset;
        const char *title;
        int64_t loop_offset;
    };
    // An offset past the loop is taken modulo its size: 3 * size + b is the fourth round's first
    // byte of "B", and one byte less is still "A".
    const Case cases[] = {
        {0, "A", 0}, {b - 1, "A", b - 1}, {b, "B", b}, {size - 1, "B", size - 1},
        {size, "A", 0}, {3 * size + b, "B", b}, {3 * size + b - 1, "A", b - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(loop.title_at(c.offset), c.title);
        EXPECT_EQ(loop.titles()(c.offset), c.title);
        EXPECT_EQ(loop.loop_offset(c.offset), c.loop_offset);
        std::vector<uint8_t> one = loop.bytes(c.offset, c.offset + 1);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0], loop.loop()[static_cast<size_t>(c.loop_offset)]);
    }
    // Across the loop's end, through the audio callback of a stream that
    // ends too.
    std::vector<uint8_t> across(40);
    // Starts 20 bytes before the loop's end and asks for 40, so one call has to join the end of a
    // round to the start of the next.
    ASSERT_EQ(loop.audio()(size - 20, across.data(), across.size()), across.size());
    std::vector<uint8_t> want(loop.loop().end() - 20, loop.loop().end());
    want.insert(want.end(), loop.loop().begin(), loop.loop().begin() + 20);
    EXPECT_EQ(across, want);
    EXPECT_EQ(loop.bytes(size - 20, size + 20), want);
    // A stream that ends at size + 5 has 25 bytes left from size - 20, so the call returns fewer
    // than the 40 it was asked for, and at the end itself it returns 0.
    EXPECT_EQ(loop.audio(size + 5)(size - 20, across.data(), across.size()), 25u);
    EXPECT_EQ(loop.audio(size + 5)(size + 5, across.data(), across.size()), 0u);
    // Frames: every one starts with a header's sync, and the loop's last
    // runs to its end, so the next round's first follows it.
    const std::vector<int64_t> &frames = loop.frame_starts();
    ASSERT_GT(frames.size(), 10u);
    EXPECT_EQ(frames[0], 0);
    // A track begins on a frame of its own, so no frame spans the change from one part to the
    // next.
    EXPECT_TRUE(std::binary_search(frames.begin(), frames.end(), b));
    for (int64_t f : frames) EXPECT_EQ(loop.loop()[static_cast<size_t>(f)], 0xff) << f;
    // An offset on a frame's start is its own answer, as the next line shows, and one byte further
    // gives the following frame. From the loop's last byte the answer is the first frame of the
    // next round, in stream offsets and not wrapped to 0.
    EXPECT_EQ(loop.next_frame_start(size - 1), size);
    EXPECT_EQ(loop.next_frame_start(2 * size + frames[3]), 2 * size + frames[3]);
    EXPECT_EQ(loop.next_frame_start(2 * size + frames[3] + 1), 2 * size + frames[4]);
    // 128 kb/s.
    EXPECT_NEAR(loop.bytes_per_second(), 16000, 1600);
}

// Two rounds of the MP3 loop decode as the loop twice: nothing but frames,
// each round's start running on from the last one's end.
TEST(RadioLoop, Mp3RoundsDecodeAsTheLoopTwice) {
    const tdtest::RadioLoop loop = tdtest::RadioLoop::mp3({{"A", 0.5, 440}, {"B", 0.5, 660}});
    ASSERT_GT(loop.loop_bytes(), 0);
    tdtest::TempDir dir;
    const std::string one_path = (dir / "one.mp3").string(), two_path = (dir / "two.mp3").string();
    tdtest::write_file(one_path, loop.loop());
    tdtest::write_file(two_path, loop.bytes(0, 2 * loop.loop_bytes()));
    std::string err_one, err_two;
    const std::vector<uint8_t> one = decode_s16(one_path, &err_one), two = decode_s16(two_path, &err_two);
    // 44100 samples of 4 bytes, two channels of 16 bits, halved: more than half a second of sound,
    // so that an almost empty decode does not pass the comparisons below.
    ASSERT_GT(one.size(), 44100u * 4 / 2);
    // Exactly twice the length: the join neither loses samples nor adds any.
    ASSERT_EQ(two.size(), 2 * one.size());
    // The decoder's overlap from the round before may touch the first
    // frames; past them the rounds are alike.
    constexpr size_t kSkip = 2 * 1152 * 4;
    EXPECT_TRUE(std::equal(one.begin() + kSkip, one.end(), two.begin() + static_cast<std::ptrdiff_t>(one.size() + kSkip)));
    // Without its first letter the word matches both "Error" and "error".
    EXPECT_EQ(err_two.find("rror"), std::string::npos) << err_two;
}

TEST(RadioLoop, ChainedOggLinksCarryTheirTitlesAndSerials) {
    const std::vector<tdtest::RadioTrack> tracks = {{"First", 0.5, 440}, {"Second one", 0.5, 550}, {"Third", 0.5, 660}};
    const tdtest::RadioLoop loop = tdtest::RadioLoop::chained_ogg(tracks);
    ASSERT_EQ(loop.parts().size(), tracks.size());
    int64_t next = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(tracks[i].title);
        const tdtest::RadioLoop::Part &p = loop.parts()[i];
        EXPECT_EQ(p.title, tracks[i].title);
        // The links follow one another without a gap, and the check after the loop has the last
        // one end where the loop does.
        EXPECT_EQ(p.offset, next);
        EXPECT_EQ(p.serial, 1000u + i);
        next = p.offset + p.bytes;
        const std::vector<uint8_t> bytes = loop.bytes(p.offset, p.offset + p.bytes);
        const std::string text(bytes.begin(), bytes.end());
        // The link's first page begins its logical stream, with its serial.
        ASSERT_GT(text.size(), 27u);
        EXPECT_EQ(text.substr(0, 4), "OggS");
        // Byte 5 holds the page's flags, and 0x02 marks the first page of a logical stream; a
        // decoder needs it to accept the new link.
        EXPECT_EQ(static_cast<uint8_t>(text[5]) & 0x02, 0x02) << "not a beginning of stream";
        // The serial number is stored from byte 14 with its lowest byte first. Two bytes are
        // enough for serials from 1000 to 1002: 1000 is 0xe8 followed by 0x03.
        EXPECT_EQ(static_cast<uint8_t>(text[14]) | static_cast<uint8_t>(text[15]) << 8, static_cast<int>(p.serial));
        EXPECT_NE(text.find("TITLE=" + tracks[i].title), std::string::npos);
        EXPECT_TRUE(std::binary_search(loop.frame_starts().begin(), loop.frame_starts().end(), p.offset));
        // The last byte of the link, three rounds on, still has the link's own title, so the title
        // changes exactly at the boundary.
        EXPECT_EQ(loop.title_at(3 * loop.loop_bytes() + p.offset + p.bytes - 1), tracks[i].title);
    }
    EXPECT_EQ(next, loop.loop_bytes());
    // Two rounds from the second link on, the loop's end inside: FFmpeg
    // reads every link, about 3 s of stereo at 44.1 kHz.
    tdtest::TempDir dir;
    const std::string path = (dir / "chain.ogg").string();
    const int64_t from = loop.parts()[1].offset;
    // The file holds links two, three and one, twice over: six of half a second make the 3 s
    // expected below, with the loop's end crossed on the way.
    tdtest::write_file(path, loop.bytes(from, from + 2 * loop.loop_bytes()));
    std::string err;
    const std::vector<uint8_t> pcm = decode_s16(path, &err);
    EXPECT_EQ(err, "");
    // The decoded bytes divided by 44100 samples of 4 bytes give seconds. A link the decoder
    // skipped would take half a second off, ten times the tolerance.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / (44100 * 4), 3.0, 0.05);
}

}  // namespace
