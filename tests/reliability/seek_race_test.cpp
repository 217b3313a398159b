// Seeks from another thread while this one pulls, on codecs whose seeks
// decode a pre-roll and drop what lies before the target (MP3 with its bit
// reservoir, Vorbis) and on one whose frames stand alone (FLAC). Every pull
// must be the reference PCM at its place, going on from the last pull or
// starting over at the sample that one of the seeks of the moment aimed at;
// the cursor stays inside the queue and the position inside the track. Once
// the seeker has stopped, one more seek lands on its sample and the position
// counts on from its time, sample by sample.
//
// TONEDECK_STRESS_SEED changes the seed (printed), as in the stress test.
#include <gtest/gtest.h>

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "player/player.h"
#include "reliability_helpers.h"
#include "seek_tracking.h"
#include "test_support.h"

using namespace reliability;

namespace {

constexpr int kSeeksPerFile = 300;

int cursor() {
    pthread_mutex_lock(&g_queue_mutex);
    const int at = packetqueue.current_no_packet;
    pthread_mutex_unlock(&g_queue_mutex);
    return at;
}

int queued_packets() {
    pthread_mutex_lock(&g_queue_mutex);
    const int n = packetqueue.nb_packet;
    pthread_mutex_unlock(&g_queue_mutex);
    return n;
}

// Seeks to random places (also before the start and past the end) with
// short pauses until `count` have been made, logging each target.
void seek_randomly(const Media &m, uint32_t seed, int count, SeekLog &log) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        const int64_t span = m.duration_us + 2000000;
        const int64_t position = static_cast<int64_t>(rng() % static_cast<uint32_t>(span)) - 1000000;
        const uint64_t seq = log.add(seek_pcm_offset(m, position));
        if (i % 2 == 0)
            seek_to(static_cast<int>(position));
        else
            seek_to_us(position);
        log.done(seq);
    }
}

// Pulls while the seeker runs; every pull checked against the reference.
void pull_while_seeking(const Media &m, const std::atomic<bool> &seeking, SeekLog &seeks, Watchdog &watchdog) {
    std::mt19937 rng(7);
    PcmTracker tracker(m);
    // A seek past the end sets the duration, which may lie a little past
    // the last sample.
    const double end_s =
        std::max(static_cast<double>(m.pcm.size()) / m.frame_bytes / m.rate, static_cast<double>(m.duration_us) / 1e6);
    // Seeks after this one may show in the next pull: those that had not
    // returned when the last pull with bytes began.
    uint64_t window = 0;
    while (seeking) {
        watchdog.kick("pull while seeking " + m.path);
        const int request = static_cast<int>(rng() % 20000) + 1;
        const uint64_t before = seeks.done();
        const Pull p = pull_once(request, request + static_cast<int>(rng() % 5000));
        ASSERT_TRUE(p.guard_intact);
        ASSERT_GE(p.result, 0);
        if (p.result > 0) {
            ASSERT_TRUE(tracker.check(p.bytes, seeks.offsets_after(window)));
            window = before;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int at = cursor();
        ASSERT_GE(at, 0);
        ASSERT_LE(at, queued_packets());
        const double position = get_current_position();
        ASSERT_GE(position, 0.0);
        ASSERT_LE(position, end_s + 0.001);
    }
    std::printf("%s: %d restarts seen\n", m.path.c_str(), tracker.restarts());
}

// After the race: a seek lands on its sample, and the position counts on
// from its time with every sample pulled.
void expect_quiet_seek_lands(const Media &m) {
    const int64_t t = m.duration_us / 3 + 11;
    seek_to_us(t);
    std::vector<uint8_t> got;
    int zeros = 0;
    while (zeros < 2) {
        const Pull p = pull_once(3001, 3001);
        ASSERT_GE(p.result, 0);
        got.insert(got.end(), p.bytes.begin(), p.bytes.end());
        zeros = p.result == 0 ? zeros + 1 : 0;
        const auto samples = static_cast<int64_t>(got.size()) / m.frame_bytes;
        ASSERT_EQ(get_current_position(), static_cast<double>(t) / 1e6 + static_cast<double>(samples) / m.rate)
            << "after " << samples << " samples";
    }
    const auto from = static_cast<std::ptrdiff_t>(seek_pcm_offset(m, t));
    EXPECT_TRUE(tdtest::pcm_equal(got, std::vector<uint8_t>(m.pcm.begin() + from, m.pcm.end())));
}

TEST(SeekRace, PullsStayTheReferenceWhileAnotherThreadSeeks) {
    const uint32_t seed = static_cast<uint32_t>(env_long("TONEDECK_STRESS_SEED", 20240501));
    std::printf("seed %u\n", seed);
    Watchdog watchdog(std::chrono::seconds(60));
    for (const char *name : {"seek_mp3_cover.mp3", "seek_vorbis.ogg", "seek_flac.flac"}) {
        SCOPED_TRACE(name);
        const Media m = load_media(tdtest::fixture(name));
        ASSERT_FALSE(m.pcm.empty());
        watchdog.kick(std::string("open ") + name);
        ASSERT_EQ(init_audioplayer(), 1);
        ASSERT_EQ(open_input(m.path.c_str(), 0), 0);
        ASSERT_TRUE(tdtest::wait_until([] { return is_download_over() == 1; }, std::chrono::seconds(30)));

        SeekLog seeks;
        std::atomic<bool> seeking{true};
        std::thread seeker([&] {
            seek_randomly(m, seed, kSeeksPerFile, seeks);
            seeking = false;
        });
        pull_while_seeking(m, seeking, seeks, watchdog);
        seeking = false;
        seeker.join();
        if (!::testing::Test::HasFatalFailure()) expect_quiet_seek_lands(m);
        close_audioplayer();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A seek made from the open itself, just before its download starts: the
// log line the open writes there runs it, on the opening thread.
std::atomic<int64_t> g_seek_at_open_us{-1};  // atomic, no lock: the test and the opening thread

void seek_when_the_download_starts(int, const char *, const char *text) {
    if (std::strncmp(text, "file whole size is", 18) != 0) return;
    const int64_t target_us = g_seek_at_open_us.exchange(-1);
    if (target_us >= 0) seek_to_us(target_us);
}

// An app may seek while its open is still under way on another thread (its
// UI thread drags the bar as the player thread opens). Once the input is
// there to seek in, the seek is kept: it lands on its sample when the
// download has brought it, and the position it set is the PCM's. Inputs
// whose moved download lands exactly: FLAC by its frame headers, a
// constant-bitrate MP3.
TEST(SeekRace, ASeekDuringTheOpenLandsOnItsSample) {
    Watchdog watchdog(std::chrono::seconds(60));
    for (const char *name : {"seek_flac.flac", "mp3_long.mp3"}) {
        SCOPED_TRACE(name);
        const Media m = load_media(tdtest::fixture(name));
        ASSERT_FALSE(m.pcm.empty());
        const int64_t target_us = m.duration_us * 2 / 3 + 7;
        watchdog.kick(std::string("open ") + name);
        ASSERT_EQ(init_audioplayer(), 1);
        g_seek_at_open_us = target_us;
        android_log_set_sink(seek_when_the_download_starts);
        const int opened = open_input(m.path.c_str(), 0);
        android_log_set_sink(nullptr);
        ASSERT_EQ(opened, 0);
        ASSERT_EQ(g_seek_at_open_us.load(), -1) << "the open did not log where its download starts";
        EXPECT_EQ(get_current_position(), static_cast<double>(target_us) / 1e6);

        std::vector<uint8_t> got;
        for (int zeros = 0; zeros < 2;) {
            watchdog.kick(std::string("pulls of ") + name);
            const Pull p = pull_once(8192, 8192);
            ASSERT_GE(p.result, 0);
            got.insert(got.end(), p.bytes.begin(), p.bytes.end());
            zeros = p.result == 0 && is_download_over() == 1 ? zeros + 1 : 0;
            if (p.result == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto from = static_cast<std::ptrdiff_t>(seek_pcm_offset(m, target_us));
        EXPECT_TRUE(tdtest::pcm_equal(got, std::vector<uint8_t>(m.pcm.begin() + from, m.pcm.end())));
        const auto samples = static_cast<int64_t>(got.size()) / m.frame_bytes;
        EXPECT_EQ(get_current_position(), static_cast<double>(target_us) / 1e6 + static_cast<double>(samples) / m.rate);
        close_audioplayer();
    }
}

}  // namespace
