// The download thread: kills, the read-retry budget, stale threads, and a
// source that delivers slowly (a FIFO fed by the test).
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "engine_helpers.h"
#include "player/current_track.h"
#include "http_server.h"
#include "soundmill/test_hooks.h"

using namespace engine_test;

namespace {


TEST(Download, KillTaskOfZeroOnlyLogs) {
    tdtest::LogCapture log;
    pthread_mutex_lock(&g_queue_mutex);
    g_kill_download = 0;
    pthread_mutex_unlock(&g_queue_mutex);
    kill_task(0);
    EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "kill_task!!!"));
    EXPECT_EQ(g_kill_download, 0);
}

TEST(Download, KillBeforeAReadStopsAppending) {
    // Failing reads of a network input keep the thread pausing between
    // passes, holding no lock; a kill then takes effect at the top of the
    // next pass.
    tdtest::HttpServer server;
    server.serve("/a.flac", tdtest::read_file(tdtest::fixture("flac16.flac")));
    Session s;
    tdtest::LogCapture log;
    sm_test_inject_read_errors(1000, AVERROR(EIO));
    ASSERT_EQ(s.open(server.url("/a.flac")), 0);
    ASSERT_TRUE(tdtest::wait_until([] { return g_download_tid != 0; }, kWait));
    kill_task(g_download_tid);
    ASSERT_TRUE(log.wait_for("download_thread_process end", std::chrono::seconds(5))) << log.dump();
    EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "download_thread_process end by kill_task")) << log.dump();
    sm_test_inject_read_errors(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(queued_packets(), 0);
    EXPECT_EQ(is_download_over(), 0) << "a killed download is not finished";
}

TEST(Download, KillAfterAReadDropsThePacket) {
    Session s;
    // Enough of a long file for the probe; the rest comes after the kill.
    FifoSource src(tdtest::fixture("mp3_long.mp3"));
    src.feed(300 * 1024);
    tdtest::LogCapture log;
    ASSERT_EQ(s.open(src.path()), 0);
    ASSERT_TRUE(tdtest::wait_until([] { return g_download_tid != 0; }, kWait));
    // Let the thread drain the pipe and block inside a read: no packet comes
    // for 100 ms on end (on a slow or emulated processor the thread may
    // still drain the pipe between two looks a few ms apart).
    int still_ms = 0;
    int seen_packets = -1;
    ASSERT_TRUE(tdtest::wait_until([&still_ms, &seen_packets] {
        const int packets = queued_packets();
        if (packets != seen_packets || packets == 0) {
            seen_packets = packets;
            still_ms = 0;
            return false;
        }
        return ++still_ms >= 100;
    }, kWait));
    int before = queued_packets();
    kill_task(g_download_tid);
    src.feed(64 * 1024);
    ASSERT_TRUE(log.wait_for("download_thread_process end", std::chrono::seconds(10))) << log.dump();
    EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "download_loop is interrupt, stop!")) << log.dump();
    EXPECT_EQ(queued_packets(), before);
    src.finish();
}

TEST(Download, ReadRetryBudget) {
    struct Case {
        const char *name;
        std::vector<int> failures;  // runs of failing reads, each after one good read
        bool finishes;
    } cases[] = {
        {"299 then a good read then 299", {299, 299}, true},
        {"300 in a row", {300}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        tdtest::LogCapture log;
        // The first run starts at the very first read; the next run is
        // injected once a packet has come in after it.
        sm_test_inject_read_errors(c.failures[0], AVERROR(EIO));
        ASSERT_EQ(s.open(tdtest::fixture("flac16.flac")), 0);
        for (size_t i = 1; i < c.failures.size(); i++) {
            ASSERT_TRUE(tdtest::wait_until([] { return queued_packets() > 0; }, kWait));
            sm_test_inject_read_errors(c.failures[i], AVERROR(EIO));
        }
        if (c.finishes) {
            ASSERT_TRUE(s.wait_download()) << log.dump();
            EXPECT_EQ(log.count("download error & no retry_time "), 0);
            EXPECT_EQ(queued_packets(), tdtest::probe(tdtest::fixture("flac16.flac")).audio_packets);
        } else {
            ASSERT_TRUE(log.wait_for("download_thread_process end", std::chrono::seconds(20))) << log.dump();
            EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "download error & no retry_time ")) << log.dump();
            // Nothing more will come: the download is over, short.
            EXPECT_EQ(is_download_over(), 1);
            EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_WARN, "download over short of the end: ")) << log.dump();
            // The give-up path ends the thread's body, and close still works.
            EXPECT_TRUE(tdtest::wait_until([] { return tonedeck::store().threads() == 0; }, kWait));
        }
        sm_test_inject_read_errors(0, 0);
    }
}

TEST(Download, AStaleThreadNeverTouchesTheNextInput) {
    // The first input's thread sleeps between failing reads while close and
    // the next open run; when it wakes it must see that its input is gone.
    // A network input, since only those pause between failed reads (a local
    // file's are retried at once, and its thread could be through them all
    // before the close).
    const std::string second = tdtest::fixture("mp3_stereo.mp3");
    tdtest::HttpServer server;
    server.serve("/a.flac", tdtest::read_file(tdtest::fixture("flac16.flac")));
    tdtest::LogCapture log;
    {
        Session s;
        sm_test_inject_read_errors(1000, AVERROR(EIO));
        ASSERT_EQ(s.open(server.url("/a.flac")), 0);
    }
    sm_test_inject_read_errors(0, 0);
    Session s;
    ASSERT_EQ(s.open(second), 0);
    ASSERT_TRUE(s.wait_download());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(queued_packets(), tdtest::probe(second).audio_packets)
        << "only the second input's packets, each once";
    EXPECT_GE(log.count("download_thread_process end by kill_task"), 1) << log.dump();
}

TEST(Download, FullPrefetchReportsItsTotals) {
    Session s;
    tdtest::LogCapture log;
    const std::string path = tdtest::fixture("mp3_cover.mp3");
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    ASSERT_TRUE(log.wait_for("download_thread_process end", std::chrono::seconds(5)));
    const int packets = tdtest::probe(path).audio_packets;
    EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "file download over!!!"));
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "packetqueue.nb_packet is " + std::to_string(packets))) << log.dump();
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_INFO, "packetqueue.size is "));
}

TEST(Download, UnknownSizeKeepsTheCachePercentAtZero) {
    Session s;
    FifoSource src(tdtest::fixture("flac_long.flac"));
    src.feed(300 * 1024);
    ASSERT_EQ(s.open(src.path()), 0);
    src.finish();
    ASSERT_TRUE(s.wait_download());
    EXPECT_LE(tonedeck::relaxed_load(g_file_size), 0);
    EXPECT_EQ(tonedeck::relaxed_load(g_cache_pct), 0);
}

}  // namespace

// A local file does not get better by waiting: its unreadable packets are
// retried at once, so a damaged track plays on instead of stuttering (a wait
// of 10 ms each made 250 of them cost 2.5 s). The budget still ends a
// hopeless one.
TEST(Download, ALocalFilesFailedReadsAreRetriedAtOnce) {
    {
        Session s;
        sm_test_inject_read_errors(250, AVERROR(EIO));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(s.open(tdtest::fixture("flac16.flac")), 0);
        ASSERT_TRUE(s.wait_download());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(queued_packets(), tdtest::probe(tdtest::fixture("flac16.flac")).audio_packets);
        sm_test_inject_read_errors(0, 0);
    }

    tdtest::LogCapture log;
    Session hopeless;
    sm_test_inject_read_errors(1000, AVERROR(EIO));
    ASSERT_EQ(hopeless.open(tdtest::fixture("flac16.flac")), 0);
    EXPECT_TRUE(log.wait_for("download error & no retry_time ", std::chrono::seconds(1))) << log.dump();
    sm_test_inject_read_errors(0, 0);
    EXPECT_TRUE(hopeless.wait_download()) << "a download that gave up is over";
}
