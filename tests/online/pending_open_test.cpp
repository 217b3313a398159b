// An app's UI thread closes the player while its player thread is still in
// openInput, waiting on the network: a server that is silent before its
// headers, a TLS handshake that does not come, an outage in the middle of
// the probe. The close stops the open as stopImmediately would and returns
// within half a second; the open returns -1 and leaves nothing behind, and
// the player plays the next track.
#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;

namespace {

long ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

constexpr const char *kTrack = "/flac_long.flac";
// Far longer than the test: only the close can end the open.
constexpr int kStallMs = 120000;
// How long the open has been waiting when the close comes.
constexpr auto kIntoTheWait = std::chrono::milliseconds(1500);

enum class Stall {
    kSilentBeforeHeaders,  // the request is read, nothing is answered
    kSlowHandshake,        // the TLS handshake is not answered
    kOutageInTheProbe,     // the network goes away while the open probes the track
};

struct PendingCase {
    const char *name;
    Stall stall;
    Scheme scheme;
};
void PrintTo(const PendingCase &c, std::ostream *os) { *os << c.name; }

// Sets the stall up on SERVER; the open meets it from its first request.
void arm(const PendingCase &c, tdtest::HttpServer &server) {
    tdtest::Fault fault;
    switch (c.stall) {
    case Stall::kSilentBeforeHeaders: fault.silent_ms = kStallMs; break;
    case Stall::kSlowHandshake: server.set_handshake_delay(std::chrono::milliseconds(kStallMs)); break;
    case Stall::kOutageInTheProbe:
        fault.outage_at_bytes = 20000;
        fault.outage_ms = kStallMs;
        fault.trickle_bytes_per_sec = 512 * 1024;
        break;
    }
    server.set_fault(kTrack, fault);
}

// The open is held by the stall (not merely on its way to it).
bool wait_until_held(const PendingCase &c, const tdtest::HttpServer &server) {
    switch (c.stall) {
    case Stall::kSilentBeforeHeaders: return server.wait_for_requests(1, std::chrono::seconds(10));
    case Stall::kSlowHandshake: return true;  // the handshake comes before any request
    case Stall::kOutageInTheProbe:
        return tdtest::wait_until([&] { return server.down(); }, std::chrono::seconds(10));
    }
    return false;
}

// Opens the track on this thread while a second thread, once the open is
// held by the stall, closes the player; checks both calls.
void close_while_the_open_waits(const PendingCase &c, const tdtest::HttpServer &server, const std::string &cache) {
    Player p;
    p.set_cache_path(cache);
    std::atomic<bool> open_returned{false};
    bool held = false;
    Clock::time_point close_began{}, close_ended{};
    std::thread ui([&] {
        held = wait_until_held(c, server);
        std::this_thread::sleep_for(kIntoTheWait);
        if (open_returned.load()) return;
        close_began = Clock::now();
        Java::get().close_audio_player();
        close_ended = Clock::now();
    });
    const int opened = p.open(server.url(kTrack), 1);
    const Clock::time_point open_ended = Clock::now();
    open_returned.store(true);
    ui.join();

    ASSERT_TRUE(held) << "the open never met the stall\n" << p.log().dump();
    ASSERT_NE(close_began, Clock::time_point{}) << "the open returned " << opened << " before the close\n"
                                                << p.log().dump();
    EXPECT_EQ(opened, -1);
    EXPECT_LT(ms_between(close_began, close_ended), 500) << p.log().dump();
    EXPECT_LT(ms_between(close_began, open_ended), 500) << "the open went on waiting after the close";
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN, "openInput given up: the player is being closed")) << p.log().dump();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

class PendingOpen : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingOpen, ACloseFromAnotherThreadStopsItWithinHalfASecond) {
    const PendingCase &c = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(c.scheme));
    arm(c, server);
    close_while_the_open_waits(c, server, fresh_path(std::string("pending-open-") + c.name));

    // Nothing of the stopped open is left in the way of the next track (from
    // another server: this one is still down, or silent).
    tdtest::HttpServer next_server(tdtest::fixture_dir(), tls_for(c.scheme));
    Player next;
    ASSERT_EQ(next.open(next_server.url("/mp3_mono.mp3"), 0), 0) << next.log().dump();
    EXPECT_TRUE(tdtest::pcm_equal(next.pull_to_end(), tdtest::reference_pcm(tdtest::fixture("mp3_mono.mp3"))));
}

INSTANTIATE_TEST_SUITE_P(
    Threads, PendingOpen,
    ::testing::Values(PendingCase{"SilentBeforeHeadersOverHttp", Stall::kSilentBeforeHeaders, Scheme::kHttp},
                      PendingCase{"SilentBeforeHeadersOverHttps", Stall::kSilentBeforeHeaders, Scheme::kHttps},
                      PendingCase{"SlowHandshakeOverHttps", Stall::kSlowHandshake, Scheme::kHttps},
                      PendingCase{"OutageInTheProbeOverHttp", Stall::kOutageInTheProbe, Scheme::kHttp},
                      PendingCase{"OutageInTheProbeOverHttps", Stall::kOutageInTheProbe, Scheme::kHttps}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
