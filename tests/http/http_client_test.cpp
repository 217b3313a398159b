// The process's HTTP client (source/http_client.h) against the test server
// on 127.0.0.1, over http and https: what a reply says, the redirects it
// follows and the ones it refuses, a connection kept for the next request,
// a reader that holds the server back, the ends of a stalled transfer
// (destruction, the caller's interrupt, the silence limit) and requests in
// flight side by side.
#include <android/log.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "loopback.h"
#include "nginx_server.h"
#include "soundmill/soundmill.h"
#include "source/http_client.h"
#include "test_pki.h"
#include "test_support.h"

using soundmill::HttpRequest;
using soundmill::HttpRequestOptions;
using Reply = soundmill::HttpRequest::Reply;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Bounds the waits that are expected to succeed, so that a hang fails the test instead of blocking
// it. It stays below the 10 s of the stall faults, so such a wait cannot succeed just by sitting a
// stall out.
constexpr milliseconds kReplyTimeout{5000};

// Deterministic bytes, different for each seed.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    // A linear congruential generator: the same size and seed give the same bytes again, and with
    // one seed a shorter result is a prefix of a longer one. The arithmetic is unsigned on
    // purpose, since its overflow is defined to wrap.
    std::vector<uint8_t> bytes(size);
    // The multiplier is odd, so different seeds start from different states modulo 2^32, even
    // neighbouring ones such as 200 and 201.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state. The low bits of such a generator repeat after a few
        // steps (the lowest one just alternates), which would make a shifted or repeated block
        // hard to tell from the right one.
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// Returns a copy in spite of the name, so the result may outlive the vector. The length is passed
// on explicitly, because the bytes may contain zeros that would end a C string early.
std::string view_of(const std::vector<uint8_t> &bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// The server comes behind a pointer so that a test can choose between http and https at run time
// and write the rest of its body once for both.
std::unique_ptr<tdtest::HttpServer> make_server(bool tls) {
    if (!tls) return std::make_unique<tdtest::HttpServer>();
    return std::make_unique<tdtest::HttpServer>("", tdtest::test_pki().server);
}

// The part that a request to the test server has to have. Tests change the returned options before
// they construct the HttpRequest from them.
HttpRequestOptions options_for(const tdtest::HttpServer &server, const std::string &path) {
    HttpRequestOptions o;
    o.url = server.url(path);
    // Without this file the client has no reason to accept the test server's certificate, and
    // https cases would fail in the handshake.
    if (server.tls()) o.ca_file = tdtest::test_pki().authority_file;
    return o;
}

// What a read to the end gave: the bytes, and the end (0) or the error.
struct Body {
    std::vector<uint8_t> bytes;
    // Starts at a value that is neither the end (0) nor an error (negative), so a body that was
    // not read to its end cannot pass body_is().
    int end = 1;
};

// Reads until read() gives 0 or an error, and keeps the bytes that came before an error, which the
// cut tests compare. It has no time limit of its own: on a stalled transfer it returns when the
// interrupt, the silence limit or the server ends the wait.
Body read_to_end(HttpRequest &request, const AVIOInterruptCB *interrupt = nullptr) {
    Body body;
    uint8_t chunk[16384];
    for (;;) {
        const int n = request.read(chunk, sizeof chunk, interrupt);
        if (n <= 0) {
            body.end = n;
            return body;
        }
        body.bytes.insert(body.bytes.end(), chunk, chunk + n);
    }
}

// The number goes first, so that a code for which av_strerror() has only a generic text can still
// be told apart in a failure message.
std::string error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return std::to_string(error) + " (" + text + ")";
}

// One helper per kind of check.
::testing::AssertionResult body_is(const Body &body, const std::vector<uint8_t> &expected) {
    // The end is checked before the bytes: a transfer that broke off is reported with its error,
    // not as a body of the wrong size.
    if (body.end != 0) return ::testing::AssertionFailure() << "the body ended with " << error_text(body.end);
    if (body.bytes != expected) {
        // Names sizes and no contents, as the bodies run to many megabytes. Equal sizes get a
        // wording of their own, which tells wrong bytes from missing ones.
        return ::testing::AssertionFailure() << "the body has " << body.bytes.size() << " bytes, "
                                             << (body.bytes.size() == expected.size() ? "other ones than the "
                                                                                      : "not the ")
                                             << expected.size() << " expected";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult failed_with(int result, int expected) {
    // Serves for success too: with 0 as the expected value it checks that a call did not fail, and
    // still prints the error's text if it did.
    if (result == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << error_text(result) << ", expected " << error_text(expected);
}

::testing::AssertionResult within(Clock::duration took, milliseconds limit) {
    // The cast drops the fraction of a millisecond, so 500.9 ms counts as 500 and still passes a
    // limit of 500.
    const auto ms = std::chrono::duration_cast<milliseconds>(took).count();
    if (ms <= limit.count()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "took " << ms << " ms, more than " << limit.count() << " ms";
}

// An interrupt that another thread raises.
struct Flag {
    // Atomic because the raising thread writes it while the waiting side polls it through the
    // callback.
    std::atomic<int> raised{0};
    AVIOInterruptCB callback() {
        // A lambda without captures converts to the plain function pointer that FFmpeg's struct
        // holds, so the object travels as the opaque pointer. The Flag therefore has to stay in
        // place and alive for as long as a read or wait uses the callback.
        return AVIOInterruptCB{[](void *opaque) { return static_cast<Flag *>(opaque)->raised.load(); }, this};
    }
};

// ---------------------------------------------------------------- replies

struct ReplyCase {
    const char *name;
    bool tls;
    // Both ends are inclusive, as in a Range header. A start of -1 asks for no range, an end of -1
    // for everything up to the last byte. So 1000 to 1999 is 1000 bytes, and the matching
    // body_from and body_to are 1000 and 2000.
    int64_t range_start;
    int64_t range_end;
    // Names which validator to send, not its text: the etag and date are worked out from the body,
    // which exists only once the test runs.
    enum IfRange { kNone, kEtag, kLastModified, kStale } if_range;
    tdtest::Fault fault;
    bool validators;  // the server names the body's version
    int status;
    int64_t content_length;  // -1: none expected
    // What the reply's Content-Range should say, with an inclusive last byte; all three are -1
    // where the whole resource is expected.
    int64_t range_first, range_last, range_total;
    size_t body_from, body_to;  // the expected body: the resource's bytes [from, to)
};
// GoogleTest finds this by argument-dependent lookup, so it has to share the struct's namespace.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

// The table's open ranges are derived from it: from 99000 the last byte is 99999, which leaves
// 1000 bytes. A change here has to keep the fixed offsets and lengths in the rows true.
constexpr size_t kResourceBytes = 100000;

tdtest::Fault gzip_fault() {
    tdtest::Fault f;
    f.gzip_level = 6;
    f.no_ranges = true;
    return f;
}

tdtest::Fault chunked_fault() {
    tdtest::Fault f;
    f.no_content_length = true;
    return f;
}

// In IfRangeEtagMatches, for example, a start of 500 gives status 206, a length of 100000 - 500 =
// 99500, the range 500 to 99999 of 100000 and the body [500, 100000). The stale row sends the same
// range but expects status 200, no range and all 100000 bytes.
const ReplyCase kReplyCases[] = {
    {"Whole", false, -1, -1, ReplyCase::kNone, {}, true, 200, kResourceBytes, -1, -1, -1, 0, kResourceBytes},
    {"WholeOverTls", true, -1, -1, ReplyCase::kNone, {}, true, 200, kResourceBytes, -1, -1, -1, 0, kResourceBytes},
    {"BoundedRange", false, 1000, 1999, ReplyCase::kNone, {}, true, 206, 1000, 1000, 1999, kResourceBytes, 1000, 2000},
    {"OpenRangeOverTls", true, 99000, -1, ReplyCase::kNone, {}, true, 206, 1000, 99000, kResourceBytes - 1,
     kResourceBytes, 99000, kResourceBytes},
    {"IfRangeEtagMatches", false, 500, -1, ReplyCase::kEtag, {}, true, 206, kResourceBytes - 500, 500,
     kResourceBytes - 1, kResourceBytes, 500, kResourceBytes},
    {"IfRangeDateMatches", true, 500, 599, ReplyCase::kLastModified, {}, true, 206, 100, 500, 599, kResourceBytes, 500,
     600},
    {"IfRangeStaleGetsWhole", false, 500, -1, ReplyCase::kStale, {}, true, 200, kResourceBytes, -1, -1, -1, 0,
     kResourceBytes},
    {"ChunkedHasNoLength", false, -1, -1, ReplyCase::kNone, chunked_fault(), false, 200, -1, -1, -1, -1, 0,
     kResourceBytes},
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, HeadersAndBodyAreTheServers) {
    const ReplyCase &c = GetParam();
    SCOPED_TRACE(c.name);
    auto server = make_server(c.tls);
    const std::vector<uint8_t> resource = pattern(kResourceBytes, 7);
    server->serve("/track.mp3", resource);
    server->set_fault("/track.mp3", c.fault);
    // Both validators follow from the bytes alone, so the test knows them without asking the
    // server first.
    const std::string etag = tdtest::HttpServer::etag_of(view_of(resource));
    const std::string date = tdtest::HttpServer::last_modified_of(view_of(resource));

    HttpRequestOptions o = options_for(*server, "/track.mp3");
    o.range_start = c.range_start;
    o.range_end = c.range_end;
    o.user_agent = "tonedeck-test/1";
    o.referer = "https://app.lurok.test/queue";
    o.headers = {"X-Track-Id: 42"};
    switch (c.if_range) {
    case ReplyCase::kNone: break;
    case ReplyCase::kEtag: o.if_range = etag; break;
    case ReplyCase::kLastModified: o.if_range = date; break;
    // Has the quotes of a real entity tag, so it tests a version that does not match and not a
    // malformed header.
    case ReplyCase::kStale: o.if_range = "\"another-version\""; break;
    }
    // Kept to compare with the header the server received; in the kNone rows it is the options'
    // untouched default.
    const std::string if_range = o.if_range;
    HttpRequest request(o);
    Reply reply;
    // Fatal on failure, since the fields checked below mean nothing unless a reply was filled in.
    ASSERT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), 0));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_length, c.content_length);
    EXPECT_EQ(reply.range_first, c.range_first);
    EXPECT_EQ(reply.range_last, c.range_last);
    EXPECT_EQ(reply.range_total, c.range_total);
    EXPECT_EQ(reply.etag, c.validators ? etag : "");
    EXPECT_EQ(reply.last_modified, c.validators ? date : "");
    EXPECT_EQ(reply.content_encoding, "");
    EXPECT_EQ(reply.effective_url, server->url("/track.mp3"));
    EXPECT_EQ(reply.redirects, 0);
    EXPECT_TRUE(body_is(read_to_end(request),
                        std::vector<uint8_t>(resource.begin() + c.body_from, resource.begin() + c.body_to)));

    const std::vector<tdtest::Request> seen = server->requests_for("/track.mp3");
    // Guards the access to seen[0], and also shows that the client got its answer with a single
    // request, without a probe or a retry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("If-Range"), if_range);
    EXPECT_EQ(seen[0].header("User-Agent"), "tonedeck-test/1");
    EXPECT_EQ(seen[0].header("Referer"), "https://app.lurok.test/queue");
    EXPECT_EQ(seen[0].header("X-Track-Id"), "42");
    // Gives "bytes=1000-1999" for a bounded range, "bytes=99000-" for an open one and an empty
    // string when no range was asked for.
    const std::string range = c.range_start < 0 ? ""
                                                : "bytes=" + std::to_string(c.range_start) + "-" +
                                                      (c.range_end >= 0 ? std::to_string(c.range_end) : "");
    EXPECT_EQ(seen[0].range, range);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A body the server encodes whatever was asked is inflated, with its
// encoding named (the bytes are the resource's, but no longer match its
// announced length); an error status is a reply, and its body a read error.
struct OddReplyCase {
    const char *name;
    tdtest::Fault fault;
    int status;
    std::string content_encoding;
    // Only the sign counts for a positive value: 1 means that the body is readable, and the test
    // then reads all of it. A negative value is the exact error expected.
    int read_result;  // what the first read gives: > 0 for bytes
};
void PrintTo(const OddReplyCase &c, std::ostream *os) { *os << c.name; }

tdtest::Fault status_fault(int status) {
    tdtest::Fault f;
    f.status = status;
    return f;
}

const OddReplyCase kOddReplyCases[] = {
    {"Gzip", gzip_fault(), 200, "gzip", 1},
    {"NotFound", status_fault(404), 404, "", AVERROR_HTTP_NOT_FOUND},
    {"Forbidden", status_fault(403), 403, "", AVERROR_HTTP_FORBIDDEN},
    {"ServerError", status_fault(503), 503, "", AVERROR_HTTP_SERVER_ERROR},
};

class OddReplies : public ::testing::TestWithParam<OddReplyCase> {};

TEST_P(OddReplies, AreReportedAsTheyAre) {
    const OddReplyCase &c = GetParam();
    SCOPED_TRACE(c.name);
    tdtest::HttpServer server;
    const std::vector<uint8_t> served = pattern(50000, 3);
    server.serve("/a.mp3", served);
    server.set_fault("/a.mp3", c.fault);
    HttpRequest request(options_for(server, "/a.mp3"));
    Reply reply;
    ASSERT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), 0));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_encoding, c.content_encoding);
    const Body body = read_to_end(request);
    if (c.read_result > 0) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not both vectors of
        // 50000 bytes.
        EXPECT_TRUE(body.bytes == served) << body.bytes.size() << " bytes";
        EXPECT_NE(static_cast<int64_t>(body.bytes.size()), reply.content_length);
        EXPECT_EQ(body.end, 0);
    } else {
        // The text that a server may send along with an error status must not reach the reader,
        // who would take it for audio data.
        EXPECT_TRUE(body.bytes.empty());
        EXPECT_TRUE(failed_with(body.end, c.read_result));
    }
}

INSTANTIATE_TEST_SUITE_P(HttpClient, OddReplies, ::testing::ValuesIn(kOddReplyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- redirects

// /hop0 -> /hop1 -> ... -> /hopN, which has the body.
void serve_chain(tdtest::HttpServer &server, int hops, const std::vector<uint8_t> &body) {
    for (int i = 0; i < hops; i++) {
        tdtest::Fault f;
        f.redirect_to = server.url("/hop" + std::to_string(i + 1));
        server.set_fault("/hop" + std::to_string(i), f);
    }
    // Only this last path has a body, so a request for it proves that the client went through the
    // entire chain. With 0 hops the loop sets nothing and /hop0 is itself the resource.
    server.serve("/hop" + std::to_string(hops), body);
}

struct ChainCase {
    const char *name;
    bool tls;
    int hops;
    int result;  // of wait_reply
};
void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

// Eight and nine hops lie on the two sides of the limit. With nine, the redirect from /hop8 to
// /hop9 is the one refused, so /hop9 must not be requested.
const ChainCase kChainCases[] = {
    {"One", false, 1, 0},
    {"EightOverTls", true, 8, 0},
    {"Eight", false, 8, 0},
    {"NineRefused", false, 9, soundmill::kHttpErrorTooManyRedirects},
    {"NineRefusedOverTls", true, 9, soundmill::kHttpErrorTooManyRedirects},
};

class Redirects : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Redirects, AreFollowedUpToTheLimit) {
    const ChainCase &c = GetParam();
    SCOPED_TRACE(c.name);
    auto server = make_server(c.tls);
    const std::vector<uint8_t> body = pattern(20000, 11);
    serve_chain(*server, c.hops, body);
    HttpRequest request(options_for(*server, "/hop0"));
    Reply reply;
    const int result = request.wait_reply(&reply, kReplyTimeout, nullptr);
    ASSERT_TRUE(failed_with(result, c.result));
    const std::string last = "/hop" + std::to_string(c.hops);
    if (c.result == 0) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.redirects, c.hops);
        EXPECT_EQ(reply.effective_url, server->url(last));
        EXPECT_TRUE(body_is(read_to_end(request), body));
        EXPECT_EQ(server->requests_for(last).size(), 1u);
    } else {
        // The failure stays with the request: a read after the failed wait gives the same error,
        // not an empty body that would look like a proper end.
        EXPECT_TRUE(failed_with(read_to_end(request).end, c.result));
        EXPECT_TRUE(server->requests_for(last).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Redirects, ::testing::ValuesIn(kChainCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An https request that a redirect sends to http fails with an error of its
// own, and nothing reaches the plain server; one sent on to another https
// server is followed.
struct CrossCase {
    const char *name;
    bool target_tls;
    int result;
};
void PrintTo(const CrossCase &c, std::ostream *os) { *os << c.name; }

const CrossCase kCrossCases[] = {
    {"ToHttpRefused", false, SM_ERROR_INSECURE_REDIRECT},
    {"ToHttpsFollowed", true, 0},
};

class CrossRedirects : public ::testing::TestWithParam<CrossCase> {};

TEST_P(CrossRedirects, KeepAnHttpsRequestOnHttps) {
    const CrossCase &c = GetParam();
    SCOPED_TRACE(c.name);
    // Has to exist before the request does, because the refusal is logged while the transfer runs.
    tdtest::LogCapture log;
    tdtest::HttpServer secure("", tdtest::test_pki().server);
    // A second server with a port of its own, so its request list shows whether the client went
    // there at all.
    auto target = make_server(c.target_tls);
    const std::vector<uint8_t> body = pattern(30000, 5);
    target->serve("/moved.mp3", body);
    tdtest::Fault f;
    f.redirect_to = target->url("/moved.mp3");
    secure.set_fault("/a.mp3", f);

    HttpRequest request(options_for(secure, "/a.mp3"));
    Reply reply;
    ASSERT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), c.result));
    if (c.result == 0) {
        EXPECT_EQ(reply.effective_url, target->url("/moved.mp3"));
        EXPECT_TRUE(body_is(read_to_end(request), body));
        EXPECT_EQ(target->requests().size(), 1u);
    } else {
        // Checks that the refusal comes before anything is sent: a request over http would already
        // have exposed its URL and headers.
        EXPECT_TRUE(target->requests().empty());
        EXPECT_TRUE(failed_with(read_to_end(request).end, c.result));
        // Expects exactly one line, although both the wait and the read above report the failure.
        EXPECT_EQ(log.count_prefix(ANDROID_LOG_ERROR, secure.url("/a.mp3") + " redirects to " +
                                                          target->url("/moved.mp3") + ": refused"),
                  1)
            << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(HttpClient, CrossRedirects, ::testing::ValuesIn(kCrossCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- cuts

// A connection that the server drops inside the body: the bytes before the
// cut are read, then the read fails as a cut, not as the end.
struct CutCase {
    const char *name;
    bool tls;
    bool chunked;
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class Cuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cuts, ReadTheBytesBeforeThenFail) {
    const CutCase &c = GetParam();
    SCOPED_TRACE(c.name);
    auto server = make_server(c.tls);
    const std::vector<uint8_t> resource = pattern(300000, 41);
    server->serve("/cut.mp3", resource);
    tdtest::Fault f;
    f.cut_after_bytes = 100000;
    // The client notices the two kinds of cut differently: with a length, 200000 of the 300000
    // bytes are missing; chunked, the closing chunk is. Both have to end in the same error.
    f.no_content_length = c.chunked;
    server->set_fault("/cut.mp3", f);
    HttpRequest request(options_for(*server, "/cut.mp3"));
    // Reads without a wait_reply() before it, so read() has to wait for the headers by itself.
    const Body body = read_to_end(request);
    EXPECT_TRUE(failed_with(body.end, AVERROR(ECONNRESET)));
    // Fatal because std::equal() below takes its count from the received bytes alone; a body
    // longer than the resource would make it run past the resource's end.
    ASSERT_EQ(body.bytes.size(), 100000u);
    EXPECT_TRUE(std::equal(body.bytes.begin(), body.bytes.end(), resource.begin()));
    // The end stays: a read after it fails the same way.
    uint8_t byte;
    // A caller that tries again must not get 0 here, or it would take the truncated file for a
    // complete one.
    EXPECT_TRUE(failed_with(request.read(&byte, 1, nullptr), AVERROR(ECONNRESET)));
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Cuts,
                         ::testing::Values(CutCase{"WithLength", false, false}, CutCase{"WithLengthOverTls", true, false},
                                           CutCase{"Chunked", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one connection

struct ReuseCase {
    const char *name;
    bool tls;
};
void PrintTo(const ReuseCase &c, std::ostream *os) { *os << c.name; }

class Reuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(Reuse, SecondRequestGoesOverTheFirstsConnection) {
    const ReuseCase &c = GetParam();
    SCOPED_TRACE(c.name);
    auto server = make_server(c.tls);
    const std::vector<uint8_t> first = pattern(40000, 1), second = pattern(60000, 2);
    server->serve("/one.mp3", first);
    server->serve("/two.mp3", second);
    // Starts at -1 because 0 is a result the test expects, for the second request.
    long connects[2] = {-1, -1};
    {
        // The scope ends the first request before the second begins. Two in flight at once over
        // HTTP/1.1 would need two connections, and there would be nothing to reuse.
        HttpRequest request(options_for(*server, "/one.mp3"));
        EXPECT_TRUE(body_is(read_to_end(request), first));
        // Asked only after the body was read to its end: while a transfer is still in flight the
        // count is -1, as the HTTP/2 test checks.
        connects[0] = request.connections_made();
    }
    {
        HttpRequest request(options_for(*server, "/two.mp3"));
        EXPECT_TRUE(body_is(read_to_end(request), second));
        connects[1] = request.connections_made();
    }
    EXPECT_EQ(connects[0], 1);
    EXPECT_EQ(connects[1], 0);
    const std::vector<tdtest::Request> seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    // The server's own evidence: the same client port on both requests means the same TCP
    // connection.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Reuse, ::testing::Values(ReuseCase{"Http", false}, ReuseCase{"Https", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- back-pressure

TEST(HttpClientBackPressure, ASlowReaderHoldsTheServerBack) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto server = make_server(tls);
        constexpr size_t kBytes = 48u << 20;
        const std::vector<uint8_t> resource = pattern(kBytes, 9);
        server->serve("/long.flac", resource);
        HttpRequest request(options_for(*server, "/long.flac"));
        std::vector<uint8_t> got(64 * 1024);
        int taken = 0;
        // A read may return fewer bytes than asked for, so this goes on until exactly 64 KiB are
        // taken. After that the reader stops, and the buffers on the way fill up.
        while (taken < static_cast<int>(got.size())) {
            const int n = request.read(got.data() + taken, static_cast<int>(got.size()) - taken, nullptr);
            ASSERT_GT(n, 0) << error_text(n);
            taken += n;
        }
        // What the server sends now goes only as far as the buffers between
        // it and the reader (the client's, the sockets').
        int64_t sent = server->body_bytes_sent();
        // Waits until the server's count stands still: it looks every 100 ms, for at least six
        // rounds so that a short pause is not taken for the end, and for at most 20, about 2 s.
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(milliseconds(100));
            const int64_t now = server->body_bytes_sent();
            if (now == sent && i >= 5) break;
            sent = now;
        }
        // A third of 48 MiB is 16 MiB, which leaves ample room for the socket buffers while a
        // client that takes in the whole body still fails.
        EXPECT_LT(sent, static_cast<int64_t>(kBytes / 3));
        // The buffer may exceed its size by one write: libcurl hands over up to
        // CURL_MAX_WRITE_SIZE bytes at a time, and a piece that is accepted is taken whole.
        EXPECT_LE(request.buffered_bytes(), HttpRequest::kBufferBytes + CURL_MAX_WRITE_SIZE);
        // The lower bound shows that the transfer stopped because the buffer had filled, and not
        // because little had arrived.
        EXPECT_GE(request.buffered_bytes(), HttpRequest::kBufferBytes / 2);
        // And the rest comes once it is read.
        const Body rest = read_to_end(request);
        got.insert(got.end(), rest.bytes.begin(), rest.bytes.end());
        EXPECT_TRUE(body_is(Body{got, rest.end}, resource));
        // The count from before stands on both sides and cancels out, so this says that the server
        // sent kBytes in total: the rest came over the same transfer and no byte was sent twice.
        EXPECT_EQ(server->body_bytes_sent() - sent, static_cast<int64_t>(kBytes) - sent);
    }
}

// A held request takes nothing more in: from the hold on, the server is
// held back (its bytes on their way when the hold came aside), well short
// of the body buffer, and the body reads on whole once the request is let
// go.
TEST(HttpClientBackPressure, AHeldRequestTakesNothingMore) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto server = make_server(tls);
        constexpr size_t kBytes = 16u << 20;
        // Leaving at most 16 KiB before the hold keeps the buffer far from its own limit, so that
        // a full buffer cannot be what stops the transfer.
        constexpr size_t kLeftBytes = 16 * 1024;
        const std::vector<uint8_t> resource = pattern(kBytes, 13);
        server->serve("/held.flac", resource);
        HttpRequest request(options_for(*server, "/held.flac"));
        std::vector<uint8_t> got;
        std::vector<uint8_t> chunk(64 * 1024);
        // What has come is read down to a few KB, then the request is held
        // at once: whatever the reader's pace, the buffer is far from full.
        do {
            const int n = request.read(chunk.data(), static_cast<int>(chunk.size()), nullptr);
            ASSERT_GT(n, 0) << error_text(n);
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
            // Ends the loop if the server stays ahead of the reader: past 8 MiB the test fails
            // here instead of using up the body it needs for the hold.
            ASSERT_LT(got.size(), kBytes / 2) << "the reader never caught up with the client";
        } while (got.size() < 64 * 1024 || request.buffered_bytes() > kLeftBytes);
        request.hold(true);
        const size_t at_hold = request.buffered_bytes();
        // Time enough for a transfer that ignores the hold to bring in much more over loopback
        // than the limits below allow.
        std::this_thread::sleep_for(milliseconds(500));
        // One piece may already have been on its way when the hold was set, hence the allowance of
        // a single write.
        EXPECT_LE(request.buffered_bytes(), at_hold + CURL_MAX_WRITE_SIZE);
        EXPECT_LT(request.buffered_bytes(), HttpRequest::kBufferBytes / 2);
        // Has to come before the read to the end: a held request takes nothing in, so that read
        // would run dry with the body unfinished.
        request.hold(false);
        const Body rest = read_to_end(request);
        got.insert(got.end(), rest.bytes.begin(), rest.bytes.end());
        EXPECT_TRUE(body_is(Body{got, rest.end}, resource));
    }
}

// ---------------------------------------------------------------- stalls

struct StallCase {
    const char *name;
    tdtest::Fault fault;
    bool wait_reply_first;  // the stall comes after the headers
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

// The 10 s of silence are far longer than the limits the tests set (500 ms and 2500 ms), so a wait
// that ends just because the server went on shows up as too slow.
tdtest::Fault silent_fault() {
    tdtest::Fault f;
    f.silent_ms = 10000;
    return f;
}

// An after_bytes of -1 stalls between the headers and the body; 5000 lets that many body bytes
// through first.
tdtest::Fault stall_fault(int64_t after_bytes) {
    tdtest::Fault f;
    f.stall_ms = 10000;
    f.stall_after_bytes = after_bytes;
    return f;
}

const StallCase kStallCases[] = {
    {"NoHeaders", silent_fault(), false},
    {"BeforeTheBody", stall_fault(-1), true},
    {"InTheBody", stall_fault(5000), true},
};

class Stalls : public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override {
        server_.serve("/s.mp3", pattern(200000, 4));
        server_.set_fault("/s.mp3", GetParam().fault);
    }
    // Blocks in the wait that the stall holds up (the reply's, else a read
    // once the bytes before the stall are taken), with INTERRUPT; its result.
    int block(HttpRequest &request, const AVIOInterruptCB *interrupt) {
        Reply reply;
        // The 30 s outlast the server's silence of 10 s, so the wait's own timeout cannot be
        // mistaken for the interrupt or the silence limit under test.
        if (!GetParam().wait_reply_first) return request.wait_reply(&reply, std::chrono::seconds(30), interrupt);
        // Runs without the interrupt, since here the reply is a precondition; the interrupt is
        // meant to end the read that follows.
        const int r = request.wait_reply(&reply, kReplyTimeout, nullptr);
        if (r < 0) return r;
        return read_to_end(request, interrupt).end;
    }
    // A member, so it outlives the requests, which are locals of the test bodies: they are
    // destroyed while the server is still there and stalling.
    tdtest::HttpServer server_;
};

TEST_P(Stalls, DestructionReturnsPromptly) {
    SCOPED_TRACE(GetParam().name);
    auto request = std::make_unique<HttpRequest>(options_for(server_, "/s.mp3"));
    // No wait or read has been called yet, so this relies on the transfer starting when the
    // request is constructed. It makes sure that the destruction below meets a transfer in
    // progress, not one still connecting.
    ASSERT_TRUE(server_.wait_for_requests(1, kReplyTimeout));
    if (GetParam().wait_reply_first) {
        Reply reply;
        ASSERT_TRUE(failed_with(request->wait_reply(&reply, kReplyTimeout, nullptr), 0));
    }
    // Lets the transfer run into its stall, in particular past the 5000 bytes that come before the
    // one inside the body.
    std::this_thread::sleep_for(milliseconds(300));
    const auto start = Clock::now();
    request.reset();
    EXPECT_TRUE(within(Clock::now() - start, milliseconds(500)));
}

TEST_P(Stalls, InterruptEndsTheWait) {
    SCOPED_TRACE(GetParam().name);
    HttpRequest request(options_for(server_, "/s.mp3"));
    Flag flag;
    const AVIOInterruptCB interrupt = flag.callback();
    // A plain variable written by the other thread. It is read only after join(), which orders the
    // two accesses.
    Clock::time_point raised_at;
    std::thread raiser([&] {
        std::this_thread::sleep_for(milliseconds(400));
        // The time is taken before the flag goes up. The other way round, the wait could end
        // before raised_at was set, and the measured time would come out too short.
        raised_at = Clock::now();
        flag.raised = 1;
    });
    const int result = block(request, &interrupt);
    // Taken before the join, so that the time measured is the wait's alone.
    const auto ended_at = Clock::now();
    raiser.join();
    EXPECT_TRUE(failed_with(result, AVERROR_EXIT));
    EXPECT_TRUE(within(ended_at - raised_at, milliseconds(500)));
}

TEST_P(Stalls, SilenceLimitFailsTheTransfer) {
    SCOPED_TRACE(GetParam().name);
    HttpRequestOptions o = options_for(server_, "/s.mp3");
    o.silence_limit = milliseconds(1000);
    // Taken before the request exists, so no silence can begin earlier, and a correct limit cannot
    // appear to fire in less than its 1000 ms.
    const auto start = Clock::now();
    HttpRequest request(o);
    const int result = block(request, nullptr);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(failed_with(result, AVERROR(ETIMEDOUT)));
    // An earlier end would mean that something other than the silence limit failed the transfer.
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_TRUE(within(took, milliseconds(2500)));
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Stalls, ::testing::ValuesIn(kStallCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A paused reader is no silence: the transfer that waits on it goes on.
TEST(HttpClientSilence, APausedReaderIsNotSilence) {
    tdtest::HttpServer server;
    const std::vector<uint8_t> resource = pattern(8u << 20, 12);
    server.serve("/p.mp3", resource);
    HttpRequestOptions o = options_for(server, "/p.mp3");
    o.silence_limit = milliseconds(1000);
    HttpRequest request(o);
    uint8_t first[1000];
    ASSERT_EQ(request.read(first, sizeof first, nullptr), static_cast<int>(sizeof first));
    // Two and a half times the silence limit. If the limit counted the time in which the reader
    // takes nothing, the read below would end with a timeout.
    std::this_thread::sleep_for(milliseconds(2500));
    Body body = read_to_end(request);
    // Puts the bytes read before the pause back in front, so that the comparison covers the whole
    // resource, including the seam at byte 1000.
    body.bytes.insert(body.bytes.begin(), first, first + sizeof first);
    EXPECT_TRUE(body_is(body, resource));
}

// ---------------------------------------------------------------- in parallel

TEST(HttpClientParallel, RequestsInFlightAtOnceGetTheirOwnBytes) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        auto server = make_server(tls);
        constexpr int kRequests = 4;
        std::vector<std::vector<uint8_t>> resources;
        for (int i = 0; i < kRequests; i++) {
            const std::string path = "/p" + std::to_string(i);
            resources.push_back(pattern(120000 + 1000 * i, 100 + i));
            server->serve(path, resources.back());
            tdtest::Fault slow;
            // At 200000 bytes per second the 120000 bytes or more of each body take at least 0.6
            // s, which keeps the requests overlapping.
            slow.trickle_bytes_per_sec = 200000;
            server->set_fault(path, slow);
        }
        // Declared after the server and so destroyed before it: no request outlives the server it
        // talks to.
        std::vector<std::unique_ptr<HttpRequest>> requests;
        std::vector<std::vector<uint8_t>> expected;
        for (int i = 0; i < kRequests; i++) {
            HttpRequestOptions o = options_for(*server, "/p" + std::to_string(i));
            // Every other one a range, so that each asks for bytes of its own.
            if (i % 2 == 1) o.range_start = 1000 * i;
            // Request 3, for example, starts at byte 3000 of 123000 and expects the last 120000.
            // Sizes and seeds differ too, so bytes that end up with the wrong request are noticed.
            expected.emplace_back(resources[i].begin() + (i % 2 == 1 ? 1000 * i : 0), resources[i].end());
            requests.push_back(std::make_unique<HttpRequest>(o));
        }
        // All of them reach the server while each body takes over half a
        // second to come.
        ASSERT_TRUE(server->wait_for_requests(kRequests, milliseconds(3000)));
        std::vector<Body> bodies(kRequests);
        std::vector<bool> open(kRequests, true);
        int left = kRequests;
        uint8_t chunk[4096];
        while (left > 0) {
            // Takes one piece from each open request in turn. A read may block until its own
            // request has bytes, while the others go on filling their buffers.
            for (int i = 0; i < kRequests; i++) {
                if (!open[i]) continue;
                const int n = requests[i]->read(chunk, sizeof chunk, nullptr);
                if (n <= 0) {
                    // Keeps the end or the error with its own body. The request is then skipped,
                    // and one that fails does not stop the rest from being read.
                    bodies[i].end = n;
                    open[i] = false;
                    --left;
                    continue;
                }
                bodies[i].bytes.insert(bodies[i].bytes.end(), chunk, chunk + n);
            }
        }
        for (int i = 0; i < kRequests; i++) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_TRUE(body_is(bodies[i], expected[i]));
        }
    }
}

// Requests side by side over plain http, whose server keeps each answer
// back a while: none waits for another's answer to learn whether the
// connection could carry it too (HTTP/1.1 cannot), each goes out at once.
TEST(HttpClientParallel, AnAnswerKeptBackHoldsNoOtherRequestBack) {
    tdtest::HttpServer server;
    constexpr int kRequests = 4;
    constexpr int kStallMs = 600;
    for (int i = 0; i < kRequests; i++) {
        const std::string path = "/kept" + std::to_string(i);
        server.serve(path, pattern(20000, 200 + i));
        tdtest::Fault kept_back;
        kept_back.stall_ms = kStallMs;
        server.set_fault(path, kept_back);
    }
    std::vector<std::unique_ptr<HttpRequest>> requests;
    for (int i = 0; i < kRequests; i++)
        requests.push_back(std::make_unique<HttpRequest>(options_for(server, "/kept" + std::to_string(i))));
    ASSERT_TRUE(server.wait_for_requests(kRequests, milliseconds(5000)));
    const auto seen = server.requests();
    // Sent one after another, four requests would arrive at least 600 ms apart, 1800 ms from first
    // to last. Half of one stall is thus enough to tell, and the 5 s wait above is long enough for
    // such a run to fail here and not there.
    EXPECT_LT(seen.back().received - seen.front().received, milliseconds(kStallMs / 2))
        << "a request waited for the answer to another";
    for (int i = 0; i < kRequests; i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        Reply reply;
        ASSERT_EQ(requests[static_cast<size_t>(i)]->wait_reply(&reply, kReplyTimeout, nullptr), 0);
        EXPECT_EQ(reply.status, 200);
    }
}

// ---------------------------------------------------------------- HTTP/2, cookies

HttpRequestOptions options_for(const tdtest::NginxServer &nginx, const std::string &path) {
    HttpRequestOptions o;
    o.url = nginx.url(path);
    o.ca_file = tdtest::test_pki().authority_file;
    return o;
}

// The access log has a line once nginx has finished a request, a moment
// after its last byte went out.
std::vector<tdtest::NginxRequest> logged(const tdtest::NginxServer &nginx, size_t count) {
    // The outcome of the wait is not looked at: if the lines do not come in time, the caller's
    // check of the count fails and reports it.
    tdtest::wait_until([&] { return nginx.requests().size() >= count; }, milliseconds(3000));
    return nginx.requests();
}

TEST(HttpClientHttp2, RequestsInFlightAtOnceShareOneConnection) {
    tdtest::NginxServer nginx(tdtest::test_pki().server);
    // Without a port nginx did not start, and the failures that follow would say nothing about the
    // client.
    ASSERT_GT(nginx.port(), 0);
    constexpr int kRequests = 3;
    std::vector<std::vector<uint8_t>> files;
    std::vector<std::unique_ptr<HttpRequest>> requests;
    for (int i = 0; i < kRequests; i++) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        // At least 16 MiB each, so that a transfer cannot finish while nobody reads. The sizes
        // differ by 4096 bytes, so a reply that went to the wrong request shows in its content
        // length.
        files.push_back(pattern((16u << 20) + 4096 * i, 200 + i));
        tdtest::write_file((nginx.docs() / name).string(), files.back());
        requests.push_back(std::make_unique<HttpRequest>(options_for(nginx, "/" + name)));
    }
    // Every reply is in and no transfer is over (the bodies are held back
    // by their readers) before a byte is read: all are in flight together.
    for (int i = 0; i < kRequests; i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        Reply reply;
        ASSERT_TRUE(failed_with(requests[i]->wait_reply(&reply, kReplyTimeout, nullptr), 0));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.http_version, 20);
        EXPECT_EQ(reply.content_length, static_cast<int64_t>(files[i].size()));
    }
    // The count is not known while a transfer is running. Getting -1 for all three also confirms
    // that they really are in flight together.
    for (int i = 0; i < kRequests; i++) EXPECT_EQ(requests[i]->connections_made(), -1) << "request " << i;
    long made = 0;
    for (int i = 0; i < kRequests; i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_TRUE(body_is(read_to_end(*requests[i]), files[i]));
        // Summed because it does not matter which of the three opened the connection: one reports
        // 1, the others 0.
        made += requests[i]->connections_made();
    }
    EXPECT_EQ(made, 1);
    const std::vector<tdtest::NginxRequest> seen = logged(nginx, kRequests);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kRequests));
    for (const tdtest::NginxRequest &r : seen) {
        SCOPED_TRACE(r.uri);
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        // The log names the connection that carried each request, so this confirms from the
        // server's side what the client's count says.
        EXPECT_EQ(r.connection, seen[0].connection);
    }
}

TEST(HttpClientHttp2, ARangeOverHttp2) {
    tdtest::NginxServer nginx(tdtest::test_pki().server);
    ASSERT_GT(nginx.port(), 0);
    const std::vector<uint8_t> file = pattern(300000, 17);
    tdtest::write_file((nginx.docs() / "r.bin").string(), file);
    HttpRequestOptions o = options_for(nginx, "/r.bin");
    o.range_start = 1000;
    // The last byte is inclusive: 1000 to 250999 is 250000 bytes, compared below with [1000,
    // 251000) of the file.
    o.range_end = 250999;
    HttpRequest request(o);
    Reply reply;
    ASSERT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), 0));
    EXPECT_EQ(reply.http_version, 20);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.range_first, 1000);
    EXPECT_EQ(reply.range_last, 250999);
    EXPECT_EQ(reply.range_total, 300000);
    // nginx makes up its own validators, whose text the test cannot derive from the bytes, so it
    // checks only that they arrive.
    EXPECT_FALSE(reply.etag.empty());
    EXPECT_FALSE(reply.last_modified.empty());
    EXPECT_TRUE(body_is(read_to_end(request), std::vector<uint8_t>(file.begin() + 1000, file.begin() + 251000)));
}

// The cookie a redirect sets goes with the request it leads to, and with
// the next request to the host: one cookie engine for the process.
TEST(HttpClientCookies, ARedirectsCookieIsCarriedOnAndKept) {
    tdtest::NginxServer nginx(tdtest::test_pki().server);
    ASSERT_GT(nginx.port(), 0);
    const std::vector<uint8_t> file = pattern(5000, 23);
    tdtest::write_file((nginx.docs() / "c.bin").string(), file);
    {
        // The query tells the server which cookie value to set and where to redirect. The block
        // ends this request before the next one starts, so the cookie is stored by then.
        HttpRequest request(options_for(nginx, "/set-cookie?value=k7&to=/c.bin"));
        Reply reply;
        ASSERT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), 0));
        EXPECT_EQ(reply.redirects, 1);
        EXPECT_EQ(reply.effective_url, nginx.url("/c.bin"));
        EXPECT_TRUE(body_is(read_to_end(request), file));
    }
    {
        HttpRequest request(options_for(nginx, "/c.bin"));
        EXPECT_TRUE(body_is(read_to_end(request), file));
    }
    // Three lines for two requests: /set-cookie, the /c.bin it redirects to, and the /c.bin asked
    // for directly.
    const std::vector<tdtest::NginxRequest> seen = logged(nginx, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].uri, "/set-cookie?value=k7&to=/c.bin");
    // Starts at 1 because the first request is the one that obtains the cookie.
    for (size_t i = 1; i < seen.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(seen[i].uri, "/c.bin");
        // Searches within the header instead of comparing all of it, so other cookies beside this
        // one do not matter.
        EXPECT_NE(seen[i].cookie.find("session=k7"), std::string::npos) << seen[i].cookie;
    }
}

// ---------------------------------------------------------------- refusals

// A port on 127.0.0.1 that nobody listens on.
int unused_port() {
    const int port = tdtest::free_loopback_port();
    if (port < 0) ADD_FAILURE() << "no port: " << strerror(errno);
    return port;
}

TEST(HttpClientRefusals, FailWithTheirOwnErrors) {
    struct Case {
        const char *name;
        std::string url;
        int result;
    };
    // Found before the table is built, because the URL of the second case contains it.
    const int closed_port = unused_port();
    const Case cases[] = {
        {"OtherScheme", "ftp://127.0.0.1/a.mp3", AVERROR_PROTOCOL_NOT_FOUND},
        {"NobodyListens", "http://127.0.0.1:" + std::to_string(closed_port) + "/a.mp3", AVERROR(ECONNREFUSED)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestOptions o;
        o.url = c.url;
        // The constructor gives no sign of a bad URL or a refused connection; the error comes out
        // of the first wait and again from the read after it.
        HttpRequest request(o);
        Reply reply;
        EXPECT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), c.result));
        uint8_t byte;
        EXPECT_TRUE(failed_with(request.read(&byte, 1, nullptr), c.result));
    }
}

TEST(HttpClientRefusals, AnUntrustedCertificateFails) {
    // This certificate does not come from the authority whose file options_for() still hands to
    // the client, so the check has an authority to go by and must reject the server.
    tdtest::HttpServer server("", tdtest::test_pki().unknown_authority);
    server.serve("/a.mp3", pattern(1000, 1));
    HttpRequest request(options_for(server, "/a.mp3"));
    Reply reply;
    EXPECT_TRUE(failed_with(request.wait_reply(&reply, kReplyTimeout, nullptr), AVERROR(EPERM)));
    // The handshake fails before anything of the request is sent, so the server must not have seen
    // its path or headers.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
