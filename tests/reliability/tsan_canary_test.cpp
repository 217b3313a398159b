// Proof that the thread-sanitizer build still sees races in our own code with
// FFmpeg's uninstrumented libraries ignored: a child of this test reads the
// queue's packet count without g_queue_mutex while the download thread
// appends under it, and ThreadSanitizer must name that race; the same child
// without the planted read must run clean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "player/player.h"
#include "test_support.h"

namespace {

constexpr const char *kChildEnv = "TONEDECK_TSAN_CANARY_CHILD";

// The child's body: one session on a long file, with or without the race.
int child_main(bool plant_race) {
    if (init_audioplayer() != 1) return 2;
    if (open_input(tdtest::fixture("flac_long.flac").c_str(), 0) != 0) return 3;
    long sum = 0;
    for (int i = 0; i < 200000 && is_download_over() == 0; i++) {
        if (plant_race) {
            // The planted race: a plain read of what the download thread's
            // append (put_queue_placed) writes.
            sum += packetqueue.nb_packet;
        } else {
            pthread_mutex_lock(&g_queue_mutex);
            sum += packetqueue.nb_packet;
            pthread_mutex_unlock(&g_queue_mutex);
        }
        std::this_thread::yield();
    }
    close_audioplayer();
    return sum >= 0 ? 0 : 4;
}

tdtest::CommandResult run_child(const char *mode) {
    setenv(kChildEnv, mode, 1);
    tdtest::CommandResult r = tdtest::run_command(
        {"/proc/self/exe", "--gtest_filter=ThreadSanitizer.Child", "--gtest_brief=1"});
    unsetenv(kChildEnv);
    return r;
}

TEST(ThreadSanitizer, Child) {
    const char *mode = std::getenv(kChildEnv);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of the tests below";
    EXPECT_EQ(child_main(std::string(mode) == "race"), 0);
}

TEST(ThreadSanitizer, ReportsARacePlantedInTheEngine) {
    tdtest::CommandResult r = run_child("race");
    EXPECT_NE(r.exit_code, 0) << "a reported race fails the run";
    EXPECT_NE(r.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("put_queue_placed"), std::string::npos) << "the report names the queue's writer\n" << r.err;
    EXPECT_NE(r.err.find("child_main"), std::string::npos) << "and the planted reader\n" << r.err;
}

TEST(ThreadSanitizer, TheSameSessionWithoutTheRaceIsClean) {
    tdtest::CommandResult r = run_child("clean");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
}

}  // namespace
