// The network going away under a download, as in a tunnel or at a hand-over:
// the server stops answering at some byte of the track for seconds on end.
// With a size and byte ranges, the media layer takes the input up at that
// byte once the server is back, so the demuxer never sees the outage: the
// packets, the PCM and the cache file are those of an uncut download. A stop
// or a close in the middle of the wait still returns at once.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;
using tdtest::Fault;

namespace {

long ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

bool has_line_starting(const std::vector<tdtest::LogLine> &lines, int prio, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const tdtest::LogLine &l) {
        return l.prio == prio && l.text.rfind(prefix, 0) == 0;
    });
}

// FFmpeg's own reconnect bridges an outage of a few seconds by itself; a
// longer one is the media layer's.
constexpr int kProtocolRetryMs = 5000;
// The body comes at about this rate, so that the server's cut falls where
// the demuxer reads (over loopback a fast server would run far ahead of it,
// into responses that the demuxer leaves early).
constexpr int kServedBytesPerSec = 512 * 1024;

// The request that took the input up: the first that came after the outage.
const tdtest::Request *first_after_outage(const std::vector<tdtest::Request> &requests,
                                          const tdtest::HttpServer &server) {
    for (const tdtest::Request &r : requests)
        if (r.received >= server.outage_end()) return &r;
    return nullptr;
}

struct OutageCase {
    const char *name;
    const char *fixture;
    int64_t at_bytes;  // 0 or more: that byte of the resource; negative: so many bytes before its end
    int outage_ms;
    Fault::Outage mode;
};
void PrintTo(const OutageCase &c, std::ostream *os) { *os << c.name; }

class Outage : public ::testing::TestWithParam<OutageCase> {};

TEST_P(Outage, IsWaitedOutWithoutAHole) {
    const OutageCase &c = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir());
    const ServedTrack track = play_uncut(server, c.fixture, std::string("outage-") + c.name);
    ASSERT_FALSE(HasFailure());
    const int64_t size = static_cast<int64_t>(track.bytes.size());
    const int64_t at = c.at_bytes >= 0 ? c.at_bytes : size + c.at_bytes;

    server.clear_requests();
    Fault outage;
    outage.outage_at_bytes = at;
    outage.outage_ms = c.outage_ms;
    outage.outage_mode = c.mode;
    outage.trickle_bytes_per_sec = kServedBytesPerSec;
    server.set_fault(track.path, outage);
    const std::string cache = fresh_path(std::string("outage-") + c.name);
    const auto start = Clock::now();
    const Played resumed = play_saving(track.url, cache, std::chrono::milliseconds(c.outage_ms + 60000));
    const long took_ms = ms_between(start, Clock::now());

    ASSERT_EQ(server.outages_begun(), 1) << "the download never reached byte " << at;
    EXPECT_GE(server.connections_turned_away(), 1);
    // Waited out: the track cannot be whole before the server is back.
    EXPECT_GE(took_ms, c.outage_ms);
    // Taken up at the byte where it was cut, neither before nor after.
    const std::vector<tdtest::Request> requests = server.requests();
    const tdtest::Request *resume = first_after_outage(requests, server);
    ASSERT_NE(resume, nullptr) << describe(requests);
    EXPECT_EQ(resume->range, "bytes=" + std::to_string(at) + "-") << describe(requests);
    if (c.outage_ms > kProtocolRetryMs) {
        EXPECT_TRUE(
            has_line_starting(resumed.log, ANDROID_LOG_INFO, "input taken up at byte " + std::to_string(at) + " "));
    }
    EXPECT_TRUE(carry_service_headers(requests));
    expect_as_uncut(track, resumed, cache);
}

// One ctest case each, so that the long ones wait side by side.
INSTANTIATE_TEST_SUITE_P(
    Outages, Outage,
    ::testing::Values(
        // FLAC reads straight on: in the probe, and in the download thread.
        OutageCase{"FlacInTheProbeFor3s", "flac_long.flac", 20000, 3000, Fault::Outage::kRefuse},
        OutageCase{"FlacMidwayFor3s", "flac_long.flac", 433027, 3000, Fault::Outage::kDrop},
        OutageCase{"FlacMidwayFor10s", "flac_long.flac", 600001, 10000, Fault::Outage::kRefuse},
        OutageCase{"FlacMidwayFor30s", "flac_long.flac", 433027, 30000, Fault::Outage::kRefuse},
        // MP3's open looks at the end of the file, where the last byte is,
        // and goes back to the start (so its probe leaves the first response
        // at a byte that depends on timing: no case there).
        OutageCase{"Mp3MidwayFor3s", "mp3_long.mp3", 240007, 3000, Fault::Outage::kRefuse},
        OutageCase{"Mp3AtTheLastByteFor3s", "mp3_long.mp3", -1, 3000, Fault::Outage::kDrop},
        OutageCase{"Mp3MidwayFor30s", "mp3_long.mp3", 300007, 30000, Fault::Outage::kDrop},
        // M4A with its index at the end: in the samples the download thread
        // reads, and in the index that the open jumps to.
        OutageCase{"M4aInTheSamplesFor3s", "aac_long.m4a", 250000, 3000, Fault::Outage::kRefuse},
        OutageCase{"M4aInTheIndexFor10s", "aac_long.m4a", -3000, 10000, Fault::Outage::kDrop}),
    [](const auto &info) { return std::string(info.param.name); });

struct InterruptCase {
    const char *name;
    bool stop_first;    // stopImmediately, then closeAudioPlayer; else the close alone
    int into_outage_ms; // how long after the cut
};
void PrintTo(const InterruptCase &c, std::ostream *os) { *os << c.name; }

class OutageInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(OutageInterrupted, ReturnsWithinHalfASecondAndKeepsNothing) {
    const InterruptCase &c = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir());
    Fault outage;
    outage.outage_at_bytes = 433027;
    outage.outage_ms = 120000;
    server.set_fault("/flac_long.flac", outage);
    const std::string cache = fresh_path(std::string("outage-interrupted-") + c.name);
    {
        Player p;
        p.set_cache_path(cache);
        ASSERT_EQ(p.open(server.url("/flac_long.flac"), 1), 0);
        ASSERT_TRUE(tdtest::wait_until([&] { return server.down(); }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.into_outage_ms));
        ASSERT_FALSE(p.download_ended()) << p.log().dump();

        const auto start = Clock::now();
        if (c.stop_first) Java::get().stop_immediately();
        p.close();
        EXPECT_LT(ms_between(start, Clock::now()), 500);
        EXPECT_EQ(is_download_over(), 0);
        EXPECT_TRUE(nothing_saved_at(cache));
        EXPECT_TRUE(notices().empty());
    }
    // The player is fine: the next track plays from another server.
    tdtest::HttpServer next_server(tdtest::fixture_dir());
    const std::string file = tdtest::fixture("mp3_mono.mp3");
    Player next;
    ASSERT_EQ(next.open(next_server.url("/mp3_mono.mp3"), 0), 0);
    EXPECT_TRUE(tdtest::pcm_equal(next.pull_to_end(), tdtest::reference_pcm(file)));
}

INSTANTIATE_TEST_SUITE_P(
    Outages, OutageInterrupted,
    ::testing::Values(
        // In FFmpeg's own reconnect, which tries for about a second first.
        InterruptCase{"StopInTheProtocolsRetry", true, 300},
        InterruptCase{"CloseInTheProtocolsRetry", false, 300},
        // In the media layer's wait.
        InterruptCase{"StopInTheLayersWait", true, 3000},
        InterruptCase{"CloseInTheLayersWait", false, 3000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
