// A close that comes while an open is finishing, forced at the two places
// where it can come: while the open still holds the demuxer's lock, and
// right after the open has let go of it (where a completion callback of a
// very fast download, or another thread, can close). The opening thread is
// parked at a log line of its own until the close has run or is waiting.
#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "player/player_internal.h"

using namespace engine_test;

namespace {

// Parks the thread that logs a line beginning with `prefix` until released.
// Process-wide (a log sink is), never destroyed: a late line of a detached
// thread may still come through it.
struct LinePark {
    std::mutex mutex;
    std::condition_variable changed;
    std::string prefix;
    bool parked = false;
    bool released = false;

    static LinePark &instance() {
        static LinePark *park = new LinePark;
        return *park;
    }
    static void sink(int, const char *, const char *text) {
        LinePark &p = instance();
        std::unique_lock<std::mutex> lock(p.mutex);
        if (p.released || text == nullptr || std::strncmp(text, p.prefix.c_str(), p.prefix.size()) != 0) return;
        p.parked = true;
        p.changed.notify_all();
        p.changed.wait(lock, [&p] { return p.released; });
    }
    void arm(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        prefix = line;
        parked = false;
        released = false;
        android_log_set_sink(&LinePark::sink);
    }
    bool wait_parked() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [this] { return parked; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
        android_log_set_sink(nullptr);
    }
};

TEST(CloseRace, ACloseWhileAnOpenFinishesStopsItsThreadAndLeavesNothingOpen) {
    struct Case {
        const char *name;
        const char *park_at;  // a line the open logs there
    };
    const std::vector<Case> cases = {
        {"the open holds the demuxer's lock", "file whole size is "},
        {"the open has let go of the lock", "start openInput end"},
    };
    const std::string track = tdtest::fixture("mp3_long.mp3");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(init_audioplayer(), 1);
        LinePark &park = LinePark::instance();
        park.arm(c.park_at);
        int opened = 1;
        std::thread opener([&] { opened = open_input(track.c_str(), 0); });
        ASSERT_TRUE(park.wait_parked()) << "the open never logged " << c.park_at;

        std::atomic<bool> closed{false};
        std::thread closer([&] {
            close_audioplayer();
            closed = true;
        });
        // The close runs to its end, or waits for the session the open holds.
        ASSERT_TRUE(tdtest::wait_until([&] { return closed.load() || tonedeck::session_close_waiting(); },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
        park.release();
        opener.join();
        closer.join();

        EXPECT_EQ(opened, 0);
        EXPECT_EQ(g_open_state, 0) << "the input was closed, but the player says it is open";
        EXPECT_EQ(tonedeck::store().threads(), 0) << "close returned before its download thread ended";
        EXPECT_EQ(queued_packets(), 0) << "the closed input's packets are still queued";
        EXPECT_EQ(get_duration(), -1) << "the closed input still answers";

        // The next track opens and plays.
        ASSERT_EQ(init_audioplayer(), 1);
        ASSERT_EQ(open_input(tdtest::fixture("flac16.flac").c_str(), 0), 0);
        std::vector<uint8_t> buf(8192);
        EXPECT_GT(tonedeck::pull_pcm(8192, buf.data(), 8192), 0);
        close_audioplayer();
    }
}

}  // namespace
