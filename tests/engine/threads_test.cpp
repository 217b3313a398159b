// How the engine's threads share their locks: a pull never waits for the
// network, a waiter for the demuxer's lock is handed it after the read in
// progress, and a track change costs no fixed sleeps. Durations here are
// generous bounds that only a blocking wait or a fixed sleep would break;
// the figures themselves are measured in bench/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "http_server.h"
#include "player/player_internal.h"

using namespace engine_test;
using Clock = std::chrono::steady_clock;

// Enough packets that its prefetch lasts a while even at the demuxer's speed.
constexpr const char *kLongTrack = "flac_small_frames.flac";

namespace {

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Waits until the queue has stopped growing for a while: the download
// thread sits in a read that the source holds back.
bool wait_queue_steady(std::chrono::milliseconds steady_for) {
    int last = -1;
    auto since = Clock::now();
    const auto give_up = Clock::now() + kWait;
    while (Clock::now() < give_up) {
        int n = queued_packets();
        if (n != last) {
            last = n;
            since = Clock::now();
        } else if (n > 0 && Clock::now() - since > steady_for) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct StallCase {
    const char *name;
    bool stop_first;  // stop_immediately before the close
};

class StalledServer : public ::testing::TestWithParam<StallCase> {};

// A server that falls silent mid-stream: the pulls deliver what is queued
// and then return 0 at once, however long the read in progress waits; the
// close that follows gives the read up and returns, with or without
// stop_immediately first.
TEST_P(StalledServer, PullsReturnAtTheFrontierAndCloseReturns) {
    const StallCase &c = GetParam();
    tdtest::HttpServer server;
    server.serve("/long.mp3", tdtest::read_file(tdtest::fixture("mp3_long.mp3")));
    tdtest::Fault stall;
    stall.stall_ms = 60000;
    stall.stall_after_bytes = 250000;  // past what the open reads
    server.set_fault("/long.mp3", stall);

    ASSERT_EQ(init_audioplayer(), 1);
    ASSERT_EQ(open_input(server.url("/long.mp3").c_str(), 0), 0);
    ASSERT_TRUE(wait_queue_steady(std::chrono::milliseconds(300)));

    std::vector<uint8_t> buf(8192);
    int64_t longest_ms = 0;
    int last = 1;
    for (int calls = 0; calls < 100000 && last > 0; calls++) {
        auto t0 = Clock::now();
        last = tonedeck::pull_pcm(8192, buf.data(), 8192);
        longest_ms = std::max(longest_ms, ms_since(t0));
    }
    EXPECT_EQ(last, 0) << "the pull at the frontier delivers nothing";
    EXPECT_LT(longest_ms, 250) << "a pull waited for the stalled read";
    EXPECT_EQ(is_download_over(), 0);

    auto t0 = Clock::now();
    if (c.stop_first) stop_immediately();
    close_audioplayer();
    EXPECT_LT(ms_since(t0), 500) << "close waited for the stalled read";
}

INSTANTIATE_TEST_SUITE_P(Threads, StalledServer,
                         ::testing::Values(StallCase{"CloseAlone", false}, StallCase{"StopThenClose", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A close while the download thread reads one packet after another (a
// local file, read as fast as the demuxer goes) stops the thread and joins
// it: the stopped thread appends nothing more and ends after the read in
// progress, instead of reading on while the close waits.
TEST(Threads, AStoppedDownloadEndsAfterTheReadInProgress) {
    int measured = 0, appended_after_stop = 0;
    int64_t longest_wait_ms = 0;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        Session s;
        ASSERT_EQ(s.open(tdtest::fixture(kLongTrack)), 0);
        ASSERT_TRUE(tdtest::wait_until([] { return queued_packets() > 0; }, kWait));
        const bool reading = is_download_over() == 0;
        // The close's own order: the stop request, then the join.
        tonedeck::stop_download_thread();
        const int at_stop = queued_packets();
        const auto t0 = Clock::now();
        tonedeck::join_download_thread();
        const int64_t waited_ms = ms_since(t0);
        const int appended = queued_packets() - at_stop;
        EXPECT_EQ(tonedeck::store().threads(), 0) << "the join returned before the thread ended";
        if (!reading) continue;
        measured++;
        appended_after_stop = std::max(appended_after_stop, appended);
        longest_wait_ms = std::max(longest_wait_ms, waited_ms);
    }
    ASSERT_GE(measured, 4) << "the download was over before most stops";
    EXPECT_EQ(appended_after_stop, 0) << "a stopped thread appended packets";
    EXPECT_LT(longest_wait_ms, 100) << "the join waited for more than the read in progress";
}

// From the close of one local track to the first PCM of the next: no part
// of it sleeps a fixed time (each such sleep was 100 ms).
TEST(Threads, TrackChangeHasNoFixedSleep) {
    const char *tracks[] = {"mp3_stereo.mp3", "flac16.flac", "mp3_long.mp3", "flac_long.flac"};
    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(init_audioplayer(), 1);
    ASSERT_EQ(open_input(tdtest::fixture(tracks[0]).c_str(), 0), 0);
    ASSERT_GT(tonedeck::pull_pcm(8192, buf.data(), 8192), 0);
    for (const char *next : tracks) {
        SCOPED_TRACE(next);
        auto t0 = Clock::now();
        close_audioplayer();
        EXPECT_LT(ms_since(t0), 90) << "close";
        auto t1 = Clock::now();
        ASSERT_EQ(init_audioplayer(), 1);
        ASSERT_EQ(open_input(tdtest::fixture(next).c_str(), 0), 0);
        EXPECT_GT(tonedeck::pull_pcm(8192, buf.data(), 8192), 0);
        EXPECT_LT(ms_since(t1), 90) << "open to the first PCM";
    }
    close_audioplayer();
}

}  // namespace

namespace {

// A large queue is given back on a thread of its own, after the close has
// returned: the next track plays at once, and the old packets are freed
// (the sanitizer build would see them leak or used after their free).
TEST(Threads, ALargeQueueIsFreedAfterTheClose) {
    const std::string big = tdtest::temp_dir() + "/three-minutes.wav";
    const tdtest::CommandResult made =
        tdtest::run_command({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                             "sine=f=440:r=44100:d=180", "-ac", "2", "-c:a", "pcm_s16le", big});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::vector<uint8_t> buf(8192);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Session s;
        ASSERT_EQ(s.open(big), 0);
        ASSERT_TRUE(s.wait_download());
        EXPECT_GT(tonedeck::store().hold().queue()->size, 16 * 1024 * 1024);
        auto t0 = Clock::now();
        close_audioplayer();
        EXPECT_LT(ms_since(t0), 90) << "close waited for the queue's memory";
        ASSERT_EQ(init_audioplayer(), 1);
        ASSERT_EQ(open_input(tdtest::fixture("flac16.flac").c_str(), 0), 0);
        EXPECT_GT(tonedeck::pull_pcm(8192, buf.data(), 8192), 0);
    }
}

}  // namespace
