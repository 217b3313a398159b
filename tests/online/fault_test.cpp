// Servers that fail: error statuses and refused connections end the open
// with -1, and stopImmediately ends an open or a read that a silent server
// holds, within half a second. None of them leaves a file at the cache path
// or reports a download. Over http and https alike.
#include <android/log.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;

namespace {

long ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// A port on 127.0.0.1 that nobody listens on: bound once to learn a free
// one, then closed.
int closed_port() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot find a free port";
    }
    close(sock);
    return ntohs(addr.sin_port);
}

// A server that accepts a connection, reads the request and never answers;
// under https it never answers the client's hello.
class SilentServer {
public:
    explicit SilentServer(Scheme scheme) : scheme_(scheme) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentServer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    std::string url(const std::string &path) const {
        return scheme_prefix(scheme_) + "127.0.0.1:" + std::to_string(port_) + path;
    }
    bool wait_for_request(std::chrono::milliseconds timeout) const {
        auto end = Clock::now() + timeout;
        while (!request_seen_.load()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    void run() {
        int conn = -1;
        std::string request;
        while (!stop_.load()) {
            pollfd p{conn < 0 ? listen_ : conn, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            if (conn < 0) {
                conn = accept(listen_, nullptr, nullptr);
                continue;
            }
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) {
                close(conn);
                conn = -1;
                continue;
            }
            request.append(buf, static_cast<size_t>(n));
            if (scheme_ == Scheme::kHttps || request.find("\r\n\r\n") != std::string::npos)
                request_seen_.store(true);
        }
        if (conn >= 0) close(conn);
    }

    const Scheme scheme_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> request_seen_{false};
};

// ---------------------------------------------------------------- errors

struct ErrorCase {
    const char *name;
    enum Kind { kNotServed, kStatus, kRefused, kClosedWithoutAnswer } kind;
    int status;
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class OpenFails : public OverSchemes<ErrorCase> {};

TEST_P(OpenFails, WithMinusOneAndNothingSaved) {
    const auto &[c, scheme] = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    std::string url = server.url("/mp3_stereo.mp3");
    tdtest::Fault fault;
    switch (c.kind) {
    case ErrorCase::kNotServed: url = server.url("/no-such-track.mp3"); break;
    case ErrorCase::kStatus: fault.status = c.status; break;
    case ErrorCase::kRefused:
        url = scheme_prefix(scheme) + "127.0.0.1:" + std::to_string(closed_port()) + "/mp3_stereo.mp3";
        break;
    case ErrorCase::kClosedWithoutAnswer: fault.close_immediately = true; break;
    }
    server.set_fault("/mp3_stereo.mp3", fault);
    const std::string cache = fresh_path(std::string("failed-") + c.name + scheme_name(scheme));

    Player p;
    p.set_cache_path(cache);
    const auto start = Clock::now();
    EXPECT_EQ(p.open(url, 1), -1);
    // A connection that fails is tried again for about a second, no more.
    EXPECT_LT(ms_between(start, Clock::now()), 4000);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_ERROR, "open file failed or force exit")) << p.log().dump();
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "online audio"));
    if (c.kind != ErrorCase::kRefused) {
        EXPECT_TRUE(carry_service_headers(server.requests()));
    }
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, OpenFails,
    ::testing::Combine(::testing::Values(ErrorCase{"NotFound", ErrorCase::kNotServed, 0},
                                         ErrorCase{"Status404", ErrorCase::kStatus, 404},
                                         ErrorCase{"Status500", ErrorCase::kStatus, 500},
                                         ErrorCase{"ConnectionRefused", ErrorCase::kRefused, 0},
                                         ErrorCase{"ClosedWithoutAnswer", ErrorCase::kClosedWithoutAnswer, 0}),
                       kBothSchemes),
    CaseOverSchemeName());

// ---------------------------------------------------------------- stalls

// The player recovers from a stop: the next session plays.
void expect_next_session_plays(tdtest::HttpServer &server) {
    const std::string file = tdtest::fixture("mp3_mono.mp3");
    Player next;
    ASSERT_EQ(next.open(server.url("/mp3_mono.mp3"), 0), 0);
    EXPECT_TRUE(tdtest::pcm_equal(next.pull_to_end(), tdtest::reference_pcm(file)));
}

struct StalledOpenCase {
    const char *name;
    bool headers_sent;  // the server answers but holds the body back; else it never answers
    const char *fixture;
    // Where the body stops: -1 before its first byte; else inside what the
    // open's probe reads, past the headers the demuxer opens with.
    int64_t stall_after_bytes;
    const char *line;  // the error line that says why the open failed
};
void PrintTo(const StalledOpenCase &c, std::ostream *os) { *os << c.name; }

class StalledOpen : public OverSchemes<StalledOpenCase> {};

TEST_P(StalledOpen, StopImmediatelyEndsItWithinHalfASecond) {
    const auto &[c, scheme] = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    SilentServer silent(scheme);
    tdtest::Fault stall;
    stall.stall_ms = 60000;
    stall.stall_after_bytes = c.stall_after_bytes;
    const std::string path = std::string("/") + c.fixture;
    server.set_fault(path, stall);
    const std::string url = c.headers_sent ? server.url(path) : silent.url(path);
    const std::string cache = fresh_path(std::string("stalled-open-") + c.name + scheme_name(scheme));

    {
        Player p;
        p.set_cache_path(cache);
        std::atomic<bool> stopped{false};
        Clock::time_point stop_time;
        std::thread stopper([&] {
            bool arrived = c.headers_sent ? server.wait_for_requests(1, std::chrono::seconds(10))
                                          : silent.wait_for_request(std::chrono::seconds(10));
            EXPECT_TRUE(arrived) << "the request never came";
            if (c.stall_after_bytes > 0) {
                EXPECT_TRUE(tdtest::wait_until([&] { return server.body_bytes_sent() >= c.stall_after_bytes; },
                                               std::chrono::seconds(10)));
            }
            // Let the open settle into its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop_time = Clock::now();
            stop_immediately();
            stopped.store(true);
        });
        const int result = p.open(url, 1);
        const auto returned = Clock::now();
        stopper.join();
        ASSERT_TRUE(stopped.load());
        EXPECT_EQ(result, -1);
        EXPECT_LT(ms_between(stop_time, returned), 500);
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_WARN, c.line) || p.log().contains(ANDROID_LOG_ERROR, c.line))
            << p.log().dump();
        p.close();
        EXPECT_TRUE(nothing_saved_at(cache));
        EXPECT_TRUE(notices().empty());
    }
    server.clear_faults();
    expect_next_session_plays(server);
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledOpen,
                         ::testing::Combine(::testing::Values(StalledOpenCase{"BodyHeldBack", true, "mp3_stereo.mp3", -1,
                                                                              "open file failed or force exit"},
                                                              StalledOpenCase{"NoAnswer", false, "mp3_stereo.mp3", -1,
                                                                              "open file failed or force exit"},
                                                              // Its last frame would end where the read stopped.
                                                              StalledOpenCase{"ProbeHeldBack", true, "flac_long.flac",
                                                                              40000, "openInput given up: its probe "
                                                                                     "was stopped"}),
                                            kBothSchemes),
                         CaseOverSchemeName());

// The download thread blocked in a read that a silent server holds is
// joined by close, which cannot end until the read gives up: Java stops
// first, and the pair returns at once.
class StalledRead : public ::testing::TestWithParam<Scheme> {};

TEST_P(StalledRead, StopImmediatelyThenCloseReturnWithinHalfASecond) {
    const std::string file = tdtest::fixture("mp3_long.mp3");
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault stall;
    stall.stall_ms = 60000;
    stall.stall_after_bytes = 250000;  // past what the open reads
    server.set_fault("/mp3_long.mp3", stall);
    const std::string cache = fresh_path(std::string("stalled-read") + scheme_name(GetParam()) + ".mp3");

    {
        Player p;
        p.set_cache_path(cache);
        ASSERT_EQ(p.open(server.url("/mp3_long.mp3"), 1), 0);
        // Wait until the queue stops growing: the thread is in the stalled read.
        int last = -1;
        auto steady_since = Clock::now();
        auto give_up = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < give_up) {
            pthread_mutex_lock(&g_queue_mutex);
            int n = packetqueue.nb_packet;
            pthread_mutex_unlock(&g_queue_mutex);
            if (n != last) {
                last = n;
                steady_since = Clock::now();
            } else if (n > 0 && ms_between(steady_since, Clock::now()) > 300) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(last, 0);
        ASSERT_FALSE(p.download_ended());
        ASSERT_GT(tdtest::download_file_bytes(cache), 0) << "the download is being written";
        EXPECT_TRUE(no_file_at(cache)) << "a part of the track is at the cache path";

        const auto stop_time = Clock::now();
        Java::get().stop_immediately();
        p.close();
        EXPECT_LT(ms_between(stop_time, Clock::now()), 500);
        EXPECT_EQ(is_download_over(), 0);
        // Killed short: nothing is left at the cache path, nothing reported.
        EXPECT_TRUE(nothing_saved_at(cache));
        EXPECT_TRUE(notices().empty());
    }
    server.clear_faults();
    expect_next_session_plays(server);
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledRead, kBothSchemes, SchemeName());

// A server that falls silent in the middle of the body, without closing:
// the read timeout ends the wait, the protocol resumes with a range request,
// and the download completes as if nothing had happened. Without the timeout
// the download would hang on the silent connection.
class SilentServerMidStream : public ::testing::TestWithParam<Scheme> {};

TEST_P(SilentServerMidStream, ResumesAfterTheReadTimeout) {
    const std::string file = tdtest::fixture("mp3_long.mp3");
    const std::vector<uint8_t> served = tdtest::read_file(file);
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault silent;
    silent.stall_ms = 60000;  // longer than the read timeout, shorter than the test's time limit
    silent.stall_after_bytes = 250000;  // past what the open reads; the resumed rest is shorter
    server.set_fault("/mp3_long.mp3", silent);
    const std::string url = server.url("/mp3_long.mp3");
    const std::string cache = fresh_path(std::string("silent-mid-stream") + scheme_name(GetParam()) + ".mp3");

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0);
    const auto start = Clock::now();
    ASSERT_TRUE(p.wait_download_end(std::chrono::seconds(40))) << p.log().dump();
    const long waited_ms = ms_between(start, Clock::now());
    EXPECT_EQ(is_download_over(), 1);
    // The silence was waited out (about 15 s), not cut short nor endless.
    EXPECT_GT(waited_ms, 5000);
    EXPECT_LT(waited_ms, 30000);
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    EXPECT_TRUE(holds_copy(cache, served));
    const std::vector<tdtest::Request> requests = server.requests();
    EXPECT_TRUE(carry_service_headers(requests));
    EXPECT_TRUE(resumed_after(requests, silent.stall_after_bytes));
    const std::vector<Notice> got = notices();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].url, url);
}

INSTANTIATE_TEST_SUITE_P(Servers, SilentServerMidStream, kBothSchemes, SchemeName());

// A server that says nothing after the request, not even its status line:
// the open fails after one read timeout (about 15 s), with the one request,
// rather than trying the same silent server again and again.
class SilentServerBeforeTheHeaders : public ::testing::TestWithParam<Scheme> {};

TEST_P(SilentServerBeforeTheHeaders, FailsTheOpenAfterOneTimeout) {
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault silent;
    silent.silent_ms = 60000;  // far longer than the read timeout
    server.set_fault("/mp3_long.mp3", silent);
    const std::string url = server.url("/mp3_long.mp3");
    const std::string cache = fresh_path(std::string("silent-open") + scheme_name(GetParam()) + ".mp3");

    Player p;
    p.set_cache_path(cache);
    const auto start = Clock::now();
    EXPECT_EQ(p.open(url, 1), -1);
    const long took_ms = ms_between(start, Clock::now());
    EXPECT_GT(took_ms, 10000);
    EXPECT_LT(took_ms, 25000);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_ERROR, "open file failed or force exit")) << p.log().dump();
    const std::vector<tdtest::Request> requests = server.requests();
    EXPECT_EQ(requests.size(), 1u) << describe(requests);
    EXPECT_TRUE(carry_service_headers(requests));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, SilentServerBeforeTheHeaders, kBothSchemes, SchemeName());

}  // namespace
