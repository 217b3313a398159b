// Many sessions in a row, each one: init, open (a local file or an HTTP URL
// with auto download), part of the prefetch, pulls on this thread, seeks and
// getters from a second thread, stop_immediately at a random moment from a
// third, close. Nothing may hang (a watchdog fails the run), leak (descriptors
// here, memory under LeakSanitizer) or deliver a wrong byte: every pull must
// be the reference PCM at its place, either going on from the previous pull
// or starting over at the sample that one of the seeks of the moment aimed at.
// The media are FLAC and WAV, whose frames decode independently, so that a
// restart anywhere gives exactly the reference samples.
//
// TONEDECK_STRESS_CYCLES overrides the number of cycles of each test,
// TONEDECK_STRESS_SEED the seed (printed, so that a run can be repeated as
// far as thread timing allows).
#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/player.h"
#include "reliability_helpers.h"
#include "seek_tracking.h"
#include "support/http_server.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace reliability;

namespace {

const bool kOnlineHost = tdtest::serve_tests_as_the_service();

struct Totals {
    int cycles = 0;
    int opened = 0;
    int refused_after_stop = 0;
    int reached_end = 0;
    int64_t pulls = 0;
    int64_t bytes = 0;
    int64_t seeks = 0;
    int restarts = 0;
    int stops = 0;
    int cache_files_kept = 0;
};

struct Source {
    std::string input;       // path or URL
    const Media *media;
    bool online = false;
    std::vector<uint8_t> body;  // what the server sends, for the cache file check
};

void run_cycles(const Source &src, int cycles, uint32_t seed, Totals &t) {
    const Media &m = *src.media;
    ASSERT_FALSE(m.pcm.empty());
    ASSERT_FALSE(m.packet_bytes.empty());
    std::mt19937 rng(seed);
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Watchdog watchdog(std::chrono::seconds(60));
    const std::vector<std::string> fds = fds_before_online();

    for (int cycle = 0; cycle < cycles; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + " of " + src.input);
        const std::string stage = "cycle " + std::to_string(cycle) + ": ";
        t.cycles++;
        const int life_ms = uniform(30, 600);
        const bool will_stop = uniform(0, 3) == 0;
        const int stop_at_ms = uniform(0, life_ms);
        const uint32_t seeker_seed = static_cast<uint32_t>(rng());
        const std::string cache = tdtest::temp_dir() + "/stress-cache-" + std::to_string(cycle) + ".flac";

        watchdog.kick(stage + "init");
        // A failed assertion returns at once; the session still closes (the
        // threads below are joined first, being declared later).
        struct Closer {
            bool done = false;
            ~Closer() {
                if (!done) close_audioplayer();
            }
        } closer;
        ASSERT_EQ(init_audioplayer(), 1);
        const auto born = std::chrono::steady_clock::now();
        // Set before the call: the open may fail (and be checked) before the
        // stop returns.
        std::atomic<bool> stop_sent{false};
        std::thread stopper;
        struct StopperJoin {
            std::thread &thread;
            ~StopperJoin() {
                if (thread.joinable()) thread.join();
            }
        } join_stopper{stopper};
        if (will_stop) {
            t.stops++;
            stopper = std::thread([&] {
                std::this_thread::sleep_until(born + std::chrono::milliseconds(stop_at_ms));
                stop_sent = true;
                stop_immediately();
            });
        }
        if (src.online) set_auto_download_cache_path(cache.c_str(), static_cast<int>(cache.size()));

        watchdog.kick(stage + "open");
        const int code = open_input(src.input.c_str(), src.online ? 1 : 0);
        if (code != 0) {
            // Only a stop may make a good input fail, and only while opening.
            EXPECT_TRUE(will_stop && stop_sent) << "open gave " << code;
            t.refused_after_stop++;
        } else {
            t.opened++;
            SeekLog seeks;
            std::atomic<bool> seeking{true};
            std::thread seeker([&] {
                std::mt19937 r(seeker_seed);
                const int span = static_cast<int>(std::min<int64_t>(m.duration_us + 2000000, INT_MAX / 2));
                while (seeking) {
                    std::this_thread::sleep_for(std::chrono::microseconds(r() % 30000));
                    if (!seeking) break;
                    const int position = static_cast<int>(r() % static_cast<uint32_t>(span)) - 1000000;
                    const uint64_t seq = seeks.add(seek_pcm_offset(m, position));
                    seek_to(position);
                    seeks.done(seq);
                    // The getters Java polls from its UI thread.
                    EXPECT_GE(get_cache_percent(), 0);
                    EXPECT_LE(get_cache_percent(), 100);
                    EXPECT_GE(get_current_position(), 0.0);
                    EXPECT_GE(is_download_over(), 0);
                }
            });

            // A failed assertion returns from here; the seeker stops first.
            struct Joiner {
                std::atomic<bool> &flag;
                std::thread &thread;
                ~Joiner() {
                    flag = false;
                    if (thread.joinable()) thread.join();
                }
            } join_seeker{seeking, seeker};
            PcmTracker tracker(m);
            // Seeks after this one may show in the next pull: those that had
            // not returned when the last pull with bytes began.
            uint64_t window = 0;
            int zeros = 0;
            const auto die_at = born + std::chrono::milliseconds(life_ms);
            while (std::chrono::steady_clock::now() < die_at && zeros < 2) {
                watchdog.kick(stage + "pull");
                const int request = uniform(-2, 40000);
                const int capacity = std::max(request, 1) + uniform(0, 20000);
                const uint64_t before = seeks.done();
                Pull p = pull_once(request, capacity);
                t.pulls++;
                ASSERT_TRUE(p.guard_intact) << "a pull of " << request << " into " << capacity << " bytes wrote past the request";
                ASSERT_GE(p.result, 0);
                if (request <= 0) {
                    EXPECT_EQ(p.result, 0);
                }
                if (p.result > 0) {
                    zeros = 0;
                    t.bytes += p.result;
                    ASSERT_TRUE(tracker.check(p.bytes, seeks.offsets_after(window)));
                    window = before;
                } else if (is_download_over() == 1) {
                    zeros++;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            if (zeros >= 2) t.reached_end++;
            seeking = false;
            watchdog.kick(stage + "seeker join");
            seeker.join();
            t.seeks += static_cast<int64_t>(seeks.seq());
            t.restarts += tracker.restarts();
        }

        // Over and whole; a download that gave up is over too, short.
        const bool download_over = is_download_over() == 1 && get_cache_percent() == 100;
        if (std::getenv("TONEDECK_STRESS_TRACE") != nullptr)
            std::fprintf(stderr, "cycle %d: life %d ms, stop %s at %d ms, open %d, download over %d\n", cycle, life_ms,
                         will_stop ? "yes" : "no", stop_at_ms, code, download_over ? 1 : 0);
        watchdog.kick(stage + "close");
        closer.done = true;
        EXPECT_EQ(close_audioplayer(), 1);
        if (stopper.joinable()) stopper.join();
        if (src.online) {
            // The end of input is the end of the resource, never a stop or a
            // failed read: then the cache file is whole, and it is kept only
            // then.
            if (download_over) {
                EXPECT_TRUE(fs::exists(cache)) << "the download was reported over, but its cache file is gone";
            }
            if (fs::exists(cache)) {
                EXPECT_EQ(tdtest::read_file(cache), src.body);
                t.cache_files_kept++;
                fs::remove(cache);
            }
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The last download thread may still be leaving.
    watchdog.kick("after the cycles");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(same_fds(fds, fds_after_online(fds)));
    EXPECT_TRUE(no_leaks_now());
}

void report(const char *name, const Totals &t, uint32_t seed) {
    std::printf("%s: seed %u, %d cycles (%d opened, %d refused after a stop, %d played to the end), "
                "%lld pulls, %lld bytes checked, %lld seeks (%d restarts seen), %d stops, %d cache files kept\n",
                name, seed, t.cycles, t.opened, t.refused_after_stop, t.reached_end, static_cast<long long>(t.pulls),
                static_cast<long long>(t.bytes), static_cast<long long>(t.seeks), t.restarts, t.stops,
                t.cache_files_kept);
    ::testing::Test::RecordProperty("cycles", t.cycles);
    ::testing::Test::RecordProperty("pulls", static_cast<int>(t.pulls));
    ::testing::Test::RecordProperty("seeks", static_cast<int>(t.seeks));
}

uint32_t seed_for(uint32_t salt) { return static_cast<uint32_t>(env_long("TONEDECK_STRESS_SEED", 20240501)) ^ salt; }

int cycles_or(int fallback) { return static_cast<int>(env_long("TONEDECK_STRESS_CYCLES", fallback)); }

TEST(Stress, LocalFlac) {
    const Media m = load_media(tdtest::fixture("flac_long.flac"));
    Totals t;
    const uint32_t seed = seed_for(1);
    run_cycles({m.path, &m, false, {}}, cycles_or(40), seed, t);
    report("local FLAC", t, seed);
    EXPECT_GT(t.opened, 0);
}

TEST(Stress, LocalWav) {
    const Media m = load_media(tdtest::fixture("wav_s16.wav"));
    Totals t;
    const uint32_t seed = seed_for(2);
    run_cycles({m.path, &m, false, {}}, cycles_or(30), seed, t);
    report("local WAV", t, seed);
    EXPECT_GT(t.opened, 0);
}

TEST(Stress, HttpFlacWithAutoDownload) {
    const Media m = load_media(tdtest::fixture("flac_long.flac"));
    tdtest::HttpServer server;
    Source src{server.url("/long.flac"), &m, true, tdtest::read_file(m.path)};
    server.serve("/long.flac", src.body);
    // About a third of a second for the whole file: many sessions close
    // part-way, some play to the end.
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = static_cast<int>(src.body.size() * 3);
    server.set_fault("/long.flac", slow);
    Totals t;
    const uint32_t seed = seed_for(3);
    run_cycles(src, cycles_or(30), seed, t);
    report("HTTP FLAC", t, seed);
    EXPECT_GT(t.opened, 0);
}

// Seeks past the frontier of a FLAC with a seek table move the download and
// fetch the frames near each guess over connections of their own; sessions
// end while those are on their way.
TEST(Stress, HttpFlacMovedDownloads) {
    const Media m = load_media(tdtest::fixture("seek_flac_table.flac"));
    tdtest::HttpServer server;
    Source src{server.url("/table.flac"), &m, true, tdtest::read_file(m.path)};
    server.serve("/table.flac", src.body);
    // Three seconds for the whole file: nearly every seek is past the
    // frontier.
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = static_cast<int>(src.body.size() / 3);
    server.set_fault("/table.flac", slow);
    Totals t;
    const uint32_t seed = seed_for(4);
    run_cycles(src, cycles_or(20), seed, t);
    report("HTTP FLAC with a seek table", t, seed);
    EXPECT_GT(t.opened, 0);
}

}  // namespace

namespace {

// An app's UI thread polls every getter (and seeks) while its playback thread
// opens and closes tracks: no getter may read what a close is freeing. Run
// under ASan and TSan, which see any such read.
TEST(Stress, GettersPolledWhileTracksOpenAndClose) {
    const std::string tracks[] = {tdtest::fixture("flac16.flac"), tdtest::fixture("mp3_stereo.mp3"),
                                  tdtest::fixture("wav_s16.wav"), tdtest::fixture("aac.m4a")};
    ASSERT_EQ(init_audioplayer(), 1);
    std::atomic<bool> done{false};
    std::atomic<long> polls{0};
    std::thread poller([&] {
        std::mt19937 rng(seed_for(4));
        while (!done.load()) {
            const int64_t duration = get_duration();
            EXPECT_GE(duration, -1);
            EXPECT_GE(get_samplerate(), -1);
            EXPECT_GE(get_channel(), -1);
            const int format = get_audioformat();
            EXPECT_TRUE(format == -1 || format == 16) << format;
            const int pct = get_cache_percent();
            EXPECT_TRUE(pct >= 0 && pct <= 100) << pct;
            EXPECT_GE(get_current_position(), 0.0);
            // Once: the next open may reset it between two looks.
            const int over = is_download_over();
            EXPECT_TRUE(over == 0 || over == 1) << over;
            if (duration > 0 && rng() % 8 == 0) seek_to(static_cast<int>(rng() % static_cast<uint32_t>(duration)));
            polls.fetch_add(1);
            // A UI polls at its own pace; a closed player logs every getter.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<uint8_t> buf(8192);
    for (int cycle = 0; cycle < cycles_or(200); cycle++) {
        ASSERT_EQ(open_input(tracks[cycle % 4].c_str(), 0), 0);
        for (int pulls = cycle % 5; pulls > 0; pulls--) tonedeck::pull_pcm(8192, buf.data(), 8192);
        close_audioplayer();
        if (cycle % 7 == 0) {
            ASSERT_EQ(init_audioplayer(), 1);
        }
    }
    done.store(true);
    poller.join();
    EXPECT_GT(polls.load(), 0);
}

}  // namespace
