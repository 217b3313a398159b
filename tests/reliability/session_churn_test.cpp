// The session calls from several threads at once, as an app makes them from a
// UI thread and a player thread: init, open and close run one at a time, each
// meaning what it means on one thread (an init closes what is open), while
// pulls, seeks and getters go on beside them; a close never waits behind an
// open that waits on the network. Bounded in rounds and in time; a watchdog
// turns a hang into a failure. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "player/player.h"
#include "reliability_helpers.h"
#include "support/http_server.h"
#include "test_support.h"

using namespace reliability;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRunFor = std::chrono::seconds(4);
constexpr int kMaxRounds = 300;

// A track as the threads name it, with the reference it must play as.
struct Input {
    std::string name;  // path or URL
    std::vector<uint8_t> pcm;
};

// What the threads found wrong; each thread adds and goes on.
class Findings {
public:
    void expect(bool ok, const std::string &what) {
        if (ok) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (wrong_.size() < 20) wrong_.push_back(what);
    }
    ::testing::AssertionResult none() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wrong_.empty()) return ::testing::AssertionSuccess();
        auto r = ::testing::AssertionFailure() << "the threads found:";
        for (const std::string &w : wrong_) r << "\n  " << w;
        return r;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> wrong_;
};

// The test server serves the Ogg track; the other two are local files.
class Tracks {
public:
    Tracks() {
        server_.serve("/vorbis.ogg", tdtest::read_file(tdtest::fixture("vorbis.ogg")));
        for (const std::string &name : {tdtest::fixture("mp3_stereo.mp3"), tdtest::fixture("flac16.flac")})
            inputs_.push_back({name, tdtest::reference_pcm(name)});
        inputs_.push_back({server_.url("/vorbis.ogg"), tdtest::reference_pcm(tdtest::fixture("vorbis.ogg"))});
    }
    const std::vector<Input> &inputs() const { return inputs_; }

private:
    tdtest::HttpServer server_;
    std::vector<Input> inputs_;
};

// Runs each loop on a thread of its own until it ends, with the watchdog
// minding them.
void run_threads(const std::vector<std::function<void()>> &loops) {
    Watchdog watchdog(std::chrono::seconds(60));
    std::vector<std::thread> threads;
    for (const auto &loop : loops) threads.emplace_back(loop);
    for (std::thread &t : threads) t.join();
}

// An open of a good track with other threads about: opened, or refused or
// stopped by a session call of another thread.
void check_open(Findings &f, int result, const Input &in) {
    f.expect(result == 0 || result == -1, "open_input(" + in.name + ") gave " + std::to_string(result));
}

// A pull never writes past its capacity and fails only as the bridge's guard
// would have it.
Pull checked_pull(Findings &f, int request_bytes) {
    constexpr int kCapacityBytes = 65536;
    Pull p = pull_once(request_bytes, kCapacityBytes);
    f.expect(p.guard_intact, "a pull wrote past its request");
    f.expect(p.result >= 0 && p.result <= kCapacityBytes, "get_audio_buf gave " + std::to_string(p.result));
    return p;
}

// Afterwards every track plays whole on one thread, and nothing is left open.
void each_track_plays_whole(const std::vector<Input> &inputs) {
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.name);
        ASSERT_EQ(init_audioplayer(), 1);
        ASSERT_EQ(open_input(in.name.c_str(), 0), 0);
        std::vector<uint8_t> pcm;
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        for (int empty = 0; empty < 2 && Clock::now() < give_up;) {
            const Pull p = pull_once(8192, 65536);
            ASSERT_GE(p.result, 0);
            pcm.insert(pcm.end(), p.bytes.begin(), p.bytes.end());
            empty = p.result == 0 && is_download_over() == 1 ? empty + 1 : 0;
            if (p.result == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(tdtest::pcm_equal(pcm, in.pcm));
        close_audioplayer();
    }
}

// One thread's track changes until DEADLINE: close, init, open of a track
// picked by SEED, a pause; the opens that succeed are counted in OPENED.
void change_tracks(const std::vector<Input> &inputs, uint32_t seed, Clock::time_point deadline, Findings &f,
                   std::atomic<int> &opened) {
    std::mt19937 rng(seed);
    for (int round = 0; round < kMaxRounds && Clock::now() < deadline; round++) {
        close_audioplayer();
        f.expect(init_audioplayer() == 1, "init_audioplayer");
        const Input &in = inputs[rng() % inputs.size()];
        const int result = open_input(in.name.c_str(), 0);
        check_open(f, result, in);
        if (result == 0) opened++;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
    }
}

TEST(SessionChurn, TwoThreadsChangeTracksWhileTwoOthersPullAndSeek) {
    Tracks tracks;
    const std::vector<Input> &inputs = tracks.inputs();
    const std::vector<std::string> fds = fds_before_online();
    Findings f;
    std::atomic<int> opened{0};
    std::atomic<long> pulled_bytes{0};
    const auto deadline = Clock::now() + kRunFor;
    auto changer = [&](uint32_t seed) { change_tracks(inputs, seed, deadline, f, opened); };
    auto puller = [&] {
        std::mt19937 rng(2);
        while (Clock::now() < deadline) {
            const Pull p = checked_pull(f, 1 + static_cast<int>(rng() % 16384));
            if (p.result > 0) pulled_bytes += p.result;
            if (p.result <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto seeker = [&] {
        std::mt19937 rng(3);
        while (Clock::now() < deadline) {
            seek_to_us(static_cast<int64_t>(rng() % 3000000) - 500000);
            f.expect(get_duration() >= -1, "get_duration");
            const int pct = get_cache_percent();
            f.expect(pct >= 0 && pct <= 100, "get_cache_percent " + std::to_string(pct));
            // Each getter is read once: a track change between two reads
            // makes them disagree without anything being wrong.
            const int over = is_download_over();
            f.expect(over == 0 || over == 1, "is_download_over " + std::to_string(over));
            f.expect(get_current_position() >= 0.0, "get_current_position");
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
    };
    run_threads({[&] { changer(11); }, [&] { changer(12); }, puller, seeker});
    close_audioplayer();
    EXPECT_TRUE(f.none());
    EXPECT_GT(opened.load(), 10);
    EXPECT_GT(pulled_bytes.load(), 0);
    each_track_plays_whole(inputs);
    // The last download thread may still be leaving.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(same_fds(fds, fds_after_online(fds)));
    EXPECT_TRUE(no_leaks_now());
}

// A third thread prepares the next track (and now and then drops it) while
// two change tracks and a fourth pulls: every open that takes a prepared
// track plays it from its start as a plain open would, and nothing is left.
TEST(SessionChurn, NextTracksPreparedWhileTwoThreadsChangeTracks) {
    Tracks tracks;
    const std::vector<Input> &inputs = tracks.inputs();
    const std::vector<std::string> fds = fds_before_online();
    Findings f;
    std::atomic<int> opened{0};
    const auto deadline = Clock::now() + kRunFor;
    auto changer = [&](uint32_t seed) { change_tracks(inputs, seed, deadline, f, opened); };
    auto preparer = [&] {
        std::mt19937 rng(5);
        while (Clock::now() < deadline) {
            if (rng() % 5 == 0)
                cancel_next();
            else
                f.expect(prepare_next(inputs[rng() % inputs.size()].name.c_str(), 0, nullptr) == 0, "prepare_next");
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        }
        cancel_next();
    };
    auto puller = [&] {
        std::mt19937 rng(2);
        while (Clock::now() < deadline) {
            const Pull p = checked_pull(f, 1 + static_cast<int>(rng() % 16384));
            if (p.result <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    run_threads({[&] { changer(21); }, [&] { changer(22); }, preparer, puller});
    close_audioplayer();
    EXPECT_TRUE(f.none());
    EXPECT_GT(opened.load(), 10);
    // Each track, prepared and then taken by its open, plays whole.
    for (const Input &in : inputs) {
        ASSERT_EQ(prepare_next(in.name.c_str(), 0, nullptr), 0);
        each_track_plays_whole({in});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(same_fds(fds, fds_after_online(fds)));
    EXPECT_TRUE(no_leaks_now());
}

// The player thread's open is stopped by the other thread's init (-1), or
// its pulls find nothing more once that init has closed the track; what it
// did get is its own track from the start, sample for sample.
TEST(SessionChurn, InitEveryMillisecondWhileAnotherThreadPlays) {
    Tracks tracks;
    const std::vector<Input> &inputs = tracks.inputs();
    const std::vector<std::string> fds = fds_before_online();
    Findings f;
    std::atomic<bool> done{false};
    std::atomic<int> opened{0}, inits{0};
    const auto deadline = Clock::now() + kRunFor;
    auto player = [&] {
        for (int round = 0; round < kMaxRounds && Clock::now() < deadline; round++) {
            const Input &in = inputs[static_cast<size_t>(round) % inputs.size()];
            f.expect(init_audioplayer() == 1, "init_audioplayer");
            const int result = open_input(in.name.c_str(), 0);
            check_open(f, result, in);
            if (result != 0) continue;
            opened++;
            size_t at = 0;
            for (int pulls = 0; pulls < 40; pulls++) {
                const Pull p = checked_pull(f, 8192);
                if (p.result == 0 && is_download_over() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (p.result <= 0) break;
                const bool same = at + p.bytes.size() <= in.pcm.size() &&
                                  std::memcmp(p.bytes.data(), in.pcm.data() + at, p.bytes.size()) == 0;
                f.expect(same, in.name + ": " + std::to_string(p.bytes.size()) + " bytes at " + std::to_string(at) +
                                   " are not the track's own");
                if (!same) break;
                at += p.bytes.size();
            }
            close_audioplayer();
        }
        done = true;
    };
    auto initialiser = [&] {
        while (!done.load()) {
            f.expect(init_audioplayer() == 1, "init_audioplayer every millisecond");
            inits++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    run_threads({player, initialiser});
    close_audioplayer();
    EXPECT_TRUE(f.none());
    EXPECT_GT(opened.load(), 10);
    EXPECT_GT(inits.load(), 100);
    each_track_plays_whole(inputs);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(same_fds(fds, fds_after_online(fds)));
    EXPECT_TRUE(no_leaks_now());
}

// A close or an init from another thread while the open waits for a silent
// server: the open gives up at once (-1), the other call returns within half
// a second, and the player opens the next track.
struct PendingCase {
    const char *name;
    int (*call)();
};
void PrintTo(const PendingCase &c, std::ostream *os) { *os << c.name; }

class SessionCallDuringAPendingOpen : public ::testing::TestWithParam<PendingCase> {};

TEST_P(SessionCallDuringAPendingOpen, StopsItWithinHalfASecond) {
    const PendingCase &c = GetParam();
    const std::vector<std::string> fds = fds_before_online();
    {
        tdtest::HttpServer server;
        server.serve("/silent.flac", tdtest::read_file(tdtest::fixture("flac16.flac")));
        tdtest::Fault silent;
        silent.silent_ms = 60000;
        server.set_fault("/silent.flac", silent);
        ASSERT_EQ(init_audioplayer(), 1);
        std::atomic<bool> open_returned{false};
        Clock::time_point began{}, ended{};
        int called = 0;
        std::thread other([&] {
            if (!server.wait_for_requests(1, std::chrono::seconds(10))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (open_returned.load()) return;
            began = Clock::now();
            called = c.call();
            ended = Clock::now();
        });
        const int opened = open_input(server.url("/silent.flac").c_str(), 0);
        const auto open_ended = Clock::now();
        open_returned = true;
        other.join();
        ASSERT_NE(began, Clock::time_point{}) << "the open returned " << opened << " before the other call";
        EXPECT_EQ(opened, -1);
        EXPECT_EQ(called, 1);
        EXPECT_LT(ended - began, std::chrono::milliseconds(500));
        EXPECT_LT(open_ended - began, std::chrono::milliseconds(500));
    }
    each_track_plays_whole({{tdtest::fixture("mp3_stereo.mp3"), tdtest::reference_pcm(tdtest::fixture("mp3_stereo.mp3"))}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(same_fds(fds, fds_after_online(fds)));
    EXPECT_TRUE(no_leaks_now());
}

INSTANTIATE_TEST_SUITE_P(Threads, SessionCallDuringAPendingOpen,
                         ::testing::Values(PendingCase{"Close", close_audioplayer},
                                           PendingCase{"Init", init_audioplayer}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
